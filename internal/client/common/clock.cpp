#include "internal/client/common/clock.h"

namespace burrow {

namespace {

class SystemClock final : public Clock {
 public:
  Time now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::duration realDuration(std::chrono::nanoseconds d) const override {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }
};

}  // namespace

const Clock& systemClock() {
  static const SystemClock clock;
  return clock;
}

ScaledClock::ScaledClock(double speedup)
    : speedup_(speedup),
      startWall_(std::chrono::system_clock::now()),
      startSteady_(std::chrono::steady_clock::now()) {}

Time ScaledClock::now() const {
  auto elapsed = std::chrono::steady_clock::now() - startSteady_;
  return startWall_ + std::chrono::duration_cast<Time::duration>(elapsed * speedup_);
}

std::chrono::steady_clock::duration ScaledClock::realDuration(std::chrono::nanoseconds d) const {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d / speedup_);
}

}  // namespace burrow
