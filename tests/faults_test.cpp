// The client under faults against the local tunnel server: a server that dies and comes back, a
// bridge gone half-open, visitors and targets that stall, a certificate renewed under live
// connections, a configuration file replaced by garbage.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/client/config/config.h"
#include "tests/e2e_support.h"

namespace burrow::e2e {
namespace {

using testsupport::patience;
using testsupport::restartablePort;
using testsupport::waitUntil;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Counts the target connections that are open.
Target::Handler counted(std::shared_ptr<std::atomic<int>> live, Target::Handler inner) {
  return [live, inner](tcp::socket sock) -> asio::awaitable<void> {
    ++*live;
    struct Leave {
      std::shared_ptr<std::atomic<int>> n;
      ~Leave() { --*n; }
    } leave{live};
    co_await inner(std::move(sock));
  };
}

// After the first bytes arrive, sends data without end until the connection fails.
Target::Handler endlessDownload() {
  return [](tcp::socket sock) -> asio::awaitable<void> {
    char buf[256];
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), use_tuple);
    if (ec) co_return;
    std::string chunk(32 * 1024, 'd');
    while (true) {
      auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(chunk), use_tuple);
      if (wec) co_return;
    }
  };
}

// Reads the whole input, then sends it back and closes: nothing is answered before end of input.
Target::Handler replyAfterEnd() {
  return [](tcp::socket sock) -> asio::awaitable<void> {
    std::string all;
    std::vector<char> buf(64 * 1024);
    while (true) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), use_tuple);
      all.append(buf.data(), n);
      if (ec == asio::error::eof) break;
      if (ec) co_return;
    }
    auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(all), use_tuple);
    if (wec) co_return;
    boost::system::error_code ignore;
    sock.shutdown(tcp::socket::shutdown_send, ignore);
  };
}

// After the first bytes arrive, sends half of total, waits until release is set, sends the
// rest and closes its sending side: a download that is surely in progress while the test acts.
Target::Handler pausedDownload(std::size_t total, std::shared_ptr<std::atomic<bool>> release) {
  return [total, release](tcp::socket sock) -> asio::awaitable<void> {
    char buf[256];
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), use_tuple);
    if (ec) co_return;
    const std::string half(total / 2, 'p');
    auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(half), use_tuple);
    if (wec) co_return;
    asio::steady_timer t(sock.get_executor());
    while (!*release) {
      t.expires_after(20ms);
      co_await t.async_wait(use_tuple);
    }
    const std::string rest(total - half.size(), 'q');
    auto [rec, rn] = co_await asio::async_write(sock, asio::buffer(rest), use_tuple);
    if (rec) co_return;
    boost::system::error_code ignore;
    sock.shutdown(tcp::socket::shutdown_send, ignore);
  };
}

// Accepts and never reads.
Target::Handler neverReads(std::shared_ptr<std::atomic<bool>> release) {
  return [release](tcp::socket sock) -> asio::awaitable<void> {
    asio::steady_timer t(sock.get_executor());
    while (!*release) {
      t.expires_after(20ms);
      co_await t.async_wait(use_tuple);
    }
  };
}

std::string fingerprint(SSL* ssl) {
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (!cert) return "";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(cert, EVP_sha256(), md, &n);
  X509_free(cert);
  return sha256Hex(std::string_view(reinterpret_cast<char*>(md), n));
}

