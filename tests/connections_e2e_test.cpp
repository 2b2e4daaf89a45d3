// The service's connection records against the local tunnel server: curl visitors through real
// TLS, a target that answers and one that is down, and the history after the run has ended.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tests/e2e_support.h"

namespace burrow::e2e {
namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// What one connection to the recording target carried, counted by the target itself.
struct Carried {
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
};
using CarriedLog = testsupport::Watched<std::vector<Carried>>;

// Answers one HTTP request with a body of `body` bytes, then reads until the visitor's end;
// records how many bytes went each way.
Target::Handler recordingHTTP(std::shared_ptr<CarriedLog> log, std::size_t body) {
  return [log, body](tcp::socket sock) -> asio::awaitable<void> {
    Carried c;
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), use_tuple);
      in.append(buf, n);
      if (ec) break;
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body) +
                               "\r\nConnection: close\r\n\r\n" + std::string(body, 'x');
    auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(answer), use_tuple);
    c.sent = wn;
    boost::system::error_code ignore;
    sock.shutdown(tcp::socket::shutdown_send, ignore);
    auto [rec, rest] = co_await testsupport::readAll(sock);
    c.received = in.size() + rest.size();
    log->update([&](std::vector<Carried>& v) { v.push_back(c); });
  };
}

// The finished records of route, once there are n of them.
std::vector<tunnel::ConnectionRecord> finishedOf(Running& run, const std::string& route,
                                                 std::size_t n) {
  std::vector<tunnel::ConnectionRecord> out;
  testsupport::waitUntil([&] {
    out.clear();
    for (auto& r : run.service().Connections().Finished)
      if (r.Route == route) out.push_back(r);
    return out.size() >= n;
  });
  return out;
}

