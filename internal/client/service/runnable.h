// What an owner (the desktop, the headless runner) needs of the tunnel service: run it under a
// cancellable context, read its status, hear about status changes and hand it a new
// configuration. Free of Asio and OpenSSL so that window code and test fakes include only this.
#pragma once

#include <functional>
#include <string>

#include "internal/client/common/context.h"
#include "internal/client/common/error.h"
#include "internal/client/config/config.h"
#include "internal/client/tunnel/connections.h"
#include "internal/client/tunnel/status.h"

namespace burrow::service {

// The service reports the tunnel's status; its owners name it as the service's own.
using tunnel::Status;

// Called on the run's thread with every reported status; must return quickly.
using StatusHandler = std::function<void(const Status&)>;
// Called on the run's thread when a certificate renewal check fails, with the message it logged;
// must return quickly.
using RenewalFailureHandler = std::function<void(const std::string& message)>;

class Runnable {
 public:
  virtual ~Runnable() = default;

  // Blocks the calling thread until the run ends and returns why it ended; after the owner
  // cancelled ctx that is an error for which err.is(Context::canceled()) holds.
  virtual Error Run(const Context& ctx) = 0;
  // The last reported status, or the empty one. Lock-free; safe from any thread.
  virtual Status CurrentStatus() const = 0;
  // Installs or replaces the status handler (an empty function removes it).
  virtual void SetStatusHandler(StatusHandler handler) = 0;
  // Replaces the configuration. Cheap enough for the GUI thread: nothing is parsed or built
  // again while the API URL stays the same.
  virtual void SetConfig(const config::Config& cfg) = 0;
  // Installs or replaces the renewal failure handler. Owners that do not listen need not care;
  // a runnable without certificates never calls it.
  virtual void SetRenewalFailureHandler(RenewalFailureHandler) {}
  // The live and recently finished visitor connections and the per-route counters, across
  // runs. Cheap enough for a timer on the GUI thread; empty for a runnable without a bridge.
  virtual tunnel::ConnectionsSnapshot Connections() const { return {}; }
  // The network changed: dial the bridge again now rather than after the back-off. Safe from
  // any thread and cheap; a runnable without a bridge ignores it.
  virtual void Redial() {}
};

}  // namespace burrow::service
