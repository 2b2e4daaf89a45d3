// A running session: heartbeats, pings, idle and stall reports, closing, limits and routing.
#include "internal/client/bridge/session.h"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>

#include "internal/client/bridge/testing/fixture.h"
#include "tests/support/clocks.h"

namespace burrow::bridge {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// A running session against a scripted server.
struct Running : Fixture {
  std::shared_ptr<tunnel::AttachedSession> s;
  void start(std::int64_t heartbeatMs = 0, std::int64_t idleMs = 0,
             std::map<std::string, config::Route> routes = {}) {
    auto r = attach(testConfig(std::move(routes)), Fixture::attached(heartbeatMs, idleMs));
    ASSERT_TRUE(r) << r.error().message();
    s = *r;
  }
  bool waitControl(std::string_view type, std::optional<std::uint32_t> conn = std::nullopt,
                   std::string_view code = {},
                   std::chrono::milliseconds t = testsupport::patience) {
    return runUntil(
        io, [&] { return conn_has(type, conn, code); }, t);
  }
  bool conn_has(std::string_view type, std::optional<std::uint32_t> c, std::string_view code) {
    return conn->find(type, c, code).has_value();
  }
  // The limits a test does not look at, so long that a clock which shortens every timer cannot
  // make them the few milliseconds a loaded machine may take.
  void unhurried() {
    for (auto* limit :
         {&deps.limits.dial, &deps.limits.attachIO, &deps.limits.write, &deps.limits.closeWait})
      *limit = 24h;
  }
  // Until a ping stamped with this time: the heartbeat has ticked since the clock got there.
  bool pingAt(std::int64_t unixMillis) {
    return runUntil(io, [&] {
      for (const auto& c : conn->controls)
        if (c.Type == "ping" && c.TimeSent == unixMillis) return true;
      return false;
    });
  }
};

TEST(Session, PingIsAnsweredWithItsTimeSent) {
  Running r;
  r.start();
  r.conn->queueText(R"({"type":"ping","time_sent":1234})");
  r.conn->queueText(R"({"type":"ping"})");
  ASSERT_TRUE(runUntil(r.io, [&] { return r.conn->countType("pong") == 2; }));
  EXPECT_EQ(r.conn->controls[0].TimeSent, 1234);
  EXPECT_EQ(r.conn->controls[1].TimeSent, 0);
  r.closeSession(*r.s);
}

TEST(Session, UnknownAndMalformedMessagesAreIgnored) {
  Running r;
  r.start();
  for (const char* m :
       {R"({"type":"attached"})", R"({"type":"attach_error","code":"bad_token"})",
        R"({"type":"whatever"})", "{broken", R"({"type":"end"})", R"({"type":"reset","conn":-4})",
        R"({"type":"open","sni":"web.tunnel.test"})"})
    r.conn->queueText(m);
  r.conn->queueBinary(std::string("\0\0\1", 3));
  r.conn->queueBinary(std::string("\0\0\0\7payload", 11));  // unknown id: dropped, no reset
  r.roundTrip(77);
  EXPECT_EQ(r.conn->countType("reset"), 0u);
  EXPECT_FALSE(r.s->done().done());
  r.closeSession(*r.s);
}

// The heartbeat runs on real timers, but what it compares is the injected wall clock: the test
// moves that clock and watches each tick for the ping (or the close) it must send.
TEST(Session, HeartbeatPingsAndIdleTimeout) {
  Running r;
  testsupport::ManualClock clock;
  r.deps.clock = &clock;
  r.start(50, 300);
  ASSERT_TRUE(runUntil(r.io, [&] { return r.conn->countType("ping") >= 3; }));
  ASSERT_TRUE(r.pingAt(clock.unixMillis()));
  // Messages from the server keep the bridge alive across several idle limits.
  for (int i = 0; i < 7; ++i) {
    clock.advance(100ms);
    ASSERT_TRUE(r.pingAt(clock.unixMillis())) << i;
    r.roundTrip(1000 + i);
  }
  EXPECT_FALSE(r.s->done().done());
  // Then silence. The round trip makes sure every pong sent before has been read.
  r.conn->silent = true;
  r.roundTrip(2000);
  // Still open at exactly the idle limit, closed just past it.
  clock.advance(300ms);
  ASSERT_TRUE(r.pingAt(clock.unixMillis()));
  EXPECT_FALSE(r.s->done().done());
  clock.advance(1ms);
  ASSERT_TRUE(runUntil(r.io, [&] { return r.s->done().done(); }));
  ASSERT_TRUE(runUntil(r.io, [&] { return r.conn->closed(); }));
  ASSERT_TRUE(r.conn->closeReason);
  EXPECT_EQ(r.conn->closeReason->code, 1001);
  EXPECT_EQ(r.conn->closeReason->reason, "idle timeout");
}

// The server's defaults (15 s heartbeat, 45 s idle limit). The wall clock is the test's: it moves
// the silence forward and waits for each tick to report it, so that no time a loaded machine loses
// can reach the idle limit early.
TEST(Session, QuietServerIsReportedAsStalledUntilTrafficResumes) {
  // Heartbeats and the stall's one-second checks tick a thousand times faster than the clock.
  testsupport::ManualClock clock(testsupport::ManualClock().now(), [](std::chrono::nanoseconds d) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d / 1000);
  });
  Running r;
  r.deps.clock = &clock;
  r.unhurried();
  r.start(15000, 45000);
  ASSERT_EQ(r.reports->size(), 1u);
  const tunnel::Status attached = r.reports->front();
  ASSERT_TRUE(attached.Connected);
  auto stalledAtLeast = [&](std::chrono::seconds n) {
    return runUntil(r.io, [&] { return !r.reports->empty() && r.reports->back().Stalled >= n; });
  };

  r.conn->silent = true;
  r.roundTrip(1);  // every answer sent before the silence has been read
  // Below two heartbeat periods nothing is reported.
  clock.advance(29s);
  ASSERT_TRUE(r.pingAt(clock.unixMillis()));
  EXPECT_EQ(r.reports->size(), 1u);
  // One report per whole second it grows, from two heartbeat periods on; the rest is the
  // attached status as it was.
  clock.advance(1s);
  ASSERT_TRUE(stalledAtLeast(30s));
  clock.advance(1s);
  ASSERT_TRUE(stalledAtLeast(31s));
  EXPECT_FALSE(r.s->done().done());
  std::vector<std::chrono::seconds> seen;
  for (std::size_t i = 1; i < r.reports->size(); ++i) {
    tunnel::Status st = (*r.reports)[i];
    seen.push_back(st.Stalled);
    st.Stalled = 0s;
    EXPECT_EQ(st, attached);
  }
  EXPECT_EQ(seen, (std::vector<std::chrono::seconds>{30s, 31s}));

  // Anything from the server ends the stall at once.
  const std::size_t before = r.reports->size();
  r.conn->queueText(R"({"type":"pong","time_sent":1})");
  ASSERT_TRUE(runUntil(r.io, [&] { return r.reports->size() > before; }));
  EXPECT_EQ(r.reports->at(before), attached);

  // Silence again: the stall comes back and the idle limit still closes the bridge.
  clock.advance(30s);
  ASSERT_TRUE(stalledAtLeast(30s));
  EXPECT_FALSE(r.s->done().done());
  clock.advance(16s);
  ASSERT_TRUE(runUntil(r.io, [&] { return r.s->done().done(); }));
  ASSERT_TRUE(runUntil(r.io, [&] { return r.conn->closed(); }));
  ASSERT_TRUE(r.conn->closeReason);
  EXPECT_EQ(r.conn->closeReason->reason, "idle timeout");
  // Every stall is under the idle limit plus one heartbeat, and nothing follows the close.
  for (const auto& st : *r.reports) EXPECT_LE(st.Stalled, 60s);
}

