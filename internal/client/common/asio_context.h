// Contexts meet Asio: run a function on an executor when a context ends, sleep and wait under a
// context. For coroutine code on an io_context; never included by the desktop's headers.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "internal/client/common/clock.h"
#include "internal/client/common/context.h"

namespace burrow {

// While alive, runs fn on ex once ctx ends (for example: cancel a socket or a timer). Create and
// destroy it on ex's thread (or strand): fn never runs after the guard is gone.
class DoneGuard {
 public:
  DoneGuard(const Context& ctx, boost::asio::any_io_executor ex, std::function<void()> fn);
  ~DoneGuard();
  DoneGuard(const DoneGuard&) = delete;
  DoneGuard& operator=(const DoneGuard&) = delete;

 private:
  std::shared_ptr<std::atomic<bool>> alive_;
  Context::Registration reg_;
};

// Waits d (scaled by clock). True when the time passed, false when ctx ended first or the
// awaiting operation was cancelled.
boost::asio::awaitable<bool> sleepFor(const Context& ctx, std::chrono::nanoseconds d,
                                      const Clock& clock = systemClock());

// Completes when ctx ends, or when the awaiting operation is cancelled (for `op || waitDone`).
boost::asio::awaitable<void> waitDone(const Context& ctx);

}  // namespace burrow
