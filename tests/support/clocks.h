// Clocks for tests: one that records the waits asked of it and shortens them, and one whose
// wall time moves only when the test says so.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "internal/client/common/clock.h"

namespace burrow::testsupport {

// Records every wait length asked for and maps it to a real one (by default: 10000 times
// shorter). The hook runs on the waiting thread, after the length is recorded.
class RecordingClock : public Clock {
 public:
  using Map = std::function<std::chrono::steady_clock::duration(std::chrono::nanoseconds)>;
  // Every wait passes at once.
  static std::chrono::steady_clock::duration instant(std::chrono::nanoseconds) { return {}; }

  explicit RecordingClock(Map map = nullptr) : map_(std::move(map)) {}

  Time now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::duration realDuration(std::chrono::nanoseconds d) const override {
    std::function<void(std::chrono::nanoseconds)> hook;
    {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
      hook = hook_;
    }
    if (hook) hook(d);
    if (map_) return map_(d);
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d / 10000);
  }

  std::vector<std::chrono::nanoseconds> waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }
  // The recorded waits other than d.
  std::vector<std::chrono::nanoseconds> waitsExcept(std::chrono::nanoseconds d) const {
    std::vector<std::chrono::nanoseconds> out;
    for (auto w : waits()) {
      if (w != d) out.push_back(w);
    }
    return out;
  }
  void setHook(std::function<void(std::chrono::nanoseconds)> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }

 private:
  Map map_;
  mutable std::mutex mu_;
  mutable std::vector<std::chrono::nanoseconds> waits_;
  std::function<void(std::chrono::nanoseconds)> hook_;
};

// Wall time that moves only when the test says so, for checks of the form "nothing happened
// before T". Timer lengths still map to real waits (by default one to one), so that loops that
// tick keep ticking; what they compare against now() is under the test's control.
class ManualClock : public Clock {
 public:
  using Map = std::function<std::chrono::steady_clock::duration(std::chrono::nanoseconds)>;
  explicit ManualClock(Time start = Time(std::chrono::seconds(1767225600)), Map map = nullptr)
      : now_(start.time_since_epoch().count()), map_(std::move(map)) {}

  Time now() const override { return Time(Time::duration(now_.load())); }
  std::chrono::steady_clock::duration realDuration(std::chrono::nanoseconds d) const override {
    if (map_) return map_(d);
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }
  // The steady reading moves with the wall time: advancing is time passing, not a jump.
  std::chrono::nanoseconds steady() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch());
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

// For tests of sleep detection: runs `speedup` times faster than real time, like ScaledClock,
// and its wall time can be moved on by hand as a wake from sleep moves it, while its steady
// reading goes on undisturbed. Thread-safe.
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

}  // namespace burrow::testsupport