TEST(Session, WallClockJumpClosesTheBridgeOnce) {
  testsupport::JumpingClock clock(50);
  Running r;
  r.deps.clock = &clock;
  r.unhurried();
  r.start(15000, 3600000);  // an idle limit that cannot come first
  r.roundTrip(1);
  clock.jump(1h);
  ASSERT_TRUE(runUntil(r.io, [&] { return r.s->done().done(); }));
  EXPECT_EQ(static_cast<session&>(*r.s).closeReasonText(), "clock jump");
  ASSERT_TRUE(runUntil(r.io, [&] { return r.conn->closed(); }));
  ASSERT_TRUE(r.conn->closeReason);
  EXPECT_EQ(r.conn->closeReason->reason, "clock jump");
  const std::string all = r.log.all();
  const std::string line = "clock jumped by 1h0m0s; reconnecting";
  const auto first = all.find(line);
  ASSERT_NE(first, std::string::npos) << all;
  EXPECT_EQ(all.find(line, first + 1), std::string::npos) << all;
}

TEST(Session, DrainClosesWithServerDrain) {
  Running r;
  r.start();
  r.conn->queueText(R"({"type":"drain","reason":"maintenance"})");
  ASSERT_TRUE(runUntil(r.io, [&] { return r.conn->closed(); }));
  EXPECT_TRUE(r.s->done().done());
  EXPECT_TRUE(r.log.contains("server drained the bridge: maintenance"));
  ASSERT_TRUE(r.conn->closeReason);
  EXPECT_EQ(r.conn->closeReason->reason, "server drain");
}

