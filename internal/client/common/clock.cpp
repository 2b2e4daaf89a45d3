/*
 * Supplies real time, time sped up by a factor, and a detector for wall clock jumps. The scaled
 * clock derives both its readings from the steady clock, so a change of the system time after
 * construction does not reach it. The detector works on any Clock by comparing how far its two
 * readings moved between checks.
 */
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

std::chrono::nanoseconds Clock::steady() const {
  return std::chrono::steady_clock::now().time_since_epoch();
}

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
  // Waits shrink by the factor that readings grow by: at a speedup of 1000, a wait of 10 s lasts
  // 10 ms.
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d / speedup_);
}

std::chrono::nanoseconds ScaledClock::steady() const {
  auto elapsed = std::chrono::steady_clock::now() - startSteady_;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed * speedup_);
}

WallJumpWatch::WallJumpWatch(const Clock& clock, std::chrono::nanoseconds limit)
    : clock_(&clock), limit_(limit), wall_(clock.now()), steady_(clock.steady()) {}

std::optional<std::chrono::nanoseconds> WallJumpWatch::check() {
  const Time wall = clock_->now();
  const std::chrono::nanoseconds steady = clock_->steady();
  // If the wall clock moved 1 h 15 s and the steady one 15 s, the jump is 1 h; a clock set back
  // gives a negative jump.
  const auto jump =
      std::chrono::duration_cast<std::chrono::nanoseconds>(wall - wall_) - (steady - steady_);
  // The baseline moves on every check, reported or not, so a jump is returned once and small
  // drifts do not accumulate.
  wall_ = wall;
  steady_ = steady;
  if (jump > limit_ || jump < -limit_) return jump;
  return std::nullopt;
}

}  // namespace burrow
