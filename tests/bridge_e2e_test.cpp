// The whole client against the local tunnel server and real programs: the service provisions
// the tunnel and its certificate, attaches the bridge, and visitors reach local targets.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "internal/client/bridge/ws_tls_io.h"
#include "tests/e2e_support.h"

namespace burrow::e2e {
namespace {

using testsupport::patience;
using testsupport::unusedPort;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A TLS client context that verifies the server against the CA in caPath and nothing else.
asio::ssl::context trustingServerCA(const std::string& caPath) {
  std::string ca = readFile(caPath);
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.add_certificate_authority(asio::buffer(ca));
  ctx.set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

// A visitor through the public listener under sni: connects, completes the TLS handshake and
// trades "ping" for the hold target's "pong"; false when any step fails.
asio::awaitable<bool> pingPong(asio::ssl::stream<tcp::socket>& s, const std::string& sni,
                               std::uint16_t publicPort) {
  SSL_set_tlsext_host_name(s.native_handle(), sni.c_str());
  auto [cec] = co_await s.next_layer().async_connect(
      {asio::ip::make_address("127.0.0.1"), publicPort}, use_tuple);
  auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (cec || hec) co_return false;
  co_await asio::async_write(s, asio::buffer(std::string("ping")), use_tuple);
  char buf[4];
  auto [rec, n] = co_await asio::async_read(s, asio::buffer(buf), use_tuple);
  co_return !rec && std::string(buf, 4) == "pong";
}

TEST(EndToEnd, CurlReachesRoutes) {
  auto srv = startServer();
  ASSERT_TRUE(srv);
  Target web(httpAnswer("hello from web"));
  Target apex(httpAnswer("hello from apex"));
  std::uint16_t refused = testsupport::refusingPort();
  Running run(*srv, {{"web", {web.address(), ""}},
                     {"@", {apex.address(), ""}},
                     {"down", {"127.0.0.1:" + std::to_string(refused), ""}}});
  ASSERT_TRUE(run.waitConnected()) << run.log.all() << srv->log();
  // The attach is reported connected just before it is logged, on the run's thread.
  EXPECT_TRUE(run.log.waitFor("attached: session ")) << run.log.all();
  EXPECT_TRUE(run.log.waitFor(", 3 route(s), heartbeat ")) << run.log.all();
  EXPECT_EQ(run.status().Routes, (std::vector<std::string>{"@", "down", "web"}));

  auto r = curl(run.host("web"), srv->publicPort(), srv->caPath());
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.out, "hello from web");
  r = curl(run.host("@"), srv->publicPort(), srv->caPath());
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.out, "hello from apex");
  r = curl(run.host("nope"), srv->publicPort(), srv->caPath());
  EXPECT_NE(r.exitCode, 0) << r.out;  // the client refused it with "unknown_route"

  // A refusing target: the visitor's connection is reset after the handshake.
  r = curl(run.host("down"), srv->publicPort(), srv->caPath());
  EXPECT_NE(r.exitCode, 0) << r.out;
  std::string target = "127.0.0.1:" + std::to_string(refused);
  EXPECT_TRUE(
      run.log.waitFor("connect " + target + ": dial tcp " + target + ": connection refused"))
      << run.log.all();

