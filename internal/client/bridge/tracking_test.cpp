// What the bridge reports into the connection registry: each served connection's record from
// the open to its end, through a scripted tunnel server and a TLS visitor inside data frames.
#include <gtest/gtest.h>

#include "internal/client/bridge/session.h"
#include "internal/client/bridge/testing/fixture.h"
#include "tests/support/loopback.h"

namespace burrow::bridge {
namespace {

using namespace testing;

struct Tracked : Fixture {
  std::shared_ptr<tunnel::ConnectionRegistry> registry =
      std::make_shared<tunnel::ConnectionRegistry>();
  std::shared_ptr<tunnel::AttachedSession> s;
  std::unique_ptr<TargetServer> target;

  void start(const std::string& address) {
    deps.connections = registry;
    // Limits these tests do not look at, out of reach of a loaded machine.
    deps.limits.dial = deps.limits.attachIO = deps.limits.tlsHandshake = 24h;
    auto r = attach(testConfig({{"web", {address, ""}}}), Fixture::attached());
    ASSERT_TRUE(r) << r.error().message();
    s = *r;
  }
  void start(TargetServer::Handler handler) {
    target = std::make_unique<TargetServer>(io, std::move(handler));
    start(target->address());
  }
  std::unique_ptr<Visitor> visitor(std::uint32_t id, std::vector<std::string> alpn = {"http/1.1"}) {
    return std::make_unique<Visitor>(conn->open(id, "web.tunnel.test", "198.51.100.4:61000"),
                                     visitorTLS(tls.caPEM, alpn));
  }
  // The one finished record, once there is one.
  std::optional<tunnel::ConnectionRecord> finished() {
    std::optional<tunnel::ConnectionRecord> out;
    runUntil(io, [&] {
      auto snap = registry->Snapshot();
      if (!snap.Finished.empty()) out = snap.Finished.back();
      return out.has_value();
    });
    return out;
  }
  void spawn(std::function<asio::awaitable<void>()> fn) {
    asio::co_spawn(io, std::move(fn), asio::detached);
  }
};

// A server reset while copying: the record keeps the server's code, not the answer the client
// sends, and what went each way before it.
TEST(Tracking, ServerResetWhileCopying) {
  Tracked f;
  std::string targetGot;
  ASSERT_NO_FATAL_FAILURE(f.start([&](tcp::socket sock) -> asio::awaitable<void> {
    char buf[16];
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), use_tuple);
    targetGot.assign(buf, n);
    co_await asio::async_write(sock, asio::buffer(std::string("answer")), use_tuple);
    co_await readAll(sock);
  }));
  auto v = f.visitor(20);
  std::string got;
  f.spawn([&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await v->handshake("web.tunnel.test"));
    co_await v->write("hello");
    char buf[16];
    auto [ec, n] = co_await v->tls.async_read_some(asio::buffer(buf), use_tuple);
    got.assign(buf, n);
  });
  ASSERT_TRUE(runUntil(f.io, [&] { return got == "answer"; }));
  auto live = f.registry->Snapshot().Live;
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].State, tunnel::ConnState::open);
  EXPECT_EQ(live[0].ID, 20u);
  EXPECT_EQ(live[0].Visitor, "198.51.100.4:61000");
  EXPECT_EQ(live[0].Route, "web");
  EXPECT_EQ(live[0].SNI, "web.tunnel.test");
  EXPECT_EQ(live[0].ALPN, "http/1.1");
  EXPECT_TRUE(live[0].TLSVersion.starts_with("TLSv1.")) << live[0].TLSVersion;
  EXPECT_FALSE(live[0].Cipher.empty());
  EXPECT_EQ(live[0].BytesUp, 5u);
  EXPECT_EQ(live[0].BytesDown, 6u);

  f.conn->queueText(R"({"type":"reset","conn":20,"code":"visitor_gone"})");
  auto rec = f.finished();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Ended, "visitor_gone");
  EXPECT_TRUE(rec->ResetByServer);
  EXPECT_EQ(rec->State, tunnel::ConnState::closed);
  EXPECT_EQ(rec->BytesUp, 5u);
  EXPECT_EQ(rec->BytesDown, 6u);
  EXPECT_EQ(targetGot, "hello");
  EXPECT_EQ(f.registry->Snapshot().Routes.at("web"), (tunnel::RouteCounters{1, 5, 6, 1}));
  f.closeSession(*f.s);
}

// Connections that end before copying: by the reset the client sends, with what the handshake
// settled when there was one.
TEST(Tracking, ResetsBeforeCopying) {
  struct Case {
    const char* name;
    std::vector<std::string> alpn;
    bool targetDown;
    const char* ended;
    bool handshaken;
  };
  const Case cases[] = {
      {"target down", {"http/1.1"}, true, "upstream_connect_failed", true},
      {"visitor offers only h2", {"h2"}, false, "upstream_io_error", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tracked f;
    if (c.targetDown) {
      // Held bound for the process's life: no other program can take it and answer.
      ASSERT_NO_FATAL_FAILURE(f.start("127.0.0.1:" + std::to_string(testsupport::refusingPort())));
    } else {
      ASSERT_NO_FATAL_FAILURE(f.start([](tcp::socket) -> asio::awaitable<void> { co_return; }));
    }
    auto v = f.visitor(3, c.alpn);
    f.spawn([&]() -> asio::awaitable<void> { co_await v->handshake("web.tunnel.test"); });
    auto rec = f.finished();
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Ended, c.ended);
    EXPECT_FALSE(rec->ResetByServer);
    EXPECT_EQ(rec->BytesUp, 0u);
    EXPECT_EQ(rec->BytesDown, 0u);
    EXPECT_EQ(!rec->TLSVersion.empty(), c.handshaken) << rec->TLSVersion;
    EXPECT_EQ(rec->ALPN, c.handshaken ? "http/1.1" : "");
    EXPECT_EQ(f.registry->Snapshot().Routes.at("web").Errors, 1u);
    f.closeSession(*f.s);
  }
}

// Closing the session leaves no live record behind.
TEST(Tracking, ClosingTheSessionFinishesEveryRecord) {
  Tracked f;
  ASSERT_NO_FATAL_FAILURE(
      f.start([](tcp::socket sock) -> asio::awaitable<void> { co_await readAll(sock); }));
  std::vector<std::unique_ptr<Visitor>> vs;
  int handshaken = 0;
  for (std::uint32_t id : {1u, 2u, 3u}) {
    vs.push_back(f.visitor(id));
    f.spawn([&, v = vs.back().get()]() -> asio::awaitable<void> {
      if (!co_await v->handshake("web.tunnel.test")) ++handshaken;
    });
  }
  ASSERT_TRUE(runUntil(f.io, [&] { return f.target && f.target->accepted == 3; }));
  EXPECT_EQ(f.registry->Snapshot().Live.size(), 3u);
  f.closeSession(*f.s);
  ASSERT_TRUE(runUntil(f.io, [&] { return f.registry->Snapshot().Live.empty(); }));
  auto snap = f.registry->Snapshot();
  ASSERT_EQ(snap.Finished.size(), 3u);
  for (const auto& r : snap.Finished) EXPECT_TRUE(r.reset()) << r.Ended;
  EXPECT_EQ(handshaken, 3);
}

}  // namespace
}  // namespace burrow::bridge