// A visitor that keeps its TLS connection open on its own thread until destroyed: it records
// the served certificate, sends what it is given and collects what arrives (unless told not to
// read at all).
class HeldVisitor {
 public:
  HeldVisitor(std::uint16_t port, const std::string& sni, const std::string& caPEM,
              bool read = true)
      : ctx_(asio::ssl::context::tls_client), tls_(io_, ctx_), work_(io_.get_executor()) {
    ctx_.add_certificate_authority(asio::buffer(caPEM));
    ctx_.set_verify_mode(asio::ssl::verify_peer);
    SSL_set_tlsext_host_name(tls_.native_handle(), sni.c_str());
    tls_.set_verify_callback(asio::ssl::host_name_verification(sni));
    asio::co_spawn(io_, run(port, read), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HeldVisitor() {
    asio::post(io_, [this] {
      boost::system::error_code ignore;
      tls_.lowest_layer().close(ignore);
      work_.reset();
    });
    io_.stop();
    thread_.join();
  }

  void send(std::string data) {
    asio::post(io_, [this, d = std::make_shared<std::string>(std::move(data))] {
      asio::co_spawn(
          io_,
          [this, d]() -> asio::awaitable<void> {
            co_await asio::async_write(tls_, asio::buffer(*d), use_tuple);
          },
          asio::detached);
    });
  }
  bool waitReady(std::chrono::milliseconds t) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, t, [&] { return ready_ || ended_; }) && ready_;
  }
  bool waitReceived(std::size_t n, std::chrono::milliseconds t) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, t, [&] { return received_ >= n; });
  }
  bool waitContains(const std::string& text, std::chrono::milliseconds t) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, t, [&] { return tail_.find(text) != std::string::npos; });
  }
  bool waitEnded(std::chrono::milliseconds t) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, t, [&] { return ended_; });
  }
  bool ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }
  std::size_t received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  std::string served() const {
    std::lock_guard lock(mu_);
    return fingerprint_;
  }

 private:
  asio::awaitable<void> run(std::uint16_t port, bool read) {
    auto [cec] = co_await tls_.next_layer().async_connect(
        {asio::ip::make_address("127.0.0.1"), port}, use_tuple);
    if (!cec) {
      auto [hec] = co_await tls_.async_handshake(asio::ssl::stream_base::client, use_tuple);
      if (!hec) {
        {
          std::lock_guard lock(mu_);
          fingerprint_ = fingerprint(tls_.native_handle());
          ready_ = true;
        }
        cv_.notify_all();
        if (!read) co_return;  // ended_ stays false: the connection is held unread
        std::vector<char> buf(64 * 1024);
        while (true) {
          auto [ec, n] = co_await tls_.async_read_some(asio::buffer(buf), use_tuple);
          {
            std::lock_guard lock(mu_);
            received_ += n;
            // Only the tail is kept: enough to find a short answer.
            tail_.append(buf.data(), std::min<std::size_t>(n, 4096));
            if (tail_.size() > 8192) tail_.erase(0, tail_.size() - 4096);
          }
          cv_.notify_all();
          if (ec) break;
        }
      }
    }
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    cv_.notify_all();
  }

  asio::io_context io_;
  asio::ssl::context ctx_;
  asio::ssl::stream<tcp::socket> tls_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool ready_ = false, ended_ = false;
  std::size_t received_ = 0;
  std::string tail_, fingerprint_;
};