  // A visitor that offers only h2 fails the handshake.
  auto h2 = runCommand("openssl s_client -connect 127.0.0.1:" + std::to_string(srv->publicPort()) +
                       " -servername " + run.host("web") + " -alpn h2 </dev/null 2>&1");
  EXPECT_TRUE(run.log.waitFor("tls handshake for " + run.host("web") + ": "))
      << run.log.all() << h2.out;
}

TEST(EndToEnd, HundredMegabytesEachWayThroughOneConnection) {
  auto srv = startServer();
  ASSERT_TRUE(srv);
  Target target(echo());
  Running run(*srv, {{"echo", {target.address(), ""}}});
  ASSERT_TRUE(run.waitConnected()) << run.log.all();
  const std::uint64_t bytes = 100ull * 1000 * 1000;
  // The visitor sends at most half a megabyte ahead of the echo, as an interactive peer would:
  // the bridge has no per-connection flow control, so an upload that outruns a busy client fills
  // the connection's incoming queue (64 frames) and is reset by design, whatever the volume.
  constexpr std::uint64_t window = 512 * 1024;
  auto v = echoVisitor(srv->publicPort(), run.host("echo"), readFile(srv->caPath()), bytes, window);
  EXPECT_FALSE(v.ec) << v.ec.message() << "\n" << run.log.all() << srv->log();
  EXPECT_EQ(v.received, bytes);
  EXPECT_EQ(v.receivedSHA256, v.sentSHA256);
}

// 256 visitors at once are all served; the next one is refused while they are live.
TEST(EndToEnd, ParallelVisitorsUpToTheLimit) {
  auto srv = startServer();
  ASSERT_TRUE(srv);
  auto release = std::make_shared<std::atomic<bool>>(false);
  Target hold([release](tcp::socket sock) -> asio::awaitable<void> {
    char buf[64];
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), use_tuple);
    if (ec) co_return;
    co_await asio::async_write(sock, asio::buffer(std::string("pong")), use_tuple);
    asio::steady_timer t(sock.get_executor());
    while (!release->load()) {
      t.expires_after(20ms);
      co_await t.async_wait(use_tuple);
    }
  });
  Running run(*srv, {{"hold", {hold.address(), ""}}}, unhurried());
  ASSERT_TRUE(run.waitConnected()) << run.log.all();
  asio::io_context io;
  asio::ssl::context ctx = trustingServerCA(srv->caPath());
  std::string sni = run.host("hold");
  std::vector<std::unique_ptr<asio::ssl::stream<tcp::socket>>> visitors;
  int served = 0, failed = 0;
  auto visit = [&](asio::ssl::stream<tcp::socket>& s) -> asio::awaitable<void> {
    if (co_await pingPong(s, sni, srv->publicPort()))
      ++served;
    else
      ++failed;
  };
  for (int i = 0; i < 256; ++i) {
    visitors.push_back(std::make_unique<asio::ssl::stream<tcp::socket>>(io, ctx));
    asio::co_spawn(io, visit(*visitors.back()), asio::detached);
  }
  // 256 handshakes at once: an instrumented build on a busy machine takes a while over them.
  auto deadline = std::chrono::steady_clock::now() + 4 * patience;
  while (served + failed < 256 && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(10ms);
  }
  EXPECT_EQ(served, 256) << run.log.all();
  // One more while all are live.
  visitors.push_back(std::make_unique<asio::ssl::stream<tcp::socket>>(io, ctx));
  asio::co_spawn(io, visit(*visitors.back()), asio::detached);
  deadline = std::chrono::steady_clock::now() + patience;
  while (served + failed < 257 && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(10ms);
  }
  EXPECT_EQ(failed, 1) << "served " << served << "\n"
                       << srv->log().substr(srv->log().size() > 3000 ? srv->log().size() - 3000
                                                                     : 0);
  release->store(true);
  visitors.clear();
}

// nginx accepting the PROXY protocol logs the visitor's real address and port.
TEST(EndToEnd, ProxyProtocolReachesNginx) {
  auto srv = startServer();
  ASSERT_TRUE(srv);
  char tmpl[] = "/tmp/burrow-nginx-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::uint16_t p1 = unusedPort(), p2 = unusedPort();
  while (p2 == p1) p2 = unusedPort();
  std::ofstream(dir + "/nginx.conf")
      << burrow::format(R"(
pid %s/nginx.pid;
error_log %s/error.log;
events {}
http {
  access_log off;
  client_body_temp_path %s; proxy_temp_path %s; fastcgi_temp_path %s; uwsgi_temp_path %s; scgi_temp_path %s;
  log_format visitor '$proxy_protocol_addr:$proxy_protocol_port $request';
  server {
    listen 127.0.0.1:%d proxy_protocol;
    access_log %s/v1.log visitor;
    location / { return 200 "nginx v1\n"; }
  }
  server {
    listen 127.0.0.1:%d proxy_protocol;
    access_log %s/v2.log visitor;
    location / { return 200 "nginx v2\n"; }
  }
}
)",
                        dir, dir, dir, dir, dir, dir, dir, p1, dir, p2, dir);
  std::string nginx = "nginx -p " + dir + " -c " + dir + "/nginx.conf";
  auto started = runCommand(nginx + " 2>&1");
  ASSERT_EQ(started.exitCode, 0) << started.out;
  Running run(*srv, {{"pv1", {"127.0.0.1:" + std::to_string(p1), "v1"}},
                     {"pv2", {"127.0.0.1:" + std::to_string(p2), "v2"}}});
  ASSERT_TRUE(run.waitConnected()) << run.log.all();
  for (std::string v : {"v1", "v2"}) {
    SCOPED_TRACE(v);
    auto r = curl(run.host("p" + v), srv->publicPort(), srv->caPath(), "-w ' %{local_port}'");
    ASSERT_EQ(r.exitCode, 0) << r.out << readFile(dir + "/error.log");
    auto space = r.out.rfind(' ');
    EXPECT_EQ(r.out.substr(0, space), "nginx " + v + "\n");
    std::string port = r.out.substr(space + 1);
    std::string logged;
    testsupport::waitUntil([&] { return !(logged = readFile(dir + "/" + v + ".log")).empty(); });
    EXPECT_EQ(logged, "127.0.0.1:" + port + " GET / HTTP/1.1\n");
  }
  runCommand(nginx + " -s stop 2>&1");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// The waiting periods of a connection count time without traffic.
