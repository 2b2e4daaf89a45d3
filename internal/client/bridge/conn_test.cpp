// Bridged connections end to end through a scripted tunnel server: a visitor speaks TLS inside
// data frames, the session terminates it and relays to a local target.
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/read.hpp>

#include "internal/client/bridge/session.h"
#include "internal/client/bridge/testing/fixture.h"
#include "internal/client/check/check_testsupport.h"
#include "internal/client/common/testing/lookup.h"
#include "internal/client/proxyprotocol/proxyprotocol.h"

namespace burrow::bridge {
namespace {

using namespace testing;

struct Serving : Fixture {
  std::shared_ptr<tunnel::AttachedSession> s;
  std::unique_ptr<TargetServer> target;

  void start(TargetServer::Handler handler, std::string proxy = "") {
    target = std::make_unique<TargetServer>(io, std::move(handler));
    startWithTarget(target->address(), proxy);
  }
  void startWithTarget(const std::string& address, std::string proxy = "") {
    std::map<std::string, config::Route> routes{{"web", {address, proxy}}, {"@", {address, proxy}}};
    auto r = attach(testConfig(routes), Fixture::attached());
    ASSERT_TRUE(r) << r.error().message();
    s = *r;
  }
  session& sess() { return static_cast<session&>(*s); }
  std::unique_ptr<Visitor> visitor(std::uint32_t id, const std::string& sni = "web.tunnel.test",
                                   std::vector<std::string> alpn = {"http/1.1"}) {
    return std::make_unique<Visitor>(conn->open(id, sni), visitorTLS(tls.caPEM, alpn));
  }
  bool waitReset(std::uint32_t id, std::string_view code,
                 std::chrono::milliseconds t = testsupport::patience) {
    return runUntil(
        io, [&] { return conn->find("reset", id, code).has_value(); }, t);
  }
  void run(std::function<asio::awaitable<void>()> fn, bool* finished) {
    asio::co_spawn(
        io,
        [fn, finished]() -> asio::awaitable<void> {
          co_await fn();
          *finished = true;
        },
        asio::detached);
  }
};

// The visitor sends a request and half-closes; the target answers and closes. Both sides see a
// clean end: the target an EOF, the visitor a close_notify, and no reset is sent.
TEST(Serving, RequestAnswerWithHalfClose) {
  Serving f;
  std::string targetGot;
  f.start([&](tcp::socket sock) -> asio::awaitable<void> {
    auto [ec, data] = co_await readAll(sock);
    targetGot = data;
    co_await asio::async_write(sock, asio::buffer("got:" + data), use_tuple);
    sock.shutdown(tcp::socket::shutdown_send);
    co_await readAll(sock);
  });
  auto v = f.visitor(1);
  bool finished = false;
  boost::system::error_code readEc;
  std::string answer;
  f.run(
      [&]() -> asio::awaitable<void> {
        EXPECT_FALSE(co_await v->handshake("web.tunnel.test"));
        EXPECT_EQ(std::string_view(SSL_get_version(v->tls.native_handle())).substr(0, 4), "TLSv");
        co_await v->write("hello");
        co_await v->closeNotify();
        f.conn->sendEnd(1);
        std::tie(readEc, answer) = co_await v->readAll();
      },
      &finished);
  ASSERT_TRUE(runUntil(f.io, [&] { return finished; }));
  EXPECT_EQ(targetGot, "hello");
  EXPECT_EQ(answer, "got:hello");
  EXPECT_EQ(readEc, asio::error::eof) << readEc.message();  // close_notify arrived
  ASSERT_TRUE(runUntil(f.io, [&] { return f.sess().liveConns() == 0; }));
  f.roundTrip(1);
  EXPECT_EQ(f.conn->countType("reset"), 0u);
  EXPECT_TRUE(f.conn->find("end", 1u));
  unsigned int alpnLen = 0;
  const unsigned char* alpn = nullptr;
  SSL_get0_alpn_selected(v->tls.native_handle(), &alpn, &alpnLen);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(alpn), alpnLen), "http/1.1");
  f.closeSession(*f.s);
}

