// A clock whose wall time moves only when the test says so, for checks of the form "nothing
// happened before T". Timer lengths still map to real waits (by default one to one), so that
// loops that tick keep ticking; what they compare against now() is under the test's control.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

#include "internal/client/common/clock.h"

namespace burrow::testsupport {

class ManualClock final : public Clock {
 public:
  using Map = std::function<std::chrono::steady_clock::duration(std::chrono::nanoseconds)>;
  explicit ManualClock(Time start = Time(std::chrono::seconds(1767225600)), Map map = nullptr)
      : now_(start.time_since_epoch().count()), map_(std::move(map)) {}

  Time now() const override { return Time(Time::duration(now_.load())); }
  std::chrono::steady_clock::duration realDuration(std::chrono::nanoseconds d) const override {
    if (map_) return map_(d);
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }
  void advance(std::chrono::nanoseconds d) {
    now_ += std::chrono::duration_cast<Time::duration>(d).count();
  }
  // Milliseconds since the Unix epoch, as the bridge stamps its messages.
  std::int64_t unixMillis() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
  }

 private:
  std::atomic<Time::rep> now_;
  Map map_;
};

}  // namespace burrow::testsupport