// The server dies (SIGKILL) while downloads run, five times in a row, and comes back on new
// ports: each time every bridged connection is released (visitors and target sockets closed,
// the old session destroyed), the client attaches again, and no descriptor stays open.
TEST(Faults, ServerKilledMidTransferFiveTimes) {
  // Fixed ports, so that the restarted server is where the client's configuration says.
  // The restarted server listens on the same ports again.
  auto srv = startServer({"--api-listen", "127.0.0.1:" + std::to_string(restartablePort()),
                          "--public-listen", "127.0.0.1:" + std::to_string(restartablePort())});
  ASSERT_TRUE(srv);
  auto live = std::make_shared<std::atomic<int>>(0);
  Target target(counted(live, endlessDownload()));
  Running run(*srv, {{"dl", {target.address(), ""}}});
  ASSERT_TRUE(run.waitConnected()) << run.log.all();
  std::string ca = readFile(srv->caPath());
  {  // warm up (resolver threads, TLS state), then count
    HeldVisitor v(srv->publicPort(), run.host("dl"), ca);
    ASSERT_TRUE(v.waitReady(patience));
    v.send("go");
    ASSERT_TRUE(v.waitReceived(1, patience));
  }
  ASSERT_TRUE(waitUntil([&] { return *live == 0; }, patience));
  const std::size_t before = openFDs();
  constexpr int visitors = 8;
  for (std::size_t round = 1; round <= 5; ++round) {
    SCOPED_TRACE(format("round %d", round));
    {
      std::vector<std::unique_ptr<HeldVisitor>> vs;
      for (int i = 0; i < visitors; ++i) {
        vs.push_back(std::make_unique<HeldVisitor>(srv->publicPort(), run.host("dl"), ca));
      }
      for (auto& v : vs) {
        ASSERT_TRUE(v->waitReady(patience)) << run.log.all();
        v->send("go");
      }
      for (auto& v : vs) ASSERT_TRUE(v->waitReceived(256 * 1024, patience)) << run.log.all();
      ASSERT_EQ(*live, visitors);

      ASSERT_EQ(::kill(srv->pid(), SIGKILL), 0);
      for (auto& v : vs) EXPECT_TRUE(v->waitEnded(patience));
      EXPECT_TRUE(waitUntil([&] { return *live == 0; }, patience))
          << *live << " target connection(s) still open\n"
          << run.log.all();
      EXPECT_TRUE(waitUntil([&] { return run.sessionReleased(round); }, patience))
          << "the killed server's session is still alive";
    }
    ASSERT_TRUE(srv->restart()) << srv->log();
    ASSERT_TRUE(waitUntil([&] { return run.attaches() > round; }, 40s)) << run.log.all();
    ASSERT_TRUE(run.waitConnected()) << run.log.all();
  }
  ca = readFile(srv->caPath());
  {
    HeldVisitor v(srv->publicPort(), run.host("dl"), ca);
    ASSERT_TRUE(v.waitReady(patience)) << run.log.all();
    v.send("go");
    EXPECT_TRUE(v.waitReceived(64 * 1024, patience));
  }
  EXPECT_TRUE(waitUntil([&] { return *live == 0; }, patience));
  EXPECT_TRUE(waitUntil([&] { return openFDs() <= before; }, patience))
      << openFDs() << " descriptors open, " << before << " before";
}

// The server stops sending but keeps the socket: the client's idle detection closes the bridge,
// the bridged connection is released, and a new bridge is attached (silence is per bridge).
TEST(Faults, HalfOpenBridgeIsClosedAsIdleAndReplaced) {
  // An idle limit eight heartbeats long: a loaded machine that delays a few pings does not end
  // the bridge, only the silence does.
  auto srv = startServer({"--heartbeat", "250ms", "--idle-timeout", "2s"});
  ASSERT_TRUE(srv);
  auto live = std::make_shared<std::atomic<int>>(0);
  Target target(counted(live, endlessDownload()));
  Running run(*srv, {{"dl", {target.address(), ""}}});
  ASSERT_TRUE(run.waitConnected()) << run.log.all();
  std::string ca = readFile(srv->caPath());
  HeldVisitor v(srv->publicPort(), run.host("dl"), ca);
  ASSERT_TRUE(v.waitReady(patience));
  v.send("go");
  ASSERT_TRUE(v.waitReceived(64 * 1024, patience));

  const std::string first = run.status().Session;
  ASSERT_FALSE(first.empty());

  ASSERT_TRUE(srv->admin("/admin/tunnel/" + tunnelID(run) + "/silence", R"({"enabled":true})"));
  EXPECT_TRUE(waitUntil([&] { return run.closeReason(1) == "idle timeout"; }, patience))
      << run.closeReason(1);
  // The server sees the old bridge go: closed by the client, or replaced by its new attach.
  EXPECT_TRUE(srv->waitForLog("session " + first + ": ", patience)) << srv->log();
  EXPECT_TRUE(waitUntil([&] { return *live == 0; }, patience)) << run.log.all();
  EXPECT_TRUE(waitUntil([&] { return run.sessionReleased(1); }, patience));
  ASSERT_TRUE(waitUntil([&] { return run.attaches() >= 2; }, patience)) << run.log.all();
  ASSERT_TRUE(run.waitConnected()) << run.log.all();
  HeldVisitor again(srv->publicPort(), run.host("dl"), ca);
  ASSERT_TRUE(again.waitReady(patience)) << run.log.all();
  again.send("go");
  EXPECT_TRUE(again.waitReceived(64 * 1024, patience)) << run.log.all();
}