// Request and answer in turns on one connection: the target answers each request only once it
// has read it, so between answers its socket is empty and the copy towards the visitor waits for
// it. Every answer arrives, in order, and the last, written together with the target's end,
// arrives before the end.
TEST(Serving, AnswersInTurnsAfterTheTargetFellQuiet) {
  // "req00042": eight bytes each.
  auto numbered = [](std::string prefix, int i) {
    return prefix + std::to_string(100000 + i).substr(1);
  };
  Serving f;
  constexpr int kTurns = 200;
  f.start([&](tcp::socket sock) -> asio::awaitable<void> {
    std::array<char, 64> req{};
    for (int i = 0; i < kTurns; ++i) {
      auto [ec, n] = co_await asio::async_read(sock, asio::buffer(req.data(), 8), use_tuple);
      if (ec) co_return;
      co_await asio::async_write(sock, asio::buffer("re:" + std::string(req.data(), n)), use_tuple);
    }
    co_await asio::async_write(sock, asio::buffer(std::string("last")), use_tuple);
    sock.shutdown(tcp::socket::shutdown_send);
    co_await readAll(sock);
  });
  auto v = f.visitor(1);
  bool finished = false;
  std::vector<std::string> answers;
  std::string rest;
  boost::system::error_code restEc;
  f.run(
      [&]() -> asio::awaitable<void> {
        EXPECT_FALSE(co_await v->handshake("web.tunnel.test"));
        for (int i = 0; i < kTurns; ++i) {
          co_await v->write(numbered("req", i));
          std::string answer(11, '\0');
          auto [ec, n] = co_await asio::async_read(v->tls, asio::buffer(answer), use_tuple);
          if (ec) co_return;
          answers.push_back(answer);
        }
        std::tie(restEc, rest) = co_await v->readAll();
      },
      &finished);
  ASSERT_TRUE(runUntil(f.io, [&] { return finished; }));
  ASSERT_EQ(answers.size(), std::size_t(kTurns));
  for (int i = 0; i < kTurns; ++i) EXPECT_EQ(answers[i], "re:" + numbered("req", i));
  EXPECT_EQ(rest, "last");
  EXPECT_EQ(restEc, asio::error::eof) << restEc.message();
  EXPECT_TRUE(runUntil(f.io, [&] { return f.conn->find("end", 1u).has_value(); }));
  EXPECT_EQ(f.conn->countType("reset"), 0u);
  f.closeSession(*f.s);
}

// On a full table, a connection whose two directions have both ended holds no slot: once the
// visitor has the answer and its end, and the target its EOF, the next open is accepted and the
// one after it is refused.
TEST(Serving, FinishedConnectionLeavesAFullTable) {
  Serving f;
  bool targetDone = false;
  f.start([&](tcp::socket sock) -> asio::awaitable<void> {
    auto [ec, data] = co_await readAll(sock);
    co_await asio::async_write(sock, asio::buffer("got:" + data), use_tuple);
    sock.shutdown(tcp::socket::shutdown_send);
    targetDone = true;
  });
  // The other slots: visitors that never finish their handshake.
  for (std::uint32_t id = 100; id < 100 + maxConnsPerBridge - 1; ++id)
    f.conn->open(id, "web.tunnel.test");
  auto v = f.visitor(1);
  f.roundTrip(1);
  ASSERT_EQ(f.sess().liveConns(), maxConnsPerBridge);
  bool finished = false;
  std::string answer;
  f.run(
      [&]() -> asio::awaitable<void> {
        EXPECT_FALSE(co_await v->handshake("web.tunnel.test"));
        co_await v->write("hello");
        co_await v->closeNotify();
        f.conn->sendEnd(1);
        answer = std::get<1>(co_await v->readAll());
      },
      &finished);
  // The cause: both directions are over (the visitor read to the client's close_notify, the
  // target wrote its answer after reading to the end) and the client's end has arrived.
  ASSERT_TRUE(runUntil(f.io, [&] { return finished && targetDone && f.conn->find("end", 1u); }));
  EXPECT_EQ(answer, "got:hello");
  f.conn->open(1000, "web.tunnel.test");
  f.conn->open(1001, "web.tunnel.test");
  ASSERT_TRUE(f.waitReset(1001, "too_many_connections"));
  f.roundTrip(2);
  EXPECT_FALSE(f.conn->find("reset", 1000u)) << "the finished connection kept its slot";
  EXPECT_FALSE(f.conn->find("reset", 1u)) << "a clean end was reset";
  f.closeSession(*f.s);
}

