// Waiting for a cause in tests: a condition checked until it holds or a generous time-out
// passes. The time-out only bounds a failing test; a passing one never depends on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace burrow::testsupport {

using namespace std::chrono_literals;

// How long a test waits for something that should happen at once, even with every core busy.
inline constexpr std::chrono::milliseconds patience = 30s;

// Checks pred (from this thread) until it holds; false when timeout passed first.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = patience);

// A value that threads change and tests wait on.
template <class T>
class Watched {
 public:
  explicit Watched(T initial = T{}) : value_(std::move(initial)) {}
  void set(T v) {
    {
      std::lock_guard lock(mu_);
      value_ = std::move(v);
    }
    cv_.notify_all();
  }
  template <class F>
  void update(F&& f) {
    {
      std::lock_guard lock(mu_);
      f(value_);
    }
    cv_.notify_all();
  }
  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  // True once pred(value) holds within timeout.
  template <class P>
  bool waitFor(P&& pred, std::chrono::milliseconds timeout = patience) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(value_); });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  T value_;
};

}  // namespace burrow::testsupport