// The visitor sends its bytes and closes its sending side; the target answers only after end of
// input; the whole answer arrives.
VisitorResult flushThroughHalfClose(std::uint64_t bytes) {
  auto srv = startServer();
  VisitorResult none;
  none.ec = asio::error::not_connected;
  if (!srv) return none;
  Target target(replyAfterEnd());
  Running run(*srv, {{"late", {target.address(), ""}}});
  if (!run.waitConnected()) {
    ADD_FAILURE() << run.log.all();
    return none;
  }
  auto v = echoVisitor(srv->publicPort(), run.host("late"), readFile(srv->caPath()), bytes);
  if (v.ec || v.received != bytes) ADD_FAILURE() << run.log.all() << srv->log();
  return v;
}

// Every byte of the reply reaches the visitor, unchanged, after it half-closed.
void expectWholeReplyThroughHalfClose(std::uint64_t bytes) {
  auto v = flushThroughHalfClose(bytes);
  EXPECT_FALSE(v.ec) << v.ec.message();
  EXPECT_EQ(v.received, bytes);
  EXPECT_EQ(v.receivedSHA256, v.sentSHA256);
}

TEST(Faults, HalfCloseFlushesTheWholeReply) {
  const std::uint64_t bytes = 8ull * 1000 * 1000;
  expectWholeReplyThroughHalfClose(bytes);
}

// The same at 50 MB. Off by default: a visitor that uploads at full loopback speed can outrun
// the connection's decrypt-and-write loop, its incoming queue (64 frames) fills and the client
// resets it with "upstream_io_error"; the bridge has no flow control to slow the server down.
TEST(Faults, DISABLED_HalfCloseFlushesFiftyMegabytes) {
  const std::uint64_t bytes = 50ull * 1000 * 1000;
  expectWholeReplyThroughHalfClose(bytes);
}

// 255 busy streams and one stalled one (its target reads nothing while its visitor keeps
// sending): the busy streams all complete on the same bridge, the stalled one is reset. With
// threads > 1 the connections run on a pool of that many threads.
void stalledStreamDoesNotSlowTheOthers(unsigned threads) {
  auto srv = startServer();
  ASSERT_TRUE(srv);
  auto release = std::make_shared<std::atomic<bool>>(false);
  Target echoTarget(echo());
  Target stall(neverReads(release));
  // 255 handshakes at once: on a busy machine the last may come long after the first.
  Running run(*srv, {{"echo", {echoTarget.address(), ""}}, {"stall", {stall.address(), ""}}},
              unhurried(), {}, threads);
  ASSERT_TRUE(run.waitConnected()) << run.log.all();
  std::string ca = readFile(srv->caPath());
  HeldVisitor stalled(srv->publicPort(), run.host("stall"), ca);
  ASSERT_TRUE(stalled.waitReady(patience));
  stalled.send(std::string(64 * 1000 * 1000, 's'));
  std::atomic<int> ok{0};
  std::vector<std::string> failures;
  std::mutex mu;
  std::vector<std::thread> workers;
  for (int i = 0; i < 255; ++i) {
    workers.emplace_back([&] {
      auto v = echoVisitor(srv->publicPort(), run.host("echo"), ca, 256 * 1024);
      if (!v.ec && v.received == 256 * 1024 && v.sentSHA256 == v.receivedSHA256) {
        ++ok;
      } else {
        std::lock_guard lock(mu);
        failures.push_back(v.ec.message() + " after " + std::to_string(v.received));
      }
    });
  }
  for (auto& t : workers) t.join();
  *release = true;
  EXPECT_EQ(ok, 255) << (failures.empty() ? "" : failures.front()) << "\n" << run.log.all();
  EXPECT_TRUE(stalled.waitEnded(30s)) << "the stalled stream was not reset";
  EXPECT_TRUE(srv->waitForLog("\"upstream_io_error\"", patience)) << srv->log();
  EXPECT_EQ(run.attaches(), 1u) << run.log.all() << srv->log();
}