// The target finishes first; the visitor keeps sending afterwards and nothing of it is lost.
TEST(Serving, TargetEndsFirstVisitorGoesOn) {
  Serving f;
  std::string targetGot;
  bool targetDone = false;
  f.start([&](tcp::socket sock) -> asio::awaitable<void> {
    std::string first(5, '\0');
    co_await asio::async_read(sock, asio::buffer(first), use_tuple);
    co_await asio::async_write(sock, asio::buffer(std::string("response")), use_tuple);
    sock.shutdown(tcp::socket::shutdown_send);
    auto [ec, rest] = co_await readAll(sock);
    targetGot = first + rest;
    targetDone = true;
  });
  auto v = f.visitor(2);
  bool finished = false;
  std::string answer;
  boost::system::error_code readEc;
  f.run(
      [&]() -> asio::awaitable<void> {
        EXPECT_FALSE(co_await v->handshake("web.tunnel.test"));
        co_await v->write("first");
        std::tie(readEc, answer) = co_await v->readAll();
        for (int i = 0; i < 3; ++i) co_await v->write(" second" + std::to_string(i));
        co_await v->closeNotify();
        f.conn->sendEnd(2);
      },
      &finished);
  ASSERT_TRUE(runUntil(f.io, [&] { return finished && targetDone; }));
  EXPECT_EQ(answer, "response");
  EXPECT_EQ(readEc, asio::error::eof);
  EXPECT_EQ(targetGot, "first second0 second1 second2");
  ASSERT_TRUE(runUntil(f.io, [&] { return f.sess().liveConns() == 0; }));
  f.roundTrip(2);
  EXPECT_EQ(f.conn->countType("reset"), 0u);
  f.closeSession(*f.s);
}

// Frames queued before the server's end all reach the target, empty frames change nothing, and
// an end without close_notify is a clean end too.
TEST(Serving, DataBeforeEndIsNeverLost) {
  Serving f;
  std::string targetGot;
  boost::system::error_code targetEc;
  bool targetDone = false;
  f.start([&](tcp::socket sock) -> asio::awaitable<void> {
    std::tie(targetEc, targetGot) = co_await readAll(sock);
    targetDone = true;
  });
  auto v = f.visitor(0);  // 0 is an ordinary id
  bool finished = false;
  std::string big(200000, 'z');
  f.run(
      [&]() -> asio::awaitable<void> {
        EXPECT_FALSE(co_await v->handshake("tunnel.test"));
        co_await v->write("abc");
        f.conn->queueBinary(std::string(4, '\0'));  // empty payload for id 0
        co_await v->write(big);
        f.conn->sendEnd(0);
      },
      &finished);
  ASSERT_TRUE(runUntil(f.io, [&] { return finished && targetDone; }));
  EXPECT_EQ(targetEc, asio::error::eof);
  EXPECT_EQ(targetGot, "abc" + big);
  f.closeSession(*f.s);
}

TEST(Serving, RefusingTarget) {
  Serving f;
  tcp::acceptor a(f.io, {asio::ip::make_address("127.0.0.1"), 0});
  std::string addr = "127.0.0.1:" + std::to_string(a.local_endpoint().port());
  a.close();
  f.startWithTarget(addr);
  auto v = f.visitor(3);
  bool finished = false;
  f.run([&]() -> asio::awaitable<void> { co_await v->handshake("web.tunnel.test"); }, &finished);
  ASSERT_TRUE(f.waitReset(3, "upstream_connect_failed"));
  EXPECT_TRUE(f.log.contains("connect " + addr + ": dial tcp " + addr + ": connection refused"))
      << f.log.all();
  f.roundTrip(3);
  EXPECT_EQ(f.conn->countType("reset"), 1u);
  f.closeSession(*f.s);
}