TEST(EndToEnd, SlowDownloadOutlivesTheIdleLimitSilentConnectionDoesNot) {
  auto srv = startServer();
  ASSERT_TRUE(srv);
  Target slow([](tcp::socket sock) -> asio::awaitable<void> {
    char buf[1024];
    co_await sock.async_read_some(asio::buffer(buf), use_tuple);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 20\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(sock, asio::buffer(head), use_tuple);
    asio::steady_timer t(sock.get_executor());
    // At least 2 s in all, longer than the limit; each pause is a fifteenth of it, so that a
    // loaded machine stretching one does not reach it.
    for (int i = 0; i < 20; ++i) {
      t.expires_after(100ms);
      co_await t.async_wait(use_tuple);
      co_await asio::async_write(sock, asio::buffer(std::string(1, 'a' + i)), use_tuple);
    }
  });
  Target silent([](tcp::socket sock) -> asio::awaitable<void> {
    asio::steady_timer t(sock.get_executor(), 30s);
    co_await t.async_wait(use_tuple);
  });
  bridge::Limits limits;
  limits.idleConn = 1500ms;
  Running run(*srv, {{"slow", {slow.address(), ""}}, {"quiet", {silent.address(), ""}}}, limits);
  ASSERT_TRUE(run.waitConnected()) << run.log.all();
  auto r = curl(run.host("slow"), srv->publicPort(), srv->caPath());
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.out, "abcdefghijklmnopqrst");
  auto t0 = std::chrono::steady_clock::now();
  r = curl(run.host("quiet"), srv->publicPort(), srv->caPath());
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_NE(r.exitCode, 0) << r.out;  // reset with "idle_timeout"
  // The connection began after t0, so the limit had passed in full.
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 30s);
}