// A reader that dies by an exception ends the session, and the failure is logged: the run loop
// then attaches again instead of showing a dead bridge as connected.
TEST(Session, ReaderThatThrowsEndsTheSession) {
  Running r;
  auto lines = r.log;
  r.deps.log = std::make_shared<Logger>([lines](std::string_view entry) {
    std::string s(entry.substr(20));
    if (!s.empty() && s.back() == '\n') s.pop_back();
    lines.add(s);
    if (s.starts_with("server drained")) throw std::runtime_error("injected");
  });
  r.start();
  r.conn->queueText(R"({"type":"drain","reason":"maintenance"})");
  ASSERT_TRUE(runUntil(r.io, [&] { return r.s->done().done(); }));
  EXPECT_TRUE(r.log.contains("bridge reader failed: injected")) << r.log.all();
  ASSERT_TRUE(runUntil(r.io, [&] { return r.conn->closed(); }));
  ASSERT_TRUE(r.conn->closeReason);
  EXPECT_EQ(r.conn->closeReason->reason, "reader failed");
}

// Periods from the server are bounded: a huge value is a day, not an overflow of the clock's
// nanoseconds (UBSan aborts on one).
TEST(Session, HugeServerPeriodsAreBounded) {
  constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t huge = 9'000'000'000'000'000;
  const std::pair<std::int64_t, std::int64_t> cases[] = {{huge, largest}, {largest, huge}};
  for (auto [heartbeat, idle] : cases) {
    SCOPED_TRACE(heartbeat);
    Running r;
    r.start(heartbeat, idle);
    auto& s = static_cast<session&>(*r.s);
    EXPECT_EQ(s.heartbeatPeriod(), 24h);
    EXPECT_EQ(s.idleLimit(), 24h);
    EXPECT_TRUE(r.log.contains("attached: session s-1, 0 route(s), heartbeat 24h0m0s"))
        << r.log.all();
    r.roundTrip(5);  // the session runs: no ping burst, no instant idle close
    EXPECT_FALSE(r.s->done().done());
    EXPECT_EQ(r.conn->countType("ping"), 0u);
    r.closeSession(*r.s);
  }
}

TEST(Session, CloseRunsOnceAndEveryCallerWaits) {
  Running r;
  r.start();
  int returned = 0;
  bool doneWhenReturned = true;
  for (auto reason : {"config changed", "shutdown", "third"}) {
    asio::co_spawn(
        r.io,
        [&, reason]() -> asio::awaitable<void> {
          co_await r.s->close(reason);
          doneWhenReturned = doneWhenReturned && r.s->done().done();
          ++returned;
        },
        asio::detached);
  }
  ASSERT_TRUE(runUntil(r.io, [&] { return returned == 3; }));
  EXPECT_TRUE(doneWhenReturned);
  ASSERT_TRUE(r.conn->closeReason);
  EXPECT_EQ(r.conn->closeReason->reason, "config changed");
}

TEST(Session, LongCloseReasonIsShortened) {
  Running r;
  r.start();
  std::string reason = "read: " + std::string(150, 'x');
  r.closeSession(*r.s, reason);
  ASSERT_TRUE(runUntil(r.io, [&] { return r.conn->closed(); }));
  ASSERT_TRUE(r.conn->closeReason);
  EXPECT_EQ(r.conn->closeReason->code, 1001);
  EXPECT_EQ(r.conn->closeReason->reason, reason.substr(0, 123));
}

TEST(Session, ReadLimitAfterAttach) {
  Running r;
  r.start();
  r.conn->queueBinary(std::string(maxPayload + 4, '\x01'));  // largest accepted
  r.roundTrip(1);
  EXPECT_FALSE(r.s->done().done());
  r.conn->queueBinary(std::string(maxPayload + 5, '\x01'));
  ASSERT_TRUE(runUntil(r.io, [&] { return r.s->done().done(); }));
}

TEST(Session, ServerClosingTheBridgeEndsTheSession) {
  Running r;
  r.start();
  asio::co_spawn(
      r.io,
      [&]() -> asio::awaitable<void> {
        co_await r.conn->ws().async_close(websocket::close_code::going_away,
                                          asio::as_tuple(asio::use_awaitable));
      },
      asio::detached);
  ASSERT_TRUE(runUntil(r.io, [&] { return r.s->done().done(); }));
}

TEST(Session, RoutingRefusals) {
  Running r;
  r.start(0, 0, routesNamed({"web"}));
  r.conn->open(1, "nope.tunnel.test");
  r.conn->open(2, "tunnel.test");  // "@" is not configured
  r.conn->open(3, "a.web.tunnel.test");
  r.conn->open(4, "web.other.test");
  ASSERT_TRUE(r.waitControl("reset", 4u));
  for (std::uint32_t id : {1u, 2u, 3u, 4u})
    EXPECT_TRUE(r.conn->find("reset", id, "unknown_route")) << id;
  r.closeSession(*r.s);
}