TEST(Serving, VisitorOfferingOnlyH2) {
  Serving f;
  f.start([](tcp::socket) -> asio::awaitable<void> { co_return; });
  auto v = f.visitor(4, "web.tunnel.test", {"h2"});
  bool finished = false;
  boost::system::error_code hec;
  f.run([&]() -> asio::awaitable<void> { hec = co_await v->handshake("web.tunnel.test"); },
        &finished);
  ASSERT_TRUE(f.waitReset(4, "upstream_io_error"));
  EXPECT_TRUE(f.log.contains("tls handshake for web.tunnel.test: ")) << f.log.all();
  EXPECT_EQ(f.target->accepted, 0u);
  f.closeSession(*f.s);
}

TEST(Serving, ProxyHeaderComesFirst) {
  for (std::string version : {"v1", "v2"}) {
    SCOPED_TRACE(version);
    Serving f;
    std::string targetGot;
    bool targetDone = false;
    f.start(
        [&](tcp::socket sock) -> asio::awaitable<void> {
          auto [ec, data] = co_await readAll(sock);
          targetGot = data;
          targetDone = true;
        },
        version);
    std::unique_ptr<Visitor> v = std::make_unique<Visitor>(
        f.conn->open(5, "web.tunnel.test", "[2001:db8::7]:5555"), visitorTLS(f.tls.caPEM));
    bool finished = false;
    f.run(
        [&]() -> asio::awaitable<void> {
          EXPECT_FALSE(co_await v->handshake("web.tunnel.test"));
          co_await v->write("payload");
          f.conn->sendEnd(5);
        },
        &finished);
    ASSERT_TRUE(runUntil(f.io, [&] { return finished && targetDone; }));
    std::string header = version == "v1"
                             ? proxyprotocol::proxyV1("[2001:db8::7]:5555")
                             : proxyprotocol::proxyV2("[2001:db8::7]:5555", "web.tunnel.test");
    EXPECT_EQ(targetGot, header + "payload");
    f.closeSession(*f.s);
  }
}

