// Wall time and timer lengths, replaceable so that tests can run long waits fast.
#pragma once

#include <chrono>

#include "internal/client/common/timefmt.h"

namespace burrow {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time now() const = 0;
  // How long a wait of d really lasts.
  virtual std::chrono::steady_clock::duration realDuration(std::chrono::nanoseconds d) const = 0;
};

const Clock& systemClock();

// Time that runs `speedup` times faster than real time, starting at the real now.
class ScaledClock final : public Clock {
 public:
  explicit ScaledClock(double speedup);
  Time now() const override;
  std::chrono::steady_clock::duration realDuration(std::chrono::nanoseconds d) const override;

 private:
  double speedup_;
  Time startWall_;
  std::chrono::steady_clock::time_point startSteady_;
};

}  // namespace burrow