TEST(EndToEnd, SilenceDrainRestartAndBadToken) {
  // An idle limit eight heartbeats long: a loaded machine that delays a few pings does not end
  // the bridge, only the silence does.
  auto srv = startServer({"--heartbeat", "250ms", "--idle-timeout", "2s"});
  ASSERT_TRUE(srv);
  Target web(httpAnswer("hi"));
  // The restart below is followed by the loop, which reads the file at every attempt. The watcher
  // would close the new session once more for the same edit, before or after the visitor and the
  // drain, whenever its next poll comes; it is kept out of the way.
  Running run(*srv, {{"web", {web.address(), ""}}}, {}, {}, 1, 24h);
  ASSERT_TRUE(run.waitConnected()) << run.log.all();
  EXPECT_TRUE(run.log.waitFor("heartbeat 250ms")) << run.log.all();
  std::string id;
  {
    auto cfg = config::Load(run.dir + "/burrow/config.json");
    ASSERT_TRUE(cfg);
    id = (*cfg)->TunnelID;
  }
  const std::string base = "/admin/tunnel/" + id;
  auto waitAttaches = [&](std::size_t n, std::chrono::milliseconds t) {
    return testsupport::waitUntil([&] { return run.attaches() >= n; }, t);
  };
  auto waitReason = [&](std::size_t n, std::chrono::milliseconds t) {
    testsupport::waitUntil([&] { return !run.closeReason(n).empty(); }, t);
    return run.closeReason(n);
  };
  ASSERT_EQ(run.attaches(), 1u);

  // A ping from the server is answered; the bridge stays.
  ASSERT_TRUE(srv->admin(base + "/ping"));

  // The server goes silent: the client closes the bridge as idle, then attaches again.
  ASSERT_TRUE(srv->admin(base + "/silence", R"({"enabled":true})"));
  EXPECT_EQ(waitReason(1, 30s), "idle timeout");
  ASSERT_TRUE(srv->admin("/admin/faults/clear"));
  ASSERT_TRUE(waitAttaches(2, 30s)) << run.log.all();
  ASSERT_TRUE(run.waitConnected());

  // Drain: closed with "server drain", then attached again.
  ASSERT_TRUE(srv->admin(base + "/drain", R"({"reason":"maintenance"})"));
  ASSERT_TRUE(run.log.waitFor("server drained the bridge: maintenance")) << run.log.all();
  EXPECT_EQ(waitReason(2, 30s), "server drain");
  ASSERT_TRUE(waitAttaches(3, 30s)) << run.log.all();

  // The server restarts on new ports; the configuration follows and the loop attaches again.
  ASSERT_TRUE(srv->restart());
  {
    auto cfg = config::Load(run.dir + "/burrow/config.json");
    ASSERT_TRUE(cfg);
    (*cfg)->API = srv->apiURL();
    ASSERT_TRUE((*cfg)->Save(run.dir + "/burrow/config.json"));
  }
  ASSERT_TRUE(waitAttaches(4, 40s)) << run.log.all();
  ASSERT_TRUE(run.waitConnected());
  auto r = curl(run.host("web"), srv->publicPort(), srv->caPath());
  EXPECT_EQ(r.out, "hi") << run.log.all() << srv->log();

  // A refused token ends the run.
  ASSERT_TRUE(srv->admin("/admin/faults/attach", R"({"code":"bad_token","count":5})"));
  ASSERT_TRUE(srv->admin(base + "/drain"));
  ASSERT_TRUE(run.waitEnded(patience)) << run.log.all();
  auto result = run.result();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->message(), "fatal attach error: bad_token");
  EXPECT_TRUE(result->is(tunnel::errFatalAttach()));
  EXPECT_EQ(run.status().LastError, "attach: bad_token");
}

// A thousand visitors come and go; the process holds no more descriptors afterwards.
TEST(EndToEnd, ThousandVisitorsLeaveNothingBehind) {
  auto srv = startServer();
  ASSERT_TRUE(srv);
  Target target(echo());
  Running run(*srv, {{"echo", {target.address(), ""}}});
  ASSERT_TRUE(run.waitConnected()) << run.log.all();
  std::string ca = readFile(srv->caPath());
  // Warm up (resolver threads, TLS state), then count.
  for (int i = 0; i < 10; ++i) echoVisitor(srv->publicPort(), run.host("echo"), ca, 100);
  const std::string id = tunnelID(run);
  ASSERT_TRUE(
      testsupport::waitUntil([&] { return adminTunnel(*srv, id).at("conns").as_int64() == 0; }));
  std::size_t before = openFDs();
  int ok = 0;
  std::vector<std::thread> workers;
  std::atomic<int> okCount{0};
  for (int w = 0; w < 10; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        auto v = echoVisitor(srv->publicPort(), run.host("echo"), ca, 1000);
        if (!v.ec && v.received == 1000 && v.sentSHA256 == v.receivedSHA256) ++okCount;
      }
    });
  }
  for (auto& t : workers) t.join();
  ok = okCount.load();
  EXPECT_EQ(ok, 1000);
  EXPECT_TRUE(testsupport::waitUntil([&] { return openFDs() <= before; }))
      << openFDs() << " descriptors open, " << before << " before";
}

}  // namespace
}  // namespace burrow::e2e

