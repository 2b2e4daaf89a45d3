// The tunnel service as its owner sees it: keeps one client's tunnel provisioned and its bridge
// attached, and reports its status. Free of Asio so that the desktop can include it; the run
// loop, provisioning and the TLS server configuration are declared in core.h.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/client/common/context.h"
#include "internal/client/common/error.h"
#include "internal/client/common/logger.h"
#include "internal/client/config/config.h"
#include "internal/client/service/runnable.h"

namespace burrow::service {

class Core;

class Service final : public Runnable {
 public:
  explicit Service(std::unique_ptr<Core> core);
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Installs or replaces the status handler (an empty function removes it).
  void SetStatusHandler(StatusHandler handler) override;
  void SetRenewalFailureHandler(RenewalFailureHandler handler) override;
  void Redial() override;

  // Replaces the configuration, and the API client when the API URL changed. The service keeps
  // its own copy, so the caller may go on reading and editing its record on its own thread
  // without taking any lock.
  void SetConfig(const config::Config& cfg) override;
  void SetConfig(const std::shared_ptr<const config::Config>& cfg);

  // The last reported status, or the empty one. Lock-free; safe from any thread.
  Status CurrentStatus() const override;
  tunnel::ConnectionsSnapshot Connections() const override;

  // The run loop. Blocks the calling thread until the run ends and returns why it ended: the
  // first provisioning's error, an error wrapping the fatal attach sentinel, or the context's
  // error after the owner cancelled ctx. Tasks the run started have ended when it returns.
  Error Run(const Context& ctx) override;

  const std::string& ConfigPath() const;
  // Snapshots taken under the service's lock.
  config::Paths Paths() const;
  std::shared_ptr<const config::Config> Config() const;
  const std::string& Version() const;
  const LoggerPtr& Log() const;

  // The run loop, provisioning and certificate state (core.h).
  Core& core() { return *core_; }

 private:
  std::unique_ptr<Core> core_;
};

// Loads the configuration at configPath (a load failure is returned as it is). Without a logger
// the service logs to standard error.
Result<std::shared_ptr<Service>> NewService(const std::string& configPath, std::string version,
                                            LoggerPtr log = nullptr);

}  // namespace burrow::service
