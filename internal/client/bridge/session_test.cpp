#include "internal/client/bridge/session.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <limits>

#include "internal/client/bridge/testing/fixture.h"
#include "internal/client/common/testing/lookup.h"
#include "tests/support/clocks.h"

namespace burrow::bridge {
namespace {

using namespace testing;
using namespace std::chrono_literals;

std::map<std::string, config::Route> routesNamed(std::vector<std::string> names) {
  std::map<std::string, config::Route> r;
  for (auto& n : names) r[n] = config::Route{"127.0.0.1:1", ""};
  return r;
}

TEST(Wire, EncodeControlLeavesOutEmptyKeys) {
  serverControl m;
  m.Type = "reset";
  m.Conn = 0;
  m.Code = "io_error";
  EXPECT_EQ(encodeControl(m), R"({"type":"reset","conn":0,"code":"io_error"})");
  serverControl pong;
  pong.Type = "pong";
  EXPECT_EQ(encodeControl(pong), R"({"type":"pong"})");
}

TEST(Wire, DecodeControl) {
  auto m = decodeControl(
      R"({"TYPE":"open","Conn":4294967295,"peer":"1.2.3.4:5","SNI":"a.b","alpn":"h2","extra":[1]})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Type, "open");
  EXPECT_EQ(m->Conn, 4294967295u);
  EXPECT_EQ(m->Peer, "1.2.3.4:5");
  EXPECT_EQ(m->SNI, "a.b");
  EXPECT_EQ(m->ALPN, "h2");
  EXPECT_FALSE(decodeControl(R"({"type":"end"})")->Conn.has_value());
  EXPECT_EQ(decodeControl(R"({"type":"end","conn":0})")->Conn, 0u);
  for (const char* bad : {R"({"type":"end","conn":-1})", R"({"type":"end","conn":4294967296})",
                          R"({"type":"end","conn":1.5})", R"({"type":"end","conn":"1"})",
                          R"({"type":5})", R"([1])", "not json"}) {
    EXPECT_FALSE(decodeControl(bad)) << bad;
  }
}

TEST(Wire, AttachMessageKeepsEveryKey) {
  EXPECT_EQ(encodeAttach(attachOut{"", {}, "", 256}),
            R"({"type":"attach","token":"","transport":"ws","routes":[],)"
            R"("client":{"version":"","max_conns":256}})");
}

TEST(Wire, CloseReasonIsCutAtCharacterBoundary) {
  EXPECT_EQ(closeReason("short"), "short");
  std::string exact(123, 'x');
  EXPECT_EQ(closeReason(exact), exact);
  // 122 ASCII bytes and a two-byte character straddling the limit: the character goes whole.
  std::string s = std::string(122, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(closeReason(s), std::string(122, 'a'));
  std::string three = std::string(121, 'a') + "\xE2\x82\xAC" + "z";  // euro sign at 121..123
  EXPECT_EQ(closeReason(three), std::string(121, 'a'));
  EXPECT_EQ(closeReason(std::string(200, 'b')).size(), 123u);
}

TEST(Attach, SendsAttachAndReportsSession) {
  Fixture f;
  std::string attachText;
  auto cfg = testConfig(routesNamed({"web", "@", "api"}));
  auto s = f.attach(cfg, Fixture::attached(0, 0, &attachText));
  ASSERT_TRUE(s) << s.error().message();
  auto j = boost::json::parse(attachText).as_object();
  EXPECT_EQ(j["type"], "attach");
  EXPECT_EQ(j["token"], "tok-123");
  EXPECT_EQ(j["transport"], "ws");
  EXPECT_EQ(j["routes"], (boost::json::array{"@", "api", "web"}));
  EXPECT_EQ(j["client"].as_object()["version"], "1.2.3");
  EXPECT_EQ(j["client"].as_object()["max_conns"], 256);
  EXPECT_EQ(f.conn->authorization, "Bearer tok-123");
  EXPECT_EQ(f.conn->offeredProtocols, "portalwire");
  EXPECT_EQ(f.conn->extensions, "");
  ASSERT_EQ(f.reports->size(), 1u);
  const auto& st = f.reports->back();
  EXPECT_TRUE(st.Connected);
  EXPECT_EQ(st.Session, "s-1");
  EXPECT_EQ(st.Routes, (std::vector<std::string>{"@", "api", "web"}));
  EXPECT_EQ(st.LastError, "");
  EXPECT_NE(st.LastConnectedAt, Time{});
  EXPECT_TRUE(f.log.contains("attached: session s-1, 3 route(s), heartbeat 15s")) << f.log.all();
  EXPECT_FALSE((*s)->done().done());
  f.closeSession(**s);
  EXPECT_TRUE((*s)->done().done());
  ASSERT_TRUE(runUntil(f.io, [&] { return f.conn->closed(); }));
  ASSERT_TRUE(f.conn->closeReason);
  EXPECT_EQ(f.conn->closeReason->code, 1001);
  EXPECT_EQ(f.conn->closeReason->reason, "shutdown");
}

TEST(Attach, HeartbeatFromServerAndNoSubprotocolSelected) {
  Fixture f;
  f.server.selectProtocol = "";
  auto s = f.attach(testConfig({}), Fixture::attached(1500, 0));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(f.log.contains("attached: session s-1, 0 route(s), heartbeat 1.5s")) << f.log.all();
  f.closeSession(**s);
}

TEST(Attach, RouteLimit) {
  std::vector<std::string> names;
  for (int i = 0; i < 129; ++i) names.push_back("r" + std::to_string(i));
  {
    Fixture f;
    auto s = f.attach(testConfig(routesNamed(names)), Fixture::attached());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "too many routes (129, max 128)");
    ASSERT_EQ(f.reports->size(), 1u);
    EXPECT_EQ(f.reports->back(),
              (tunnel::Status{false, "", {}, "too many routes (129, max 128)", {}}));
    ASSERT_TRUE(runUntil(f.io, [&] { return f.conn->closed(); }));
    ASSERT_TRUE(f.conn->closeReason);  // the close came where the attach would have been
    EXPECT_EQ(f.conn->closeReason->code, 1008);
    EXPECT_EQ(f.conn->closeReason->reason, "too many routes");
  }
  names.pop_back();
  Fixture f;
  auto s = f.attach(testConfig(routesNamed(names)), Fixture::attached());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(f.reports->back().Routes.size(), 128u);
  f.closeSession(**s);
}

// Every way the answer to the attach can go wrong.
TEST(Attach, FailureTable) {
  struct Case {
    std::string name;
    std::function<asio::awaitable<void>(std::shared_ptr<ServerConn>)> answer;
    std::string error;
    bool fatal;
    std::optional<std::string> status;  // LastError reported, if any
    int closeCode;
    std::string closeReason;
  };
  auto sendText = [](std::string text) {
    return [text](std::shared_ptr<ServerConn> c) -> asio::awaitable<void> {
      co_await c->readText();
      co_await c->sendText(text);
      co_await c->readText();  // the client's close
    };
  };
  std::vector<Case> cases = {
      {"bad_token", sendText(R"({"type":"attach_error","code":"bad_token","reason":"x"})"),
       "fatal attach error: bad_token", true, "attach: bad_token", 1008, "bad_token"},
      {"cert_not_ready", sendText(R"({"type":"attach_error","code":"cert_not_ready"})"),
       "fatal attach error: cert_not_ready", true, "attach: cert_not_ready", 1008,
       "cert_not_ready"},
      {"other code", sendText(R"({"type":"attach_error","code":"busy"})"), "attach: busy", false,
       "attach: busy", 1008, "busy"},
      {"empty code", sendText(R"({"type":"attach_error"})"), "attach: ", false, "attach: ", 1008,
       ""},
      {"other type", sendText(R"({"type":"open","conn":1})"), "attach: unexpected message \"open\"",
       false, "attach: unexpected message \"open\"", 1002, "expected attached"},
      {"undecodable", sendText("{nope"), "attach answer: ", false, std::nullopt, 1002,
       "bad attach answer"},
      {"binary",
       [](std::shared_ptr<ServerConn> c) -> asio::awaitable<void> {
         co_await c->readText();
         c->ws().binary(true);
         co_await c->ws().async_write(asio::buffer(std::string("\0\0\0\1", 4)),
                                      asio::as_tuple(asio::use_awaitable));
         co_await c->readText();
       },
       "attach: unexpected binary answer", false, std::nullopt, 1002, "expected attach answer"},
      {"no answer",
       [](std::shared_ptr<ServerConn> c) -> asio::awaitable<void> {
         co_await c->readText();
         co_await c->readText();
       },
       "attach: read: i/o timeout", false, std::nullopt, 1011, "attach read"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Only the server that never answers waits out the limit; the others answer at once, and
    // a loaded machine must not turn their answers into time-outs.
    f.deps.limits.attachIO = std::string_view(c.name) == "no answer" ? 200ms : 60s;
    f.deps.limits.closeWait = 200ms;
    auto s = f.attach(testConfig(routesNamed({"web"})), c.answer);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message().starts_with(c.error)) << s.error().message();
    EXPECT_EQ(s.error().is(tunnel::errFatalAttach()), c.fatal);
    if (c.status) {
      ASSERT_EQ(f.reports->size(), 1u);
      EXPECT_EQ(f.reports->back(), (tunnel::Status{false, "", {}, *c.status, {}}));
    } else {
      EXPECT_TRUE(f.reports->empty());
    }
    ASSERT_TRUE(runUntil(f.io, [&] { return f.conn && f.conn->closed(); }));
    ASSERT_TRUE(f.conn->closeReason);
    EXPECT_EQ(static_cast<int>(f.conn->closeReason->code), c.closeCode);
    EXPECT_EQ(f.conn->closeReason->reason, c.closeReason);
  }
}

TEST(Attach, DialFailures) {
  {
    // Nothing listens on the port.
    Fixture f;
    asio::ip::tcp::acceptor a(f.io, {asio::ip::make_address("127.0.0.1"), 0});
    auto port = a.local_endpoint().port();
    a.close();
    f.deps.webSocketURL = [port](std::string_view) -> Result<std::string> {
      return "ws://127.0.0.1:" + std::to_string(port) + "/x";
    };
    std::optional<Result<std::shared_ptr<tunnel::AttachedSession>>> r;
    asio::co_spawn(
        f.io,
        [&]() -> asio::awaitable<void> { r = co_await connect(Context(), testConfig({}), f.deps); },
        asio::detached);
    ASSERT_TRUE(runUntil(f.io, [&] { return r.has_value(); }));
    ASSERT_FALSE(*r);
    EXPECT_TRUE(r->error().message().starts_with("dial bridge: dial tcp 127.0.0.1:"))
        << r->error().message();
    EXPECT_TRUE(r->error().message().ends_with("connection refused")) << r->error().message();
    ASSERT_EQ(f.reports->size(), 1u);
    EXPECT_EQ("dial bridge: " + f.reports->back().LastError, r->error().message());
    EXPECT_FALSE(f.reports->back().Connected);
  }
  {
    // The server picks a subprotocol that was not offered.
    Fixture f;
    f.server.selectProtocol = "other";
    std::optional<Result<std::shared_ptr<tunnel::AttachedSession>>> r;
    asio::co_spawn(
        f.io,
        [&]() -> asio::awaitable<void> {
          try {
            co_await f.server.accept();
          } catch (...) {
          }
        },
        asio::detached);
    asio::co_spawn(
        f.io,
        [&]() -> asio::awaitable<void> { r = co_await connect(Context(), testConfig({}), f.deps); },
        asio::detached);
    ASSERT_TRUE(runUntil(f.io, [&] { return r.has_value(); }));
    ASSERT_FALSE(*r);
    EXPECT_TRUE(r->error().message().starts_with("dial bridge: ")) << r->error().message();
    EXPECT_EQ(f.reports->size(), 1u);
  }
  {
    // A URL that cannot be built is returned unchanged and reports nothing.
    Fixture f;
    f.deps.webSocketURL = [](std::string_view) -> Result<std::string> { return fail("bad base"); };
    std::optional<Result<std::shared_ptr<tunnel::AttachedSession>>> r;
    asio::co_spawn(
        f.io,
        [&]() -> asio::awaitable<void> { r = co_await connect(Context(), testConfig({}), f.deps); },
        asio::detached);
    ASSERT_TRUE(runUntil(f.io, [&] { return r.has_value(); }));
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().message(), "bad base");
    EXPECT_TRUE(f.reports->empty());
  }
  {
    // A password in the URL stays out of the error and the status.
    Fixture f;
    f.deps.webSocketURL = [](std::string_view) -> Result<std::string> {
      return "wss://user:secret@[bad/api/tunnel/t/connect";
    };
    std::optional<Result<std::shared_ptr<tunnel::AttachedSession>>> r;
    asio::co_spawn(
        f.io,
        [&]() -> asio::awaitable<void> { r = co_await connect(Context(), testConfig({}), f.deps); },
        asio::detached);
    ASSERT_TRUE(runUntil(f.io, [&] { return r.has_value(); }));
    ASSERT_FALSE(*r);
    EXPECT_TRUE(r->error().message().starts_with(
        "dial bridge: parse \"wss://user:***@[bad/api/tunnel/t/connect\""))
        << r->error().message();
    ASSERT_EQ(f.reports->size(), 1u);
    EXPECT_EQ(f.reports->back().LastError.find("secret"), std::string::npos);
  }
}

TEST(Attach, CancelledContextAbortsTheAttach) {
  Fixture f;
  auto [ctx, cancel] = withCancel(Context());
  asio::steady_timer t(f.io, 100ms);
  t.async_wait([c = cancel](boost::system::error_code) { c(); });
  auto s = f.attach(
      testConfig({}),
      [](std::shared_ptr<ServerConn> c) -> asio::awaitable<void> {
        co_await c->readText();
        co_await c->readText();
      },
      ctx);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(Context::canceled())) << s.error().message();
}

// Text from the server that reaches a status or a log line has its control characters escaped,
// so that a line feed cannot forge a log entry; printable text stays as it is.
TEST(Attach, ServerTextIsEscaped) {
  {
    Fixture f;
    auto s = f.attach(testConfig({}), [](std::shared_ptr<ServerConn> c) -> asio::awaitable<void> {
      co_await c->readText();
      co_await c->sendText(
          R"({"type":"attach_error","code":"busy\n2026/01/01 00:00:00 forged\u001b[2J"})");
      co_await c->readText();
    });
    ASSERT_FALSE(s);
    const std::string shown = "busy\\n2026/01/01 00:00:00 forged\\x1b[2J";
    EXPECT_EQ(s.error().message(), "attach: " + shown);
    ASSERT_EQ(f.reports->size(), 1u);
    EXPECT_EQ(f.reports->back().LastError, "attach: " + shown);
    ASSERT_TRUE(runUntil(f.io, [&] { return f.conn && f.conn->closed(); }));
    ASSERT_TRUE(f.conn->closeReason);  // the server gets its own code back as it was
    EXPECT_EQ(f.conn->closeReason->reason, "busy\n2026/01/01 00:00:00 forged\x1b[2J");
  }
  {
    Fixture f;
    auto s = f.attach(testConfig({}), [](std::shared_ptr<ServerConn> c) -> asio::awaitable<void> {
      co_await c->readText();
      co_await c->sendText(R"({"type":"attached","session":"s-1\r\nforged"})");
      c->pump();
      c->queueText(R"({"type":"drain","reason":"bye\nforged"})");
    });
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(f.reports->back().Session, "s-1\\r\\nforged");
    EXPECT_TRUE(f.log.contains("attached: session s-1\\r\\nforged, 0 route(s)")) << f.log.all();
    ASSERT_TRUE(runUntil(f.io, [&] { return (*s)->done().done(); }));
    EXPECT_TRUE(f.log.contains("server drained the bridge: bye\\nforged")) << f.log.all();
    for (const auto& line : f.log.lines()) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }
}

// A bridge host whose lookup never returns: cancelling the run returns from connect at once.
TEST(Attach, CancelDuringAStalledLookup) {
  Fixture f;
  burrow::testing::TestLookup lookup;  // every name stalls
  f.deps.lookup = lookup.func();
  f.deps.webSocketURL = [&](std::string_view) -> Result<std::string> {
    return "ws://bridge.test:" + std::to_string(f.server.port()) + "/api/tunnel/T/connect";
  };
  auto [ctx, cancel] = withCancel(Context());
  std::optional<Result<std::shared_ptr<tunnel::AttachedSession>>> r;
  asio::co_spawn(
      f.io,
      [&, ctx = ctx]() -> asio::awaitable<void> {
        r = co_await connect(ctx, testConfig({}), f.deps);
      },
      asio::detached);
  ASSERT_TRUE(runUntil(f.io, [&] { return lookup.asked() == 1; }))
      << (r ? (*r ? "attached" : r->error().message()) : "pending");
  auto began = std::chrono::steady_clock::now();
  cancel();
  ASSERT_TRUE(runUntil(f.io, [&] { return r.has_value(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  ASSERT_FALSE(*r);
  EXPECT_TRUE(r->error().is(Context::canceled())) << r->error().message();
}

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

TEST(RouteForSNI, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"tunnel.test", "@"},        {"TUNNEL.Test", "@"},
      {"tunnel.test.", "@"},       {"web.tunnel.test", "web"},
      {"WEB.Tunnel.TEST.", "web"}, {"a.web.tunnel.test", ""},
      {"web.other.test", ""},      {"tunnel.test.evil.test", ""},
      {"xtunnel.test", ""},        {"", ""},
      {"-bad.tunnel.test", ""},    {".tunnel.test", ""},
  };
  for (const auto& [sni, want] : cases) EXPECT_EQ(routeForSNI("tunnel.test", sni), want) << sni;
}

}  // namespace
}  // namespace burrow::bridge