namespace burrow::e2e {
namespace {

// wss: the bridge verifies the server against the roots named by SSL_CERT_FILE.
TEST(EndToEnd, SecureBridgeTrustsSSLCertFile) {
  DevServerOptions o;
  o.apiTLS = true;
  auto srv = DevServerProcess::Start(o);
  ASSERT_TRUE(srv) << srv.error().message();
  const char* old = std::getenv("SSL_CERT_FILE");
  std::string saved = old ? old : "";
  setenv("SSL_CERT_FILE", (*srv)->caPath().c_str(), 1);
  Target web(httpAnswer("over wss"));
  {
    Running run(**srv, {{"web", {web.address(), ""}}});
    EXPECT_TRUE(run.waitConnected()) << run.log.all();
    EXPECT_TRUE((*srv)->apiURL().starts_with("https://"));
    auto r = curl(run.host("web"), (*srv)->publicPort(), (*srv)->caPath());
    EXPECT_EQ(r.out, "over wss");
  }
  if (old)
    setenv("SSL_CERT_FILE", saved.c_str(), 1);
  else
    unsetenv("SSL_CERT_FILE");
}

// Many connections answering at once on a pool of threads, over a ws and a wss bridge: each
// connection's thread frames and masks its own frames, and writes the bridge itself while the
// writer sleeps, while the bridge is also written from the writer's thread. Every byte of every
// stream comes back intact and in order, and the bridge stays up.
TEST(EndToEnd, ParallelEchoesOnAPoolOverWsAndWss) {
  for (bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "wss" : "ws");
    DevServerOptions o;
    o.apiTLS = secure;
    auto srv = DevServerProcess::Start(o);
    ASSERT_TRUE(srv) << srv.error().message();
    const char* old = std::getenv("SSL_CERT_FILE");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    if (secure) setenv("SSL_CERT_FILE", (*srv)->caPath().c_str(), 1);
    const auto takeOvers = bridge::OwnTls::takeOvers();
    Target target(echo());
    {
      Running run(**srv, {{"echo", {target.address(), ""}}}, unhurried(), {}, 4);
      ASSERT_TRUE(run.waitConnected()) << run.log.all();
      if (secure) {
        EXPECT_GT(bridge::OwnTls::takeOvers(), takeOvers);
      }
      const std::string ca = readFile((*srv)->caPath());
      constexpr int kVisitors = 24;
      constexpr std::uint64_t kBytes = 1536 * 1024;
      std::atomic<int> ok{0};
      std::mutex mu;
      std::vector<std::string> failures;
      std::vector<std::thread> visitors;
      for (int i = 0; i < kVisitors; ++i) {
        visitors.emplace_back([&] {
          auto v = echoVisitor((*srv)->publicPort(), run.host("echo"), ca, kBytes, 256 * 1024);
          if (!v.ec && v.received == kBytes && v.sentSHA256 == v.receivedSHA256) {
            ++ok;
          } else {
            std::lock_guard lock(mu);
            failures.push_back(v.ec.message() + " after " + std::to_string(v.received));
          }
        });
      }
      for (auto& t : visitors) t.join();
      EXPECT_EQ(ok, kVisitors) << (failures.empty() ? "" : failures.front()) << "\n"
                               << run.log.all() << (*srv)->log();
      EXPECT_EQ(run.attaches(), 1u) << run.log.all();
    }
    if (saved)
      setenv("SSL_CERT_FILE", saved->c_str(), 1);
    else
      unsetenv("SSL_CERT_FILE");
  }
}

}  // namespace
}  // namespace burrow::e2e

namespace burrow::e2e {
namespace {

// Sets SSL_CERT_FILE for the scope and restores what was there before.
class CertFileEnv {
 public:
  explicit CertFileEnv(const std::string& path) {
    if (const char* old = std::getenv("SSL_CERT_FILE")) saved_ = old;
    set(path);
  }
  ~CertFileEnv() {
    if (saved_)
      setenv("SSL_CERT_FILE", saved_->c_str(), 1);
    else
      unsetenv("SSL_CERT_FILE");
  }
  void set(const std::string& path) { setenv("SSL_CERT_FILE", path.c_str(), 1); }

