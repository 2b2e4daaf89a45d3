// A clock for tests of sleep detection: runs `speedup` times faster than real time, like
// ScaledClock, and its wall time can be moved on by hand as a wake from sleep moves it, while its
// steady reading goes on undisturbed. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>

#include "internal/client/common/clock.h"

namespace burrow::testing {

class JumpingClock final : public Clock {
 public:
  explicit JumpingClock(double speedup = 1)
      : speedup_(speedup),
        startWall_(std::chrono::system_clock::now()),
        startSteady_(std::chrono::steady_clock::now()) {}

  Time now() const override {
    return startWall_ + std::chrono::duration_cast<Time::duration>(
                            steady() + std::chrono::nanoseconds(offset_.load()));
  }
  std::chrono::steady_clock::duration realDuration(std::chrono::nanoseconds d) const override {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d / speedup_);
  }
  std::chrono::nanoseconds steady() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        (std::chrono::steady_clock::now() - startSteady_) * speedup_);
  }

  // Moves the wall time by d (forwards for a sleep).
  void jump(std::chrono::nanoseconds d) { offset_ += d.count(); }

 private:
  const double speedup_;
  const Time startWall_;
  const std::chrono::steady_clock::time_point startSteady_;
  std::atomic<std::int64_t> offset_{0};
};

}  // namespace burrow::testing
