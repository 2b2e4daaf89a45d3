// The wall clock against the steady one: sleeps and time changes are jumps, a scaled clock is not.
#include "internal/client/common/clock.h"

#include <gtest/gtest.h>

#include <vector>

namespace burrow {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// A clock moved by hand. The two readings start at unrelated values, 1000 h and 5 h, because the
// watch compares steps, not absolute times.
class ManualClock final : public Clock {
 public:
  Time now() const override { return wall; }
  std::chrono::steady_clock::duration realDuration(nanoseconds d) const override { return d; }
  nanoseconds steady() const override { return mono; }

  Time wall = Time{} + 1000h;
  nanoseconds mono = 5h;
};

TEST(WallJumpWatch, CountsOnlyMovesBeyondTheLimit) {
  struct Tick {
    nanoseconds wallStep, steadyStep;
    std::optional<nanoseconds> jump;
  };
  struct Case {
    const char* name;
    std::vector<Tick> ticks;
  };
  // Each tick gives the wall step, the steady step and the expected result against a limit of 30
  // s. A step of 45 s against 15 s differs by exactly 30 s and is not reported; 1 ms more is, with
  // the whole difference of 30 s + 1 ms. The ticks after a jump check that it is not reported
  // again.
  const std::vector<Case> cases = {
      {"both run alike", {{15s, 15s, {}}, {15s, 15s, {}}}},
      {"a sleep of an hour", {{15s, 15s, {}}, {1h + 15s, 15s, 1h}, {15s, 15s, {}}}},
      {"exactly the limit is not a jump", {{45s, 15s, {}}}},
      {"just over the limit", {{45s + 1ms, 15s, 30s + 1ms}}},
      {"the time set back", {{15s - 10min, 15s, -10min}, {15s, 15s, {}}}},
      {"slow drift never adds up", {{15s + 1s, 15s, {}}, {15s + 1s, 15s, {}}, {15s + 1s, 15s, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    WallJumpWatch watch(clock, 30s);
    for (const auto& t : c.ticks) {
      clock.wall += std::chrono::duration_cast<Time::duration>(t.wallStep);
      clock.mono += t.steadyStep;
      EXPECT_EQ(watch.check(), t.jump);
    }
  }
}

TEST(WallJumpWatch, ScaledClockRunsBothAlike) {
  ScaledClock clock(100000);  // a real millisecond is 100 s here
  WallJumpWatch watch(clock, 30s);
  const nanoseconds start = clock.steady();
  // Spins for about 36 ms of real time, which is one hour on this clock, so that both readings
  // have moved far beyond the limit before they are compared.
  while (clock.steady() - start < 1h) {
  }
  EXPECT_EQ(watch.check(), std::nullopt);
}

}  // namespace
}  // namespace burrow
