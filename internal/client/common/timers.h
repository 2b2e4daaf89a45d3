// Timers that tasks share: a watchdog that runs a function once a deadline passes, and a ticker
// on a fixed grid. Both live on one executor and are used from its thread only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace burrow {

// Runs fn once when the deadline passes, unless disarmed (or destroyed) first. One timer; arming
// again moves the deadline.
class Watchdog {
 public:
  Watchdog(boost::asio::any_io_executor ex, std::function<void()> fn);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  void arm(std::chrono::steady_clock::duration d);
  void disarm();
  bool fired() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Ticks every period on a grid that starts when the ticker is made. A tick that fell
// due while the owner was busy comes at once; the others missed meanwhile are dropped, so the
// grid stays and ticks never pile up. A period below a millisecond counts as one, as a zero
// period would spin.
class Ticker {
 public:
  Ticker(boost::asio::any_io_executor ex, std::chrono::steady_clock::duration period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  // Waits for the next tick: true when it came, false when cancel() ended the wait first.
  boost::asio::awaitable<bool> tick();
  // Ends a waiting tick() with false; a later tick() waits again.
  void cancel();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace burrow
