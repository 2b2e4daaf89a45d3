// Running coroutines in tests: to completion on a fresh io_context, or on a test's own
// io_context until a condition holds.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include "tests/support/wait.h"

namespace burrow::testsupport {

// Runs io until pred() holds or the (real) time-out passes; true when pred() held.
bool runUntil(boost::asio::io_context& io, const std::function<bool()>& pred,
              std::chrono::milliseconds timeout = patience);

// Runs every handler of io that is ready, and those they make ready, without waiting for timers
// or I/O: afterwards nothing more can happen until time passes or a peer acts.
void runReady(boost::asio::io_context& io);

// Runs one coroutine to completion on a fresh io_context and returns its result.
template <class T>
T run(boost::asio::awaitable<T> aw) {
  boost::asio::io_context io(1);
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  io.run();
  return std::move(*out);
}

inline void run(boost::asio::awaitable<void> aw) {
  boost::asio::io_context io(1);
  boost::asio::co_spawn(io, std::move(aw), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

// The same for a function that makes the coroutine (its captures live through the run).
template <class T>
T runTask(const std::function<boost::asio::awaitable<T>()>& op) {
  return run(op());
}

inline void runVoid(const std::function<boost::asio::awaitable<void>()>& op) { run(op()); }

}  // namespace burrow::testsupport