TEST(Session, ConnectionLimit) {
  Running r;
  r.start(0, 0, routesNamed({"web"}));
  // Connections that never finish their handshake stay live.
  for (std::uint32_t id = 0; id < maxConnsPerBridge; ++id) r.conn->open(id, "web.tunnel.test");
  r.conn->open(1000, "web.tunnel.test");
  ASSERT_TRUE(r.waitControl("reset", 1000u, "too_many_connections"));
  r.roundTrip(5);
  EXPECT_EQ(r.conn->countType("reset"), 1u);
  // One leaves (the server resets it): the next open is accepted again.
  r.conn->sendReset(7);
  r.conn->open(1001, "web.tunnel.test");
  r.roundTrip(6);
  EXPECT_FALSE(r.conn->find("reset", 1001u, "too_many_connections"));
  r.conn->open(1002, "web.tunnel.test");
  ASSERT_TRUE(r.waitControl("reset", 1002u, "too_many_connections"));
  // A server reset during the handshake is answered as a failed handshake.
  ASSERT_TRUE(r.waitControl("reset", 7u, "upstream_io_error"));
  r.closeSession(*r.s);
}

// A connection whose serving ends by itself (not by the server's reset) frees its slot by the
// time its reset reaches the server: the next open is accepted, the one after it is not.
TEST(Session, ServingThatEndsFreesItsSlot) {
  struct Case {
    const char* name;
    std::string message;  // what the server sends for connection 5 of a full table
    bool binary;
  };
  std::string garbage(4 + 64, '\x16');
  garbage[0] = garbage[1] = garbage[2] = 0;
  garbage[3] = 5;
  const std::vector<Case> cases = {
      {"no ClientHello but garbage", garbage, true},
      {"the visitor's end before its ClientHello", R"({"type":"end","conn":5})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Running r;
    r.start(0, 0, routesNamed({"web"}));
    for (std::uint32_t id = 0; id < maxConnsPerBridge; ++id) r.conn->open(id, "web.tunnel.test");
    r.roundTrip(1);
    if (c.binary) {
      r.conn->queueBinary(c.message);
    } else {
      r.conn->queueText(c.message);
    }
    // The cause: connection 5's handshake failed and its serving is over.
    ASSERT_TRUE(r.waitControl("reset", 5u, "upstream_io_error"));
    r.conn->open(1000, "web.tunnel.test");
    r.conn->open(1001, "web.tunnel.test");
    ASSERT_TRUE(r.waitControl("reset", 1001u, "too_many_connections"));
    r.roundTrip(2);
    EXPECT_FALSE(r.conn->find("reset", 1000u)) << "the freed slot was not taken";
    r.closeSession(*r.s);
  }
}

TEST(Session, HandshakeTimeout) {
  Running r;
  r.deps.limits.tlsHandshake = 100ms;
  r.start(0, 0, routesNamed({"web"}));
  r.conn->open(9, "web.tunnel.test");
  ASSERT_TRUE(r.waitControl("reset", 9u, "upstream_io_error"));
  EXPECT_TRUE(r.log.contains("tls handshake for web.tunnel.test: context deadline exceeded"))
      << r.log.all();
  r.closeSession(*r.s);
}

// Once a burst of connections is over and the bridge has been quiet, the trim reaches every
// connection thread (here a fake of two), and its last step runs after theirs.
TEST(Session, QuietTrimReachesEveryConnectionThread) {
  Running r;
  std::mutex mu;
  std::vector<std::string> steps;
  r.deps.onConnectionThreads = [&](std::function<void()> each, std::function<void()> last) {
    for (const char* thread : {"a", "b"}) {
      each();
      std::lock_guard lock(mu);
      steps.push_back(thread);
    }
    last();
    std::lock_guard lock(mu);
    steps.push_back("last");
  };
  auto seen = [&] {
    std::lock_guard lock(mu);
    return steps;
  };
  r.start(0, 0, routesNamed({"web"}));
  r.roundTrip(1);
  EXPECT_TRUE(seen().empty()) << "a trim before any connection";
  std::string garbage(4 + 64, '\x16');
  garbage[0] = garbage[1] = garbage[2] = 0;
  constexpr std::uint32_t burst = 40;
  for (std::uint32_t id = 1; id <= burst; ++id) {
    garbage[3] = static_cast<char>(id);
    r.conn->open(id, "web.tunnel.test");
    r.conn->queueBinary(garbage);
  }
  for (std::uint32_t id = 1; id <= burst; ++id)
    ASSERT_TRUE(r.waitControl("reset", id, "upstream_io_error")) << id;
  EXPECT_TRUE(runUntil(r.io, [&] { return !seen().empty(); }));
  EXPECT_EQ(seen(), (std::vector<std::string>{"a", "b", "last"}));
  r.closeSession(*r.s);
}

}  // namespace
}  // namespace burrow::bridge