TEST(Faults, StalledStreamDoesNotSlowTheOthers) { stalledStreamDoesNotSlowTheOthers(1); }

TEST(Faults, StalledStreamDoesNotSlowTheOthersOnAPool) { stalledStreamDoesNotSlowTheOthers(4); }

// An echo of 100 MB each way through one connection on a pool of threads, every byte intact. The
// visitor keeps at most half a megabyte ahead of the echo: without per-connection flow control on
// the bridge an upload that outruns a busy client is reset by design (the reader's short waits
// for a busy connection only make that rarer).
TEST(Faults, HundredMegabytesEachWayThroughOneConnectionOnAPool) {
  auto srv = startServer();
  ASSERT_TRUE(srv);
  Target target(echo());
  Running run(*srv, {{"echo", {target.address(), ""}}}, {}, {}, 4);
  ASSERT_TRUE(run.waitConnected()) << run.log.all();
  const std::uint64_t bytes = 100ull * 1000 * 1000;
  constexpr std::uint64_t window = 512 * 1024;
  auto v = echoVisitor(srv->publicPort(), run.host("echo"), readFile(srv->caPath()), bytes, window);
  EXPECT_FALSE(v.ec) << v.ec.message() << "\n" << run.log.all();
  EXPECT_EQ(v.received, bytes);
  EXPECT_EQ(v.receivedSHA256, v.sentSHA256);
}

// A target that never reads while its visitor keeps sending: that one connection is reset with
// "upstream_io_error" once its incoming queue is full, and the other streams keep flowing.
TEST(Faults, SlowTargetIsResetWithoutStallingTheBridge) {
  auto srv = startServer();
  ASSERT_TRUE(srv);
  auto release = std::make_shared<std::atomic<bool>>(false);
  Target slow(neverReads(release));
  Target echoTarget(echo());
  Running run(*srv, {{"echo", {echoTarget.address(), ""}}, {"slow", {slow.address(), ""}}});
  ASSERT_TRUE(run.waitConnected()) << run.log.all();
  std::string ca = readFile(srv->caPath());

  HeldVisitor slowVisitor(srv->publicPort(), run.host("slow"), ca);
  ASSERT_TRUE(slowVisitor.waitReady(patience));
  slowVisitor.send(std::string(128 * 1000 * 1000, 's'));
  // Meanwhile other streams come and go.
  int rounds = 0, good = 0;
  while (rounds < 3 || (!slowVisitor.ended() && rounds < 200)) {
    ++rounds;
    auto v = echoVisitor(srv->publicPort(), run.host("echo"), ca, 64 * 1024);
    good += !v.ec && v.received == 64 * 1024 && v.sentSHA256 == v.receivedSHA256;
  }
  EXPECT_EQ(good, rounds) << run.log.all();
  EXPECT_TRUE(slowVisitor.waitEnded(30s)) << "the slow target's visitor was not reset\n"
                                          << run.log.all() << srv->log();
  *release = true;
  EXPECT_TRUE(srv->waitForLog("\"upstream_io_error\"", patience)) << srv->log();
  EXPECT_EQ(run.attaches(), 1u) << run.log.all();
  auto after = echoVisitor(srv->publicPort(), run.host("echo"), ca, 64 * 1024);
  EXPECT_FALSE(after.ec) << after.ec.message();
  EXPECT_EQ(after.receivedSHA256, after.sentSHA256);
}

