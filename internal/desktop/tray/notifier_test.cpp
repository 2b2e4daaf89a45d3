// The notification rules against a hand-moved clock: which status sequences and run endings
// are worth a notification, the once-a-minute limit per kind, and the off switch.
#include "internal/desktop/tray/notifier.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/client/common/format.h"
#include "internal/client/tunnel/errors.h"

namespace burrow::desktop {
namespace {

using namespace std::chrono_literals;

// Time moves only through advance, so the gaps in a scenario are exact and a limit can be tested
// right at its edge, 10 s against 11 s, without sleeping.
class ManualClock final : public Clock {
 public:
  Time now() const override { return now_; }
  // Hands the duration back unscaled. The implicit conversion compiles because steady_clock ticks
  // are at least as fine as nanoseconds.
  std::chrono::steady_clock::duration realDuration(std::chrono::nanoseconds d) const override {
    return d;
  }
  void advance(std::chrono::nanoseconds d) {
    // The cast is needed where Time ticks more coarsely than a nanosecond; a remainder below one
    // tick is cut off.
    now_ += std::chrono::duration_cast<Time::duration>(d);
  }

 private:
  // Starts 490560 hours past the zero Time, so a zero-initialised Time, such as the notifier's
  // first connectedAt_, lies far in the past and never equals the present.
  Time now_ = Time{} + std::chrono::hours(24 * 365 * 56);
};

// One step of a scenario: the clock moves by `after`, then one event arrives.
struct Step {
  // The kind has no default, so a step has to name it. The fields from connected down are read for
  // Status steps only.
  enum Kind { Start, Status, EndFatal, EndOther, EndCancelled, Renewal } kind;
  std::chrono::seconds after{0};
  bool connected = false;
  bool running = true;
  std::string session = "s1";
};

// With the default session, two such steps in a row read the same connection twice; a different
// session id stands for a connection replaced between two reads.
Step connected(std::chrono::seconds after, std::string session = "s1") {
  return {Step::Status, after, true, true, std::move(session)};
}
// Differs from stopped only in running, the one flag that separates a drop from a stop.
Step dropped(std::chrono::seconds after) { return {Step::Status, after, false, true, ""}; }
Step stopped(std::chrono::seconds after) { return {Step::Status, after, false, false, ""}; }
Step start() { return {Step::Start}; }
Step endFatal(std::chrono::seconds after) { return {Step::EndFatal, after}; }
Step endOther(std::chrono::seconds after) { return {Step::EndOther, after}; }
Step endCancelled(std::chrono::seconds after) { return {Step::EndCancelled, after}; }
Step renewal(std::chrono::seconds after) { return {Step::Renewal, after}; }

// The whole list is compared, so the order of the kinds counts, and an empty list means the
// scenario must stay quiet.
struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<NotificationKind> want;
};

using K = NotificationKind;

// Built on the first call and shared by both tests that walk the table. Steps give gaps, not
// absolute times: in "drop again after the minute" the drops fall at 11 s and 71 s, and a distance
// of exactly 60 s is enough to be shown. In the renewal case the events fall at 0, 59 and 60 s;
// the suppressed one at 59 s must not restart the period, or the last would be lost.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"first connection is quiet", {start(), dropped(0s), connected(1s)}, {}},
      {"drop after 11 s", {start(), connected(0s), dropped(11s)}, {K::Dropped}},
      {"drop after exactly 10 s is quiet", {start(), connected(0s), dropped(10s)}, {}},
      {"short drop is quiet but the reconnection is told",
       {start(), connected(0s), dropped(3s), connected(2s)},
       {K::Reconnected}},
      {"drop then reconnect",
       {start(), connected(0s), dropped(30s), connected(5s)},
       {K::Dropped, K::Reconnected}},
      {"new session between two reads is a drop and a reconnection",
       {start(), connected(0s, "s1"), connected(20s, "s2")},
       {K::Dropped, K::Reconnected}},
      {"the same session read again is quiet", {start(), connected(0s), connected(20s)}, {}},
      {"a stop is no drop", {start(), connected(0s), stopped(30s), endCancelled(0s)}, {}},
      {"a restart after a stop is no reconnection",
       {start(), connected(0s), dropped(3s), stopped(1s), start(), connected(5s)},
       {}},
      {"second drop within the minute is limited",
       {start(), connected(0s), dropped(11s), connected(1s), dropped(11s)},
       {K::Dropped, K::Reconnected}},
      {"drop again after the minute",
       {start(), connected(0s), dropped(11s), connected(1s), dropped(59s)},
       {K::Dropped, K::Reconnected, K::Dropped}},
      {"fatal attach", {start(), endFatal(1s)}, {K::FatalAttach}},
      {"other run errors are not notified", {start(), endOther(1s)}, {}},
      {"cancelled fatal error is not notified", {start(), endCancelled(1s)}, {}},
      {"fatal attach twice within the minute",
       {start(), endFatal(1s), start(), endFatal(30s)},
       {K::FatalAttach}},
      {"fatal attach twice a minute apart",
       {start(), endFatal(1s), start(), endFatal(60s)},
       {K::FatalAttach, K::FatalAttach}},
      {"renewal failures are limited per minute",
       {renewal(0s), renewal(59s), renewal(1s)},
       {K::RenewalFailed, K::RenewalFailed}},
      {"kinds are limited separately",
       {start(), connected(0s), dropped(11s), renewal(0s), connected(0s), endFatal(0s)},
       {K::Dropped, K::RenewalFailed, K::Reconnected, K::FatalAttach}},
  };
  return all;
}

