// What the run loop needs of an attached bridge session; the bridge implements it and fills in
// the loop's attach operation. Both sides include this header, so neither includes the other's.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "internal/client/common/context.h"
#include "internal/client/common/error.h"
#include "internal/client/config/config.h"

namespace burrow::tunnel {

class AttachedSession {
 public:
  virtual ~AttachedSession() = default;
  // Ends once, when the session has ended for any reason (the one-shot done signal).
  virtual Context done() const = 0;
  // Ends the session with a close reason; runs once, later callers wait for the first to finish.
  virtual boost::asio::awaitable<void> close(std::string reason) = 0;
  // Why the session ended, once done() has ended; empty when the session does not say.
  virtual std::string endReason() const { return {}; }
};

// Attaches the bridge with a configuration: the session, or why it could not attach.
using ConnectFn = std::function<boost::asio::awaitable<Result<std::shared_ptr<AttachedSession>>>(
    const Context& ctx, std::shared_ptr<const config::Config> cfg)>;

}  // namespace burrow::tunnel