// Waiting periods count time without traffic: a slow download that never pauses for the limit
// completes, a silent connection is reset, and so is one that ended one way and then went quiet.
TEST(Serving, IdleLimitCountsTimeWithoutTraffic) {
  Serving f;
  // Ten pauses of the slow target fit into the limit, so that a loaded machine stretching one
  // does not reach it; the whole download still lasts longer than the limit.
  f.deps.limits.idleConn = 1s;
  int mode = 0;  // which target behaviour the next connection gets
  f.start([&](tcp::socket sock) -> asio::awaitable<void> {
    if (mode == 0) {
      asio::steady_timer t(sock.get_executor());
      for (int i = 0; i < 15; ++i) {  // at least 1.5 s in all, 100 ms apart
        t.expires_after(100ms);
        co_await t.async_wait(use_tuple);
        co_await asio::async_write(sock, asio::buffer(std::string(1, char('a' + i))), use_tuple);
      }
      sock.shutdown(tcp::socket::shutdown_send);
    }
    co_await readAll(sock);  // otherwise: hold the connection, say nothing
    asio::steady_timer hold(sock.get_executor(), 30s);
    co_await hold.async_wait(use_tuple);
  });
  auto slow = f.visitor(10);
  std::string got;
  bool finished = false;
  f.run(
      [&]() -> asio::awaitable<void> {
        EXPECT_FALSE(co_await slow->handshake("web.tunnel.test"));
        auto [ec, data] = co_await slow->readAll();
        got = data;
      },
      &finished);
  ASSERT_TRUE(runUntil(f.io, [&] { return finished; }));
  EXPECT_EQ(got, "abcdefghijklmno");
  EXPECT_FALSE(f.conn->find("reset", 10u));

  mode = 1;
  auto quiet = f.visitor(11);
  auto halfClosed = f.visitor(12);
  bool started = false;
  // Taken before any traffic of the two: neither can be reset before the limit has passed.
  auto t0 = std::chrono::steady_clock::now();
  f.run(
      [&]() -> asio::awaitable<void> {
        EXPECT_FALSE(co_await quiet->handshake("web.tunnel.test"));
        EXPECT_FALSE(co_await halfClosed->handshake("web.tunnel.test"));
        co_await halfClosed->write("bye");
        f.conn->sendEnd(12);
      },
      &started);
  ASSERT_TRUE(f.waitReset(11, "idle_timeout", 30s));
  ASSERT_TRUE(f.waitReset(12, "idle_timeout", 30s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);
  f.closeSession(*f.s);
}

TEST(Serving, ServerResetWhileCopying) {
  Serving f;
  boost::system::error_code targetEc;
  bool targetDone = false;
  std::string targetGot;
  f.start([&](tcp::socket sock) -> asio::awaitable<void> {
    std::tie(targetEc, targetGot) = co_await readAll(sock);
    targetDone = true;
  });
  auto v = f.visitor(20);
  bool finished = false;
  f.run(
      [&]() -> asio::awaitable<void> {
        EXPECT_FALSE(co_await v->handshake("web.tunnel.test"));
        co_await v->write("x");
      },
      &finished);
  ASSERT_TRUE(runUntil(f.io, [&] { return finished; }));
  ASSERT_TRUE(runUntil(f.io, [&] { return f.target->accepted == 1; }));
  f.conn->sendReset(20);
  ASSERT_TRUE(f.waitReset(20, "io_error"));
  ASSERT_TRUE(runUntil(f.io, [&] { return targetDone; }));  // the target connection was closed
  EXPECT_EQ(f.sess().liveConns(), 0u);
  f.closeSession(*f.s);
}

TEST(Serving, ClosingTheSessionClosesEveryConnection) {
  Serving f;
  int closedTargets = 0;
  f.start([&](tcp::socket sock) -> asio::awaitable<void> {
    co_await readAll(sock);
    ++closedTargets;
  });
  std::vector<std::unique_ptr<Visitor>> vs;
  int ready = 0;
  for (std::uint32_t id = 30; id < 33; ++id) {
    vs.push_back(f.visitor(id));
    Visitor* v = vs.back().get();
    asio::co_spawn(
        f.io,
        [&, v]() -> asio::awaitable<void> {
          EXPECT_FALSE(co_await v->handshake("web.tunnel.test"));
          ++ready;
        },
        asio::detached);
  }
  ASSERT_TRUE(runUntil(f.io, [&] { return ready == 3 && f.target->accepted == 3; }));
  f.closeSession(*f.s, "config changed");
  ASSERT_TRUE(runUntil(f.io, [&] { return closedTargets == 3; }));
  EXPECT_EQ(f.sess().liveConns(), 0u);
}

// A second "open" with the id of a live connection replaces its table entry; the earlier
// connection goes on being served, and closing the session still ends it (and its target).
TEST(Serving, ClosingTheSessionClosesAConnectionWhoseIdWasTaken) {
  Serving f;
  int closedTargets = 0;
  f.start([&](tcp::socket sock) -> asio::awaitable<void> {
    co_await readAll(sock);
    ++closedTargets;
  });
  auto first = f.visitor(40);
  bool ready = false;
  asio::co_spawn(
      f.io,
      [&]() -> asio::awaitable<void> {
        EXPECT_FALSE(co_await first->handshake("web.tunnel.test"));
        ready = true;
      },
      asio::detached);
  ASSERT_TRUE(runUntil(f.io, [&] { return ready && f.target->accepted == 1; }));
  auto second = f.visitor(40);  // never speaks: its handshake is pending at the close
  f.roundTrip(7);
  EXPECT_EQ(f.sess().liveConns(), 1u);
  f.closeSession(*f.s, "config changed");
  ASSERT_TRUE(runUntil(f.io, [&] { return closedTargets == 1; }));
  EXPECT_EQ(f.sess().liveConns(), 0u);
}

// A target that stops reading: its connection's frames pile up and only that connection is
// reset; another connection on the same bridge goes on working.
TEST(Serving, StalledTargetResetsOnlyItsConnection) {
  Serving f;
  bool holdRelease = false;
  int n = 0;
  f.start([&](tcp::socket sock) -> asio::awaitable<void> {
    if (n++ == 0) {
      asio::steady_timer t(sock.get_executor());
      while (!holdRelease) {  // never reads
        t.expires_after(10ms);
        co_await t.async_wait(use_tuple);
      }
      co_return;
    }
    auto [ec, data] = co_await readAll(sock);
    co_await asio::async_write(sock, asio::buffer(data), use_tuple);
  });
  auto stalled = f.visitor(40);
  bool sent = false;
  f.run(
      [&]() -> asio::awaitable<void> {
        EXPECT_FALSE(co_await stalled->handshake("web.tunnel.test"));
        // Written as fast as the bridge takes it, not faster, until the reset comes.
        std::string chunk(64 * 1024, 'u');
        asio::steady_timer pace(f.io);
        for (int i = 0; i < 1024 && !f.conn->find("reset", 40u); ++i) {
          while (f.conn->pendingOut() > 16) {
            pace.expires_after(1ms);
            co_await pace.async_wait(use_tuple);
          }
          co_await stalled->write(chunk);
        }
      },
      &sent);
  // Megabytes pass before the target's socket and the incoming queue are full: an instrumented
  // build on a busy machine takes a while over them.
  ASSERT_TRUE(f.waitReset(40, "upstream_io_error", 4 * testsupport::patience));
  auto other = f.visitor(41);
  bool finished = false;
  std::string got;
  f.run(
      [&]() -> asio::awaitable<void> {
        EXPECT_FALSE(co_await other->handshake("web.tunnel.test"));
        co_await other->write("still here");
        f.conn->sendEnd(41);
        got = (co_await other->readAll()).second;
      },
      &finished);
  ASSERT_TRUE(runUntil(f.io, [&] { return finished; }));
  EXPECT_EQ(got, "still here");
  EXPECT_FALSE(f.s->done().done());
  holdRelease = true;
  f.closeSession(*f.s);
}

// Many connections one after another leave nothing behind in the session.
TEST(Serving, ManySequentialConnections) {
  Serving f;
  f.start([&](tcp::socket sock) -> asio::awaitable<void> {
    auto [ec, data] = co_await readAll(sock);
    co_await asio::async_write(sock, asio::buffer(data), use_tuple);
  });
  for (std::uint32_t id = 100; id < 140; ++id) {
    auto v = f.visitor(id);
    bool finished = false;
    std::string got;
    f.run(
        [&]() -> asio::awaitable<void> {
          EXPECT_FALSE(co_await v->handshake("web.tunnel.test"));
          co_await v->write("n" + std::to_string(id));
          f.conn->sendEnd(id);
          got = (co_await v->readAll()).second;
        },
        &finished);
    ASSERT_TRUE(runUntil(f.io, [&] { return finished; }));
    EXPECT_EQ(got, "n" + std::to_string(id));
  }
  ASSERT_TRUE(runUntil(f.io, [&] { return f.sess().liveConns() == 0; }));
  f.roundTrip(9);
  EXPECT_EQ(f.conn->countType("reset"), 0u);
  f.closeSession(*f.s);
}

// Opens n visitors on ids from first and completes their TLS handshakes.
void handshakeAll(Serving& f, std::uint32_t first, int n, std::vector<std::unique_ptr<Visitor>>& vs,
                  int& shook) {
  for (std::uint32_t id = first; id < first + n; ++id) {
    vs.push_back(f.visitor(id));
    Visitor* v = vs.back().get();
    asio::co_spawn(
        f.io,
        [&shook, v]() -> asio::awaitable<void> {
          EXPECT_FALSE(co_await v->handshake("web.tunnel.test"));
          ++shook;
        },
        asio::detached);
  }
}

// Resets while the target dial hangs (a listener whose queue is full) end each connection at
// once: its slot frees, and no connection object survives, for a live one would keep its
// session alive after the close.
TEST(Serving, ResetsDuringAStalledDialLeaveNothingBehind) {
  check::testing::Blackhole hole;
  ASSERT_TRUE(hole.full()) << "the listener's queue could not be filled";
  // The name leads to the full listener; counting the lookups shows each dial under way.
  burrow::testing::TestLookup lookup;
  lookup.answers["stalled.test"] = {
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), hole.port())};
  Serving f;
  f.deps.lookup = lookup.func();
  f.startWithTarget("stalled.test:" + std::to_string(hole.port()));
  constexpr int n = 16;
  std::vector<std::unique_ptr<Visitor>> vs;
  int shook = 0;
  handshakeAll(f, 200, n, vs, shook);
  ASSERT_TRUE(runUntil(f.io, [&] { return shook == n && lookup.asked() == n; }));
  f.roundTrip(1);
  EXPECT_EQ(f.sess().liveConns(), std::size_t(n));
  for (std::uint32_t id = 200; id < 200 + n; ++id) f.conn->sendReset(id);
  // Torn down while dialling, well before the 10 s dial limit.
  ASSERT_TRUE(runUntil(f.io, [&] {
    for (std::uint32_t id = 200; id < 200 + n; ++id)
      if (!f.conn->find("reset", id, "io_error")) return false;
    return true;
  }));
  EXPECT_EQ(f.sess().liveConns(), 0u);
  EXPECT_FALSE(f.log.contains("connect stalled.test")) << f.log.all();
  std::weak_ptr<tunnel::AttachedSession> gone = f.s;
  f.closeSession(*f.s);
  f.s.reset();
  EXPECT_TRUE(runUntil(f.io, [&] { return gone.expired(); }));
}