// The server renews the certificate while connections are live: the established ones keep
// working with the old certificate (a download in progress finishes whole), the next handshake
// is served the new one.
TEST(Faults, RenewalKeepsLiveConnectionsAndServesTheNewCertificate) {
  auto srv = startServer();
  ASSERT_TRUE(srv);
  Target echoTarget(echo());
  constexpr std::size_t downloadSize = 8 * 1024 * 1024;
  auto release = std::make_shared<std::atomic<bool>>(false);
  Target dlTarget(pausedDownload(downloadSize, release));
  Running run(*srv, {{"echo", {echoTarget.address(), ""}}, {"dl", {dlTarget.address(), ""}}});
  ASSERT_TRUE(run.waitConnected()) << run.log.all();
  std::string ca = readFile(srv->caPath());
  HeldVisitor download(srv->publicPort(), run.host("dl"), ca);
  ASSERT_TRUE(download.waitReady(patience));
  download.send("go");
  ASSERT_TRUE(download.waitReceived(downloadSize / 2, patience)) << run.log.all();
  HeldVisitor old(srv->publicPort(), run.host("echo"), ca);
  ASSERT_TRUE(old.waitReady(patience));
  old.send("before\n");
  ASSERT_TRUE(old.waitContains("before\n", patience));
  const std::string oldCert = old.served();
  ASSERT_FALSE(oldCert.empty());

  ASSERT_TRUE(
      srv->admin("/admin/tunnel/" + tunnelID(run) + "/renew", R"({"validity_seconds":7200})"));
  // The pickup the refresh loop makes on its schedule, made now.
  {
    asio::io_context io;
    Context ctx;  // outlives the coroutine, which holds it by reference
    asio::co_spawn(io, run.core().RefreshCertificate(ctx), asio::detached);
    io.run_for(30s);
  }
  ASSERT_TRUE(run.log.waitFor("certificate renewed (expires ")) << run.log.all();

  HeldVisitor fresh(srv->publicPort(), run.host("echo"), ca);
  ASSERT_TRUE(fresh.waitReady(patience)) << run.log.all();
  EXPECT_NE(fresh.served(), oldCert);
  // The download started before the renewal goes on to its last byte.
  EXPECT_FALSE(download.ended());
  *release = true;
  EXPECT_TRUE(download.waitEnded(30s)) << run.log.all();
  EXPECT_EQ(download.received(), downloadSize);
  EXPECT_EQ(download.served(), oldCert);
  fresh.send("fresh\n");
  EXPECT_TRUE(fresh.waitContains("fresh\n", patience));
  old.send("after\n");
  EXPECT_TRUE(old.waitContains("after\n", patience)) << run.log.all();
  EXPECT_FALSE(old.ended());
  // The renewal saved the expiry; the watcher's next polls (every 2 s) take the service's own
  // save for no change, so the bridge and its connections stay.
  EXPECT_FALSE(run.log.waitFor("config changed; reconnecting", 5s)) << run.log.all();
  old.send("later\n");
  EXPECT_TRUE(old.waitContains("later\n", patience)) << run.log.all();
  EXPECT_EQ(run.attaches(), 1u);
}

