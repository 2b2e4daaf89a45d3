// Wall time and timer lengths, replaceable so that tests can run long waits fast.
#pragma once

#include <chrono>
#include <optional>

#include "internal/client/common/timefmt.h"

namespace burrow {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time now() const = 0;
  // How long a wait of d really lasts.
  virtual std::chrono::steady_clock::duration realDuration(std::chrono::nanoseconds d) const = 0;
  // A monotonic reading on the scale of now(): it stands still while the machine sleeps and
  // ignores changes of the time, where now() jumps.
  virtual std::chrono::nanoseconds steady() const;
};

const Clock& systemClock();

// Time that runs `speedup` times faster than real time, starting at the real now.
class ScaledClock final : public Clock {
 public:
  explicit ScaledClock(double speedup);
  Time now() const override;
  std::chrono::steady_clock::duration realDuration(std::chrono::nanoseconds d) const override;
  std::chrono::nanoseconds steady() const override;

 private:
  double speedup_;
  Time startWall_;
  std::chrono::steady_clock::time_point startSteady_;
};

// Notices the wall clock moving against the steady one: after the machine slept, the steady
// clock stood still while the wall clock went on; setting the time moves only the wall clock.
class WallJumpWatch {
 public:
  // A move of more than limit either way counts; the first check compares with construction.
  WallJumpWatch(const Clock& clock, std::chrono::nanoseconds limit);
  // How far the wall clock moved beyond the steady one since the last check, when that counts.
  std::optional<std::chrono::nanoseconds> check();

 private:
  const Clock* clock_;
  std::chrono::nanoseconds limit_;
  Time wall_;
  std::chrono::nanoseconds steady_;
};

}  // namespace burrow