// Closing the session while target lookups never return: serving ends at once, so that a stop
// is not held by a stalled name server.
TEST(Serving, CloseDuringAStalledTargetLookup) {
  burrow::testing::TestLookup lookup;  // every name stalls
  Serving f;
  f.deps.lookup = lookup.func();
  f.startWithTarget("target.test:80");
  constexpr int n = 4;
  std::vector<std::unique_ptr<Visitor>> vs;
  int shook = 0;
  handshakeAll(f, 300, n, vs, shook);
  ASSERT_TRUE(runUntil(f.io, [&] { return shook == n && lookup.asked() == n; }));
  std::weak_ptr<tunnel::AttachedSession> gone = f.s;
  auto began = std::chrono::steady_clock::now();
  f.closeSession(*f.s);
  f.s.reset();
  EXPECT_TRUE(runUntil(f.io, [&] { return gone.expired(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
}

// A logger that throws when a line contains the given text (the throw that tests inject).
LoggerPtr throwingLogger(LogLines lines, std::string on) {
  return std::make_shared<Logger>([lines, on](std::string_view entry) {
    std::string s(entry.substr(20));
    if (!s.empty() && s.back() == '\n') s.pop_back();
    lines.add(s);
    if (s.find(on) != std::string::npos) throw std::runtime_error("injected");
  });
}

// Serving that dies by an exception still frees its slot and tears its connection down, and the
// failure is logged; the session goes on.
TEST(Serving, ThrowInServingFreesTheSlot) {
  Serving f;
  f.deps.log = throwingLogger(f.log, "connect 127.0.0.1");
  tcp::acceptor a(f.io, {asio::ip::make_address("127.0.0.1"), 0});
  std::string addr = "127.0.0.1:" + std::to_string(a.local_endpoint().port());
  a.close();
  f.startWithTarget(addr);
  std::vector<std::unique_ptr<Visitor>> vs;
  int shook = 0;
  handshakeAll(f, 7, 1, vs, shook);
  ASSERT_TRUE(runUntil(f.io, [&] { return f.log.contains("bridged connection 7 failed: "); }))
      << f.log.all();
  EXPECT_TRUE(f.log.contains("bridged connection 7 failed: injected")) << f.log.all();
  ASSERT_TRUE(runUntil(f.io, [&] { return f.sess().liveConns() == 0; }));
  f.roundTrip(2);
  EXPECT_FALSE(f.s->done().done());
  f.closeSession(*f.s);
}

}  // namespace
}  // namespace burrow::bridge