// The configuration file replaced by garbage while connected: the session keeps serving (a
// download in progress finishes), the error is logged once and shown, the other files stay as
// they were, and fixing the file attaches again exactly once.
TEST(Faults, GarbageConfigurationKeepsServingAndAFixReattachesOnce) {
  auto srv = startServer();
  ASSERT_TRUE(srv);
  Target web(httpAnswer("served"));
  constexpr std::size_t downloadSize = 4 * 1024 * 1024;
  auto release = std::make_shared<std::atomic<bool>>(false);
  Target dlTarget(pausedDownload(downloadSize, release));
  Running run(*srv, {{"web", {web.address(), ""}}, {"dl", {dlTarget.address(), ""}}});
  ASSERT_TRUE(run.waitConnected()) << run.log.all();
  const std::string session = run.status().Session;
  const std::string dir = run.dir + "/burrow";
  std::map<std::string, std::string> others;
  std::string good;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    if (name == "config.json") {
      good = readFile(e.path());
    } else {
      others[name] = readFile(e.path());
    }
  }
  ASSERT_FALSE(others.empty());
  std::string ca = readFile(srv->caPath());
  HeldVisitor download(srv->publicPort(), run.host("dl"), ca);
  ASSERT_TRUE(download.waitReady(patience));
  download.send("go");
  ASSERT_TRUE(download.waitReceived(downloadSize / 2, patience)) << run.log.all();

  {
    std::ofstream f(dir + "/config.json", std::ios::binary | std::ios::trunc);
    f << "{\"api\": \"http://x\", \x01\x02 garbage";
  }
  std::filesystem::last_write_time(dir + "/config.json",
                                   std::filesystem::file_time_type::clock::now() + 1s);
  ASSERT_TRUE(waitUntil(
      [&] { return run.status().LastError.find("config.json") != std::string::npos; }, patience))
      << run.log.all();
  const std::string broken = run.status().LastError;
  EXPECT_TRUE(run.status().Connected);
  EXPECT_EQ(run.status().Session, session);
  const std::string logged =
      "config: " + broken + "; still serving with the previous configuration";
  EXPECT_EQ(run.log.count(logged), 1u) << run.log.all();
  EXPECT_EQ(curl(run.host("web"), srv->publicPort(), srv->caPath()).out, "served");

  *release = true;
  EXPECT_TRUE(download.waitEnded(30s)) << run.log.all();
  EXPECT_EQ(download.received(), downloadSize);
  EXPECT_EQ(run.attaches(), 1u);
  for (auto& [name, bytes] : others) EXPECT_EQ(readFile(dir + "/" + name), bytes) << name;

  {
    std::ofstream f(dir + "/config.json", std::ios::binary | std::ios::trunc);
    f << good;
  }
  std::filesystem::last_write_time(dir + "/config.json",
                                   std::filesystem::file_time_type::clock::now() + 3s);
  ASSERT_TRUE(waitUntil([&] { return run.attaches() >= 2; }, 30s)) << run.log.all();
  ASSERT_TRUE(run.waitConnected()) << run.log.all();
  EXPECT_EQ(curl(run.host("web"), srv->publicPort(), srv->caPath()).out, "served");
  EXPECT_EQ(run.attaches(), 2u);
  EXPECT_EQ(run.log.count("config changed; reconnecting"), 1u) << run.log.all();
  EXPECT_EQ(run.closeReason(1), "config changed");
  EXPECT_EQ(run.status().LastError, "");
  // The fix was seen by a later poll than the garbage: the polls between logged nothing more.
  EXPECT_EQ(run.log.count(logged), 1u) << run.log.all();
  for (auto& [name, bytes] : others) EXPECT_EQ(readFile(dir + "/" + name), bytes) << name;
  EXPECT_EQ(readFile(dir + "/config.json"), good);
}

unsigned modeOf(const std::string& path) {
  auto p = std::filesystem::status(path).permissions();
  return static_cast<unsigned>(p) & 0777;
}