// Notifier and clock belong to the caller, so their state carries over when play is called again
// with the same pair. When shown is given, it also receives the full notifications, for tests that
// look at the texts.
std::vector<NotificationKind> play(Notifier& n, ManualClock& clock, const std::vector<Step>& steps,
                                   std::vector<Notification>* shown = nullptr) {
  std::vector<NotificationKind> out;
  // Skips empty results, so events that return an optional and the status event, which returns a
  // list, end up in one sequence.
  auto take = [&](const std::optional<Notification>& x) {
    if (!x) return;
    out.push_back(x->kind);
    if (shown) shown->push_back(*x);
  };
  for (const auto& s : steps) {
    // The clock moves before the event, which makes after the gap since the previous step.
    clock.advance(s.after);
    switch (s.kind) {
      case Step::Start:
        n.runStarted();
        break;
      case Step::Status: {
        service::Status st;
        st.Connected = s.connected;
        st.Session = s.session;
        for (const auto& x : n.status(st, s.running)) take(x);
        break;
      }
      case Step::EndFatal:
        take(n.runEnded(errorf("%w: %s", tunnel::errFatalAttach(), "bad_token"), false));
        break;
      case Step::EndOther:
        take(n.runEnded(Error("lookup api.example.com: no such host"), false));
        break;
      case Step::EndCancelled:
        // The same error as in EndFatal, so only the cancelled flag can account for a different
        // result.
        take(n.runEnded(errorf("%w: %s", tunnel::errFatalAttach(), "bad_token"), true));
        break;
      case Step::Renewal:
        take(n.renewalFailed("certificate renewal failed on the server: ca down"));
        break;
    }
  }
  return out;
}

TEST(NotifierTest, Rules) {
  for (const auto& c : cases()) {
    ManualClock clock;
    // A fresh clock and notifier for each case keep one scenario's rate limits out of the next.
    Notifier n(clock);
    EXPECT_EQ(play(n, clock, c.steps), c.want) << c.name;
  }
}

// After the table has been played switched off, a renewal failure is suppressed at 0 s and another
// arrives at 1 s with notifications on. The second must appear; had the suppressed one counted, 1
// s would fall inside the 60 s period.
TEST(NotifierTest, TurnedOffShowsNothingAndDoesNotSpendTheLimit) {
  for (const auto& c : cases()) {
    ManualClock clock;
    Notifier n(clock);
    n.setEnabled(false);
    EXPECT_TRUE(play(n, clock, c.steps).empty()) << c.name;
  }
  ManualClock clock;
  Notifier n(clock);
  n.setEnabled(false);
  EXPECT_EQ(play(n, clock, {renewal(0s)}), std::vector<NotificationKind>{});
  n.setEnabled(true);
  EXPECT_EQ(play(n, clock, {renewal(1s)}), std::vector<NotificationKind>{K::RenewalFailed});
}

TEST(NotifierTest, TextsCarryTheCause) {
  ManualClock clock;
  Notifier n(clock);
  std::vector<Notification> shown;
  // Both events happen at the same instant, yet both are shown because they are of different
  // kinds.
  play(n, clock, {start(), endFatal(0s), renewal(0s)}, &shown);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].text, "fatal attach error: bad_token");
  EXPECT_EQ(shown[1].text, "certificate renewal failed on the server: ca down");
  for (const auto& s : shown) EXPECT_FALSE(s.title.empty());

  service::Status st;
  st.Connected = true;
  st.Session = "sess-9";
  n.runStarted();
  // The first connection after runStarted is quiet, but it sets the moment from which the 20 s
  // below are counted, well over the 10 s a drop needs.
  EXPECT_TRUE(n.status(st, true).empty());
  clock.advance(20s);
  service::Status down;
  down.LastError = "read: connection reset";
  auto d = n.status(down, true);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].text, "The tunnel dropped: read: connection reset");
  // No time has passed since the drop, and the reconnection still comes through, as its kind has a
  // limit of its own. Only the session id is looked for, which leaves the wording free.
  auto r = n.status(st, true);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_NE(r[0].text.find("sess-9"), std::string::npos) << r[0].text;
}

}  // namespace
}  // namespace burrow::desktop