 private:
  std::optional<std::string> saved_;
};

// The first log line that contains text, empty when none does.
std::string lineWith(const SharedLog& log, std::string_view text) {
  std::istringstream in(log.all());
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) return line;
  }
  return {};
}

// A self-signed CA that has signed nothing the server presents.
std::string otherCA(const std::string& dir) {
  std::string path = dir + "/other-ca.pem";
  auto r = runCommand(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
      "-subj /CN=unrelated-ca -days 1 -keyout " +
      dir + "/other-ca.key -out " + path + " 2>&1");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  return path;
}

// wss to a server whose CA is not among the trusted roots: the attach fails verification and
// no session attaches, until the right roots are back.
TEST(EndToEnd, SecureBridgeRefusesAnUntrustedServer) {
  DevServerOptions o;
  o.apiTLS = true;
  auto srv = DevServerProcess::Start(o);
  ASSERT_TRUE(srv) << srv.error().message();
  CertFileEnv env((*srv)->caPath());
  Target web(httpAnswer("trusted again"));
  Running run(**srv, {{"web", {web.address(), ""}}});
  // Provisioning goes through the same API over TLS, so the first attach happens trusted; the
  // bridge reads the roots afresh at each dial.
  ASSERT_TRUE(run.waitConnected()) << run.log.all();
  ASSERT_EQ(run.attaches(), 1u);
  std::string id = tunnelID(run);
  ASSERT_FALSE(id.empty());

  env.set(otherCA(run.dir));
  // The service reads the variable when it attaches again, which the drop below sets off. The
  // lock that the session's end takes (to note its reason) orders this write before that read
  // for the race detector too, which does not see the order through the server.
  (void)run.closeReason(1);
  ASSERT_TRUE((*srv)->admin("/admin/tunnel/" + id + "/drop"));
  ASSERT_TRUE(run.log.waitFor("certificate verify failed")) << run.log.all();
  std::string line = lineWith(run.log, "certificate verify failed");
  EXPECT_TRUE(line.starts_with("bridge: ")) << line;
  // It keeps failing on retry, and nothing attaches meanwhile.
  EXPECT_TRUE(testsupport::waitUntil([&] {
    return run.log.countContaining("certificate verify failed") >= 2;
  })) << run.log.all();
  EXPECT_EQ(run.attaches(), 1u);
  EXPECT_FALSE(run.status().Connected);
  EXPECT_FALSE(adminTunnel(**srv, id).at("attached").as_bool());
  EXPECT_FALSE(run.waitEnded(0ms));  // a verification failure is retried, not fatal

  env.set((*srv)->caPath());
  // The retries back off meanwhile, by up to 30 s.
  ASSERT_TRUE(run.waitConnected(2 * patience)) << run.log.all();
  EXPECT_EQ(run.attaches(), 2u);
  auto r = curl(run.host("web"), (*srv)->publicPort(), (*srv)->caPath());
  EXPECT_EQ(r.out, "trusted again");
}

// Untrusted from the start: provisioning, over the same TLS, is what fails, and ends the run.
TEST(EndToEnd, UntrustedAPIFailsProvisioning) {
  DevServerOptions o;
  o.apiTLS = true;
  auto srv = DevServerProcess::Start(o);
  ASSERT_TRUE(srv) << srv.error().message();
  char tmpl[] = "/tmp/burrow-e2e-ca-XXXXXX";
  std::string caDir = mkdtemp(tmpl);
  CertFileEnv env(otherCA(caDir));
  {
    Running run(**srv, {{"web", {"127.0.0.1:1", ""}}});
    ASSERT_TRUE(run.waitEnded(patience)) << run.log.all();
    auto result = run.result();
    ASSERT_TRUE(result);
    EXPECT_NE(result->message().find("certificate verify failed"), std::string::npos)
        << result->message();
    EXPECT_EQ(run.attaches(), 0u);
    EXPECT_EQ(lineWith(run.log, "bridge: "), "") << run.log.all();
  }
  std::error_code ec;
  std::filesystem::remove_all(caDir, ec);
}