// The secrets of a whole run (a password in the API URL, the token, the private key) appear in
// no log line, status text or error, through provisioning, API failures, a failed and a fatal
// attach, visits and a renewal; the key and config.json stay private throughout.
TEST(Faults, SecretsStaySecret) {
  auto srv = startServer();
  ASSERT_TRUE(srv);
  const std::string password = "pw-S3cr3t-7f1e";
  std::string api = srv->apiURL();
  api.insert(api.find("://") + 3, "alice:" + password + "@");
  ASSERT_TRUE(srv->admin("/admin/faults/status",
                         R"({"status":503,"count":2,"retry_after":"0","message":"busy"})"));
  Target web(httpAnswer("ok"));
  Running run(*srv, {{"web", {web.address(), ""}}}, {}, api);
  std::mutex mu;
  std::vector<std::string> statuses;
  run.service().SetStatusHandler([&](const service::Status& s) {
    std::lock_guard lock(mu);
    statuses.push_back(s.LastError + " " + s.Session);
  });
  ASSERT_TRUE(run.waitConnected()) << run.log.all() << srv->log();
  const auto paths = config::ConfigPaths(run.dir + "/burrow/config.json");
  auto privateFiles = [&](const char* when) {
    EXPECT_EQ(modeOf(paths.Key) & 077, 0u) << when;
    EXPECT_EQ(modeOf(paths.Config) & 077, 0u) << when;
  };
  privateFiles("after provisioning");
  const std::string id = tunnelID(run);
  const std::string token = (*config::Load(paths.Config))->Token;
  const std::string key = readFile(paths.Key);
  ASSERT_FALSE(token.empty());
  ASSERT_NE(key.find("PRIVATE KEY"), std::string::npos);

  // A refused attach, then one that works again.
  ASSERT_TRUE(srv->admin("/admin/faults/attach", R"({"code":"server_busy","count":1})"));
  ASSERT_TRUE(srv->admin("/admin/tunnel/" + id + "/drop"));
  ASSERT_TRUE(waitUntil([&] { return run.attaches() >= 2; }, patience)) << run.log.all();
  ASSERT_TRUE(run.waitConnected());
  EXPECT_EQ(curl(run.host("web"), srv->publicPort(), srv->caPath()).out, "ok");
  curl(run.host("nope"), srv->publicPort(), srv->caPath());

  // A renewal picked up.
  ASSERT_TRUE(srv->admin("/admin/tunnel/" + id + "/renew", R"({"validity_seconds":7200})"));
  {
    asio::io_context io;
    Context ctx;  // outlives the coroutine, which holds it by reference
    asio::co_spawn(io, run.core().RefreshCertificate(ctx), asio::detached);
    io.run_for(30s);
  }
  ASSERT_TRUE(run.log.waitFor("certificate renewed (expires ")) << run.log.all();
  privateFiles("after the renewal");
  // An API failure on a refresh check.
  ASSERT_TRUE(
      srv->admin("/admin/faults/status", R"({"status":401,"count":1,"tag":"Unauthorized"})"));
  {
    asio::io_context io;
    Context ctx;  // outlives the coroutine, which holds it by reference
    asio::co_spawn(io, run.core().RefreshCertificate(ctx), asio::detached);
    io.run_for(30s);
  }
  ASSERT_TRUE(run.log.waitFor("certificate refresh check: ")) << run.log.all();

  // A fatal attach ends the run with an error.
  ASSERT_TRUE(srv->admin("/admin/faults/attach", R"({"code":"bad_token","count":5})"));
  ASSERT_TRUE(srv->admin("/admin/tunnel/" + id + "/drop"));
  ASSERT_TRUE(run.waitEnded(patience)) << run.log.all();
  auto result = run.result();
  ASSERT_TRUE(result);
  privateFiles("after the run");

  std::string seen = run.log.all() + "\n" + result->message() + "\n" + run.status().LastError;
  {
    std::lock_guard lock(mu);
    for (auto& s : statuses) seen += "\n" + s;
  }
  EXPECT_NE(seen.find("bad_token"), std::string::npos) << seen;
  EXPECT_EQ(seen.find(password), std::string::npos) << seen;
  EXPECT_EQ(seen.find(token), std::string::npos) << seen;
  EXPECT_EQ(seen.find("PRIVATE KEY"), std::string::npos) << seen;
  std::istringstream lines(key);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("-----") || line.size() < 16) continue;
    EXPECT_EQ(seen.find(line), std::string::npos) << "a line of the key: " << line;
  }
}

}  // namespace
}  // namespace burrow::e2e