TEST(ConnectionsEndToEnd, RecordsWhatVisitorsCarried) {
  auto srv = startServer();
  ASSERT_TRUE(srv);
  auto carried = std::make_shared<CarriedLog>();
  Target web(recordingHTTP(carried, 70'000));
  Target echoTarget(echo());
  const std::uint16_t refused = testsupport::refusingPort();
  Running run(*srv, {{"web", {web.address(), ""}},
                     {"echo", {echoTarget.address(), ""}},
                     {"down", {"127.0.0.1:" + std::to_string(refused), ""}}});
  ASSERT_TRUE(run.waitConnected()) << run.log.all();
  const Time before = run.core().clock().now();

  struct Case {
    const char* name;
    const char* curlArgs;
    const char* tlsVersion;
  };
  const Case cases[] = {
      {"newest TLS", "--http1.1", "TLSv1.3"},
      {"TLS 1.2", "--http1.1 --tlsv1.2 --tls-max 1.2", "TLSv1.2"},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = curl(run.host("web"), srv->publicPort(), srv->caPath(), c.curlArgs);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.out, std::string(70'000, 'x'));
    ++n;
    ASSERT_TRUE(carried->waitFor([&](const auto& v) { return v.size() >= n; }));
    const Carried target = carried->get()[n - 1];
    auto rows = finishedOf(run, "web", n);
    ASSERT_EQ(rows.size(), n) << run.log.all();
    const tunnel::ConnectionRecord& rec = rows.back();
    EXPECT_EQ(rec.SNI, run.host("web"));
    EXPECT_EQ(rec.ALPN, "http/1.1");
    EXPECT_EQ(rec.TLSVersion, c.tlsVersion);
    EXPECT_FALSE(rec.Cipher.empty());
    EXPECT_TRUE(rec.Visitor.starts_with("127.0.0.1:")) << rec.Visitor;
    EXPECT_EQ(rec.BytesUp, target.received);
    EXPECT_EQ(rec.BytesDown, target.sent);
    EXPECT_GT(target.received, 0u);
    // curl may close its socket with our close_notify unread, which the server reports as the
    // visitor's reset; the client itself resets nothing.
    EXPECT_TRUE(rec.Ended == "end" || rec.ResetByServer) << rec.Ended;
    EXPECT_EQ(rec.State, tunnel::ConnState::closed);
    EXPECT_GE(rec.Started, before);
    EXPECT_GE(rec.Finished, rec.Started);
  }

  // A visitor that half-closes and reads to the end: a clean end both ways.
  constexpr std::uint64_t echoed = 300'000;
  auto v = echoVisitor(srv->publicPort(), run.host("echo"), readFile(srv->caPath()), echoed);
  EXPECT_FALSE(v.ec) << v.ec.message();
  EXPECT_EQ(v.received, echoed);
  auto echoRows = finishedOf(run, "echo", 1);
  ASSERT_EQ(echoRows.size(), 1u) << run.log.all();
  EXPECT_EQ(echoRows[0].Ended, "end");
  EXPECT_FALSE(echoRows[0].ResetByServer);
  EXPECT_EQ(echoRows[0].BytesUp, echoed);
  EXPECT_EQ(echoRows[0].BytesDown, echoed);

  // A target that is down: the visitor is reset after the handshake.
  auto r = curl(run.host("down"), srv->publicPort(), srv->caPath());
  EXPECT_NE(r.exitCode, 0) << r.out;
  auto down = finishedOf(run, "down", 1);
  ASSERT_EQ(down.size(), 1u) << run.log.all();
  EXPECT_EQ(down[0].Ended, "upstream_connect_failed");
  EXPECT_EQ(down[0].BytesUp, 0u);
  EXPECT_EQ(down[0].TLSVersion, "TLSv1.3");

  auto snap = run.service().Connections();
  EXPECT_TRUE(snap.Live.empty());
  const auto all = carried->get();
  EXPECT_EQ(snap.Routes["web"].Connections, 2u);
  EXPECT_EQ(snap.Routes["web"].BytesUp, all[0].received + all[1].received);
  EXPECT_EQ(snap.Routes["web"].BytesDown, all[0].sent + all[1].sent);
  std::uint64_t webResets = 0;
  for (const auto& f : snap.Finished) webResets += f.Route == "web" && f.reset();
  EXPECT_EQ(snap.Routes["web"].Errors, webResets);
  EXPECT_EQ(snap.Routes["echo"], (tunnel::RouteCounters{1, echoed, echoed, 0}));
  EXPECT_EQ(snap.Routes["down"], (tunnel::RouteCounters{1, 0, 0, 1}));

  // The history belongs to the service, not to the run or its session.
  run.stop();
  const auto after = run.service().Connections();
  EXPECT_EQ(after.Finished, snap.Finished);
  EXPECT_EQ(after.Routes, snap.Routes);
}

// A download in progress shows as a live row whose counters grow before it ends.
TEST(ConnectionsEndToEnd, LiveRowWhileTheTargetHoldsTheConnection) {
  auto srv = startServer();
  ASSERT_TRUE(srv);
  auto release = std::make_shared<testsupport::Watched<bool>>(false);
  // More body announced than sent, so that the visitor waits for the rest.
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'y');
  Target hold([release, answer](tcp::socket sock) -> asio::awaitable<void> {
    char buf[1024];
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), use_tuple);
    if (ec) co_return;
    co_await asio::async_write(sock, asio::buffer(answer), use_tuple);
    // Held open until the test has seen the live row; the wait ends by the test, not by time.
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex);
    while (!release->get()) {
      t.expires_after(10ms);
      co_await t.async_wait(use_tuple);
    }
  });
  Running run(*srv, {{"hold", {hold.address(), ""}}});
  ASSERT_TRUE(run.waitConnected()) << run.log.all();
  std::thread visitor([&] {
    curl(run.host("hold"), srv->publicPort(), srv->caPath(),
         "--http1.1 --max-time 60 -o /dev/null");
  });
  tunnel::ConnectionRecord live;
  const bool seen = testsupport::waitUntil([&] {
    auto snap = run.service().Connections();
    if (snap.Live.empty()) return false;
    live = snap.Live[0];
    // The request is counted once its write to the target completes, which may be after the
    // answer has already been counted on its way back.
    return live.BytesDown >= answer.size() && live.BytesUp > 0;
  });
  release->set(true);
  visitor.join();
  ASSERT_TRUE(seen) << run.log.all();
  EXPECT_EQ(live.Route, "hold");
  EXPECT_EQ(live.State, tunnel::ConnState::open);
  EXPECT_EQ(live.Ended, "");
  EXPECT_EQ(live.BytesDown, answer.size());
  auto rows = finishedOf(run, "hold", 1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Serial, live.Serial);
  EXPECT_EQ(rows[0].BytesDown, answer.size());
}

}  // namespace
}  // namespace burrow::e2e