// Visitors beyond the client's own limit, forwarded by a server told to ignore it: the client
// refuses the extra one with "too_many_connections", the others are unaffected and end cleanly.
TEST(EndToEnd, ClientRefusesVisitorsBeyondItsLimit) {
  auto srv = startServer({"--ignore-client-max-conns", "--max-conns", "300"});
  ASSERT_TRUE(srv);
  // Each held connection closes once as many as its place in line have been let go.
  auto released = std::make_shared<std::atomic<int>>(0);
  auto order = std::make_shared<std::atomic<int>>(0);
  Target hold([released, order](tcp::socket sock) -> asio::awaitable<void> {
    char buf[64];
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), use_tuple);
    if (ec) co_return;
    co_await asio::async_write(sock, asio::buffer(std::string("pong")), use_tuple);
    int place = order->fetch_add(1);
    asio::steady_timer t(sock.get_executor());
    while (released->load() <= place) {
      t.expires_after(20ms);
      co_await t.async_wait(use_tuple);
    }
  });
  Running run(*srv, {{"hold", {hold.address(), ""}}}, unhurried());
  ASSERT_TRUE(run.waitConnected()) << run.log.all();
  std::string id = tunnelID(run);
  ASSERT_FALSE(id.empty());
  asio::io_context io;
  asio::ssl::context ctx = trustingServerCA(srv->caPath());
  std::string sni = run.host("hold");
  std::vector<std::unique_ptr<asio::ssl::stream<tcp::socket>>> visitors;
  int served = 0, failed = 0, ended = 0;
  std::vector<std::string> endErrors;
  // Served visitors stay until the target lets them go, then read to the end of the stream.
  auto visit = [&](asio::ssl::stream<tcp::socket>& s) -> asio::awaitable<void> {
    if (!co_await pingPong(s, sni, srv->publicPort())) {
      ++failed;
      co_return;
    }
    ++served;
    char more[64];
    auto [eec, en] = co_await s.async_read_some(asio::buffer(more), use_tuple);
    if (eec == asio::error::eof)
      ++ended;
    else
      endErrors.push_back(eec ? eec.message() : "unexpected bytes");
  };
  auto runUntil = [&](auto done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      io.restart();
      io.run_for(10ms);
    }
    return done();
  };
  auto spawn = [&] {
    visitors.push_back(std::make_unique<asio::ssl::stream<tcp::socket>>(io, ctx));
    asio::co_spawn(io, visit(*visitors.back()), asio::detached);
  };
  for (int i = 0; i < 256; ++i) spawn();
  // 256 handshakes at once: an instrumented build on a busy machine takes a while over them.
  ASSERT_TRUE(runUntil([&] { return served + failed >= 256; }, 4 * patience));
  ASSERT_EQ(served, 256) << run.log.all();
  EXPECT_EQ(adminTunnel(*srv, id).at("conns").as_int64(), 256);

  // The 257th reaches the client this time, and the client refuses it.
  spawn();
  EXPECT_TRUE(runUntil([&] { return failed >= 1; }, patience));
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(served, 256);
  EXPECT_TRUE(srv->waitForLog(R"(: "too_many_connections")", patience)) << srv->log();
  auto info = adminTunnel(*srv, id);
  EXPECT_EQ(boost::json::serialize(info.at("client_resets")), R"({"too_many_connections":1})");
  EXPECT_EQ(info.at("conns").as_int64(), 256);

  // All held ones end together: a burst of ends must not close the bridge under the others.
  released->store(256);
  EXPECT_TRUE(
      runUntil([&] { return ended + static_cast<int>(endErrors.size()) >= 256; }, patience));
  EXPECT_EQ(ended, 256);
  EXPECT_TRUE(endErrors.empty()) << endErrors.size() << " ended badly, first: "
                                 << (endErrors.empty() ? "" : endErrors.front());
  visitors.clear();
  testsupport::waitUntil([&] { return adminTunnel(*srv, id).at("conns").as_int64() == 0; });
  EXPECT_EQ(adminTunnel(*srv, id).at("conns").as_int64(), 0);
  EXPECT_EQ(boost::json::serialize(adminTunnel(*srv, id).at("client_resets")),
            R"({"too_many_connections":1})")
      << run.log.all() << srv->log();
  EXPECT_EQ(run.attaches(), 1u) << run.closeReason(1);
  EXPECT_TRUE(run.status().Connected);
}

}  // namespace
}  // namespace burrow::e2e
