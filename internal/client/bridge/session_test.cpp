/*
 * Checks how bridge messages are encoded and decoded, how an attach succeeds or fails, and how a
 * server name maps to a route. The encoding and routing tests call plain functions and need no
 * connection. The attach tests build a fresh Fixture per scenario, in which client and scripted
 * server share one io context that moves only while the test runs it. After the attempt they read
 * what the server received from f.conn, the statuses from f.reports and the lines from f.log. The
 * server sees a close later than the client's result, so a test waits for closed() before it looks
 * at closeReason.
 */
#include "internal/client/bridge/session.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/client/bridge/testing/fixture.h"
#include "internal/client/common/testing/lookup.h"

namespace burrow::bridge {
namespace {

using namespace testing;
using namespace std::chrono_literals;

TEST(Wire, EncodeControlLeavesOutEmptyKeys) {
  serverControl m;
  m.Type = "reset";
  // Zero is a valid connection id, so whether the key is written depends on Conn being set and not
  // on its value. This 0 must appear in the JSON, while the pong below never sets Conn and gets no
  // such key.
  m.Conn = 0;
  m.Code = "io_error";
  EXPECT_EQ(encodeControl(m), R"({"type":"reset","conn":0,"code":"io_error"})");
  serverControl pong;
  pong.Type = "pong";
  EXPECT_EQ(encodeControl(pong), R"({"type":"pong"})");
}

TEST(Wire, DecodeControl) {
  // Keys match whatever their case ("TYPE", "Conn", "SNI"), and an unknown key is skipped even
  // when it holds an array. 4294967295 is the largest id that fits in 32 bits.
  auto m = decodeControl(
      R"({"TYPE":"open","Conn":4294967295,"peer":"1.2.3.4:5","SNI":"a.b","alpn":"h2","extra":[1]})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Type, "open");
  EXPECT_EQ(m->Conn, 4294967295u);
  EXPECT_EQ(m->Peer, "1.2.3.4:5");
  EXPECT_EQ(m->SNI, "a.b");
  EXPECT_EQ(m->ALPN, "h2");
  // A missing conn stays unset and must not turn into 0, which would name a real connection.
  EXPECT_FALSE(decodeControl(R"({"type":"end"})")->Conn.has_value());
  EXPECT_EQ(decodeControl(R"({"type":"end","conn":0})")->Conn, 0u);
  // A bad id fails the whole message instead of being rounded or wrapped: 4294967296 is 2^32,
  // which cut to 32 bits would become connection 0.
  for (const char* bad : {R"({"type":"end","conn":-1})", R"({"type":"end","conn":4294967296})",
                          R"({"type":"end","conn":1.5})", R"({"type":"end","conn":"1"})",
                          R"({"type":5})", R"([1])", "not json"}) {
    EXPECT_FALSE(decodeControl(bad)) << bad;
  }
}

TEST(Wire, AttachMessageKeepsEveryKey) {
  // Unlike control messages, the attach keeps its keys when their values are empty: the token is
  // "" and routes is [] here. The comparison is on the text, so the order of the keys counts too.
  EXPECT_EQ(encodeAttach(attachOut{"", {}, "", 256}),
            R"({"type":"attach","token":"","transport":"ws","routes":[],)"
            R"("client":{"version":"","max_conns":256}})");
}

TEST(Wire, CloseReasonIsCutAtCharacterBoundary) {
  // A WebSocket close frame carries at most 125 bytes, two of which are the close code, so 123
  // remain for the reason. The reason must also be valid UTF-8, hence a cut may not split a
  // character.
  EXPECT_EQ(closeReason("short"), "short");
  std::string exact(123, 'x');
  EXPECT_EQ(closeReason(exact), exact);
  // 122 ASCII bytes and a two-byte character straddling the limit: the character goes whole.
  std::string s = std::string(122, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(closeReason(s), std::string(122, 'a'));
  // Two of the three bytes would still fit, at 121 and 122, but the cut goes back to 121 and drops
  // the character whole.
  std::string three = std::string(121, 'a') + "\xE2\x82\xAC" + "z";  // euro sign at 121..123
  EXPECT_EQ(closeReason(three), std::string(121, 'a'));
  EXPECT_EQ(closeReason(std::string(200, 'b')).size(), 123u);
}

TEST(Attach, SendsAttachAndReportsSession) {
  Fixture f;
  std::string attachText;
  // The names are given out of order on purpose. Both the attach message and the status must list
  // them in byte order, where "@" (0x40) comes before the lower-case letters.
  auto cfg = testConfig(routesNamed({"web", "@", "api"}));
  // The third argument receives the attach text as the server read it. The heartbeat is passed as
  // 0, and the session then runs with 15s, as the log line checked below shows.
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
  // No extension is offered in the upgrade request, so messages travel without compression.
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
  // The session counts as done as soon as closeSession returns, but the close frame may not have
  // reached the server yet, so the io context has to run on before the reason can be read.
  EXPECT_TRUE((*s)->done().done());
  ASSERT_TRUE(runUntil(f.io, [&] { return f.conn->closed(); }));
  ASSERT_TRUE(f.conn->closeReason);
  EXPECT_EQ(f.conn->closeReason->code, 1001);
  EXPECT_EQ(f.conn->closeReason->reason, "shutdown");
}

TEST(Attach, HeartbeatFromServerAndNoSubprotocolSelected) {
  Fixture f;
  // The server answers the upgrade without naming a subprotocol. That is accepted, in contrast to
  // a server that names one the client did not offer, which fails the dial in DialFailures.
  f.server.selectProtocol = "";
  auto s = f.attach(testConfig({}), Fixture::attached(1500, 0));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(f.log.contains("attached: session s-1, 0 route(s), heartbeat 1.5s")) << f.log.all();
  f.closeSession(**s);
}

TEST(Attach, RouteLimit) {
  std::vector<std::string> names;
  // One name more than the limit of 128. The client finds this out after connecting but before it
  // sends an attach, so the server receives a close as its first message.
  for (int i = 0; i < 129; ++i) names.push_back("r" + std::to_string(i));
  {
    Fixture f;
    auto s = f.attach(testConfig(routesNamed(names)), Fixture::attached());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "too many routes (129, max 128)");
    ASSERT_EQ(f.reports->size(), 1u);
    // The whole status is compared, so a refused attach may not leave a session name or a partial
    // route list behind.
    EXPECT_EQ(f.reports->back(),
              (tunnel::Status{false, "", {}, "too many routes (129, max 128)", {}}));
    ASSERT_TRUE(runUntil(f.io, [&] { return f.conn->closed(); }));
    ASSERT_TRUE(f.conn->closeReason);  // the close came where the attach would have been
    EXPECT_EQ(f.conn->closeReason->code, 1008);
    EXPECT_EQ(f.conn->closeReason->reason, "too many routes");
  }
  // Down to 128 names, exactly the limit, which must still attach.
  names.pop_back();
  Fixture f;
  auto s = f.attach(testConfig(routesNamed(names)), Fixture::attached());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(f.reports->back().Routes.size(), 128u);
  f.closeSession(**s);
}

// Every way the answer to the attach can go wrong.
TEST(Attach, FailureTable) {
  // One scripted answer and what must follow from it on both sides. The error is matched as a
  // prefix, so that a case such as "attach answer: " need not repeat the decoder's own wording. An
  // empty status means that nothing at all may be reported, which differs from a report with an
  // empty error.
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
    // The captured text lives in the lambda object and not in the coroutine's frame, so that
    // object has to outlive the coroutine. The last read is needed because Beast takes in a close
    // frame only while a read is running.
    return [text](std::shared_ptr<ServerConn> c) -> asio::awaitable<void> {
      co_await c->readText();
      co_await c->sendText(text);
      co_await c->readText();  // the client's close
    };
  };
  // Of the codes here, bad_token and cert_not_ready are fatal; "busy", an empty code and an
  // unexpected answer are ordinary failures. The close code tells the cases apart: 1008 returns
  // the server's refusal with its own code as the reason, 1002 marks an answer that is not allowed
  // at this point, and 1011 a read that failed.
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
         // The temporary string lives until the whole co_await expression is finished, so the
         // buffer stays valid throughout the write.
         co_await c->ws().async_write(asio::buffer(std::string("\0\0\0\1", 4)),
                                      asio::as_tuple(asio::use_awaitable));
         co_await c->readText();
       },
       "attach: unexpected binary answer", false, std::nullopt, 1002, "expected attach answer"},
      {"no answer",
       [](std::shared_ptr<ServerConn> c) -> asio::awaitable<void> {
         co_await c->readText();
         // Sends nothing and stays in this read until the client gives up and closes.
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
    // Fatality is asked of the error's identity and not of its text, so the wording can change
    // without changing how a caller reacts.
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
    // Binding to port 0 makes the system pick a free port. Closing the acceptor then leaves a port
    // number on which a connection is refused.
    asio::ip::tcp::acceptor a(f.io, {asio::ip::make_address("127.0.0.1"), 0});
    auto port = a.local_endpoint().port();
    a.close();
    f.deps.webSocketURL = [port](std::string_view) -> Result<std::string> {
      return "ws://127.0.0.1:" + std::to_string(port) + "/x";
    };
    // The optional tells an attempt that is still running from one that has finished with an
    // error; runUntil waits for the first, and the checks then look at the second.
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
    // The status carries the same text as the error but without the "dial bridge: " prefix, so
    // adding the prefix back must give the error exactly.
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
          // How the server's side of the handshake ends does not matter here: an exception is
          // swallowed, and the test judges the client's result alone.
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
      // The "[" opens an IPv6 literal that is never closed, so parsing fails on a URL that already
      // contains the credentials. The error quotes that URL, with *** where the password was.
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
  // The server script reads the attach and never answers, so the client has nothing to finish with
  // until this timer cancels the context.
  t.async_wait([c = cancel](boost::system::error_code) { c(); });
  auto s = f.attach(
      testConfig({}),
      [](std::shared_ptr<ServerConn> c) -> asio::awaitable<void> {
        co_await c->readText();
        co_await c->readText();
      },
      ctx);
  ASSERT_FALSE(s);
  // The error must be the context's own, so that a caller can tell a cancelled run from the
  // time-out a silent server causes.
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
    // The expected text holds visible characters instead: a backslash and "n" for the line feed,
    // and the four characters \x1b for ESC.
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
      // The drain ends the session from the server's side, which is why this case waits for done()
      // and makes no closeSession call.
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
  // A host name in place of an IP address, so that dialling has to go through the lookup.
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
  // Cancelling before the lookup has been asked would test an earlier stage, so the test waits for
  // the first question. If the attempt ended too soon, the message shows how.
  ASSERT_TRUE(runUntil(f.io, [&] { return lookup.asked() == 1; }))
      << (r ? (*r ? "attached" : r->error().message()) : "pending");
  // The time is taken from the cancel, so the wait for the lookup to start does not count against
  // the one second.
  auto began = std::chrono::steady_clock::now();
  cancel();
  ASSERT_TRUE(runUntil(f.io, [&] { return r.has_value(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  ASSERT_FALSE(*r);
  EXPECT_TRUE(r->error().is(Context::canceled())) << r->error().message();
}

TEST(RouteForSNI, Table) {
  // The base name itself gives "@", and exactly one valid label in front of it gives that label in
  // lower case; case and one trailing dot do not matter, so "WEB.Tunnel.TEST." gives "web". An
  // empty result means no route. That covers two labels ("a.web"), an empty label, a label
  // starting with a hyphen, and names that merely contain the base: "xtunnel.test" lacks the
  // separating dot, and "tunnel.test.evil.test" has the base at the wrong end.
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
