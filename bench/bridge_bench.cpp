// Throughput through the client (visitor → local tunnel server → bridge → client TLS → target)
// and, for comparison, through haproxy terminating TLS in front of the same target. Prints MB/s
// for a single stream each way and for 64 streams at once. Not a test: run it by hand, ideally
// from a release build: burrow-bridge-bench [megabytes per run, default 200].
#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/client/identity/testing/test_ca.h"
#include "tests/e2e_support.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace burrow;
// Measures TLS throughput by running target, visitors and timing in one program. main starts the
// target, then takes two routes to it in turn, each in its own scope with its own trust settings;
// report calls measure four times per route, and measure runs a batch of stream coroutines on a
// fresh io_context. Each stream sends a 9-byte request that serveBench answers, and both sides
// count bytes, so a short transfer shows up as a failed stream. Errors arrive as tuple values
// through use_tuple, so the coroutines test them instead of catching exceptions.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

// The target: the first byte of a connection says which way the data goes ('d': send the
// requested number of bytes, 'u': read until end of input), followed by 8 bytes of length.
asio::awaitable<void> serveBench(tcp::socket sock) {
  char head[9];
  auto [ec, n] = co_await asio::async_read(sock, asio::buffer(head), use_tuple);
  if (ec) co_return;
  // Host byte order is enough for the length, because stream, which writes it, runs in this same
  // program.
  std::uint64_t len = 0;
  std::memcpy(&len, head + 1, 8);
  std::vector<char> buf(256 * 1024, 'x');
  if (head[0] == 'd') {
    for (std::uint64_t left = len; left > 0;) {
      std::size_t k = std::min<std::uint64_t>(left, buf.size());
      auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(buf.data(), k), use_tuple);
      if (wec) co_return;
      left -= k;
    }
    // The half-close marks the end of the download for the reader. The read after it waits for the
    // visitor's side to finish or fail before sock is destroyed.
    sock.shutdown(tcp::socket::shutdown_send);
    co_await sock.async_read_some(asio::buffer(buf), use_tuple);
  } else {
    std::uint64_t got = 0;
    while (true) {
      auto [rec, rn] = co_await sock.async_read_some(asio::buffer(buf), use_tuple);
      // Added before the error check, so bytes delivered together with an error still count. End
      // of input is the normal way out of this loop.
      got += rn;
      if (rec) break;
    }
    // The reply reuses the request's layout: the direction byte stays and the count replaces the
    // length.
    std::memcpy(head + 1, &got, 8);
    co_await asio::async_write(sock, asio::buffer(head, 9), use_tuple);
  }
}

// One visitor stream through TLS at port with sni: 'd' or 'u' of len bytes.
asio::awaitable<bool> stream(asio::ssl::context& ctx, std::uint16_t port, std::string sni, char dir,
                             std::uint64_t len) {
  auto ex = co_await asio::this_coro::executor;
  asio::ssl::stream<tcp::socket> tls(ex, ctx);
  SSL_set_tlsext_host_name(tls.native_handle(), sni.c_str());
  auto [cec] = co_await tls.next_layer().async_connect({asio::ip::make_address("127.0.0.1"), port},
                                                       use_tuple);
  if (cec) co_return false;
  tls.next_layer().set_option(tcp::no_delay(true));
  auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (hec) co_return false;
  char head[9] = {dir};
  std::memcpy(head + 1, &len, 8);
  co_await asio::async_write(tls, asio::buffer(head), use_tuple);
  std::vector<char> buf(256 * 1024, 'y');
  if (dir == 'd') {
    std::uint64_t got = 0;
    while (true) {
      auto [ec, n] = co_await tls.async_read_some(asio::buffer(buf), use_tuple);
      // Any read error ends the download, a clean close included; only the byte count decides
      // success.
      got += n;
      if (ec) break;
    }
    co_return got == len;
  }
  for (std::uint64_t left = len; left > 0;) {
    // 16384 bytes is the most plaintext one TLS record carries, so each write fits in a single
    // record.
    std::size_t k = std::min<std::uint64_t>(left, 16384);
    auto [wec, wn] = co_await asio::async_write(tls, asio::buffer(buf.data(), k), use_tuple);
    if (wec) co_return false;
    left -= k;
  }
  // End of the upload: close_notify, then the half-close; the target answers with its count.
  SSL* ssl = tls.native_handle();
  // With the peer's close_notify marked as received, async_shutdown finishes once ours is sent,
  // instead of waiting for an answer the target gives only after the upload ends.
  SSL_set_shutdown(ssl, SSL_RECEIVED_SHUTDOWN);
  bool shut = false;
  // Never expires by itself; it serves as an event that the shutdown handler fires by cancelling
  // it.
  asio::steady_timer t(ex, asio::steady_timer::time_point::max());
  tls.async_shutdown([&](boost::system::error_code) {
    shut = true;
    t.cancel();
  });
  // Drops the received mark again, since with it set OpenSSL would report end of stream and the
  // target's count could not be read. The loop below also keeps the locals captured by the handler
  // alive until it has run.
  SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN);
  while (!shut) co_await t.async_wait(use_tuple);
  // Must follow the completed shutdown, so that close_notify leaves before the TCP end of stream.
  tls.next_layer().shutdown(tcp::socket::shutdown_send);
  char answer[9];
  auto [rec, rn] = co_await asio::async_read(tls, asio::buffer(answer), use_tuple);
  std::uint64_t got = 0;
  std::memcpy(&got, answer + 1, 8);
  co_return !rec && got == len;
}

// MB/s of `streams` parallel streams moving `total` bytes in all.
double measure(asio::ssl::context& ctx, std::uint16_t port, const std::string& sni, char dir,
               int streams, std::uint64_t total) {
  asio::io_context io;
  int ok = 0, done = 0;
  // The clock starts before the streams do, so TCP connects and TLS handshakes are part of the
  // time.
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < streams; ++i) {
    // main passes whole millions of bytes, and 1,000,000 is 64 × 15,625, so the division leaves no
    // remainder: 200 MB over 64 streams is 3,125,000 bytes each.
    asio::co_spawn(io, stream(ctx, port, sni, dir, total / streams),
                   [&](std::exception_ptr, bool r) {
                     // Plain ints suffice because a single thread runs io. A stream that ends in
                     // an exception yields false and counts as failed.
                     ok += r;
                     ++done;
                   });
  }
  io.run();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (ok != streams) std::fprintf(stderr, "  %d of %d streams failed\n", streams - ok, streams);
  return static_cast<double>(total) / 1e6 / secs;
}

void report(const char* path, asio::ssl::context& ctx, std::uint16_t port, const std::string& sni,
            std::uint64_t total) {
  // The four runs are arguments of one call, so they never overlap, but C++ leaves their order
  // open.
  std::printf(
      "%-28s down 1: %8.1f MB/s   up 1: %8.1f MB/s   down 64: %8.1f MB/s   up 64: %8.1f MB/s\n",
      path, measure(ctx, port, sni, 'd', 1, total), measure(ctx, port, sni, 'u', 1, total),
      measure(ctx, port, sni, 'd', 64, total), measure(ctx, port, sni, 'u', 64, total));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t total = (argc > 1 ? std::stoull(argv[1]) : 200) * 1000 * 1000;
  e2e::Target target([](tcp::socket s) { return serveBench(std::move(s)); });

  // Through the client.
  auto srv = burrow::testsupport::DevServerProcess::Start({});
  if (!srv) {
    std::fprintf(stderr, "devserver: %s\n", srv.error().message().c_str());
    return 1;
  }
  {
    e2e::Running run(**srv, {{"bench", {target.address(), ""}}});
    if (!run.waitConnected()) {
      std::fprintf(stderr, "not connected:\n%s", run.log.all().c_str());
      return 1;
    }
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    std::string ca = e2e::readFile((*srv)->caPath());
    ctx.add_certificate_authority(asio::buffer(ca));
    ctx.set_verify_mode(asio::ssl::verify_peer);
    report("through the client:", ctx, (*srv)->publicPort(), run.host("bench"), total);
  }

  // Through haproxy terminating TLS for the same target.
  identity::testca::TestCA ca;
  identity::testca::LeafOptions o;
  o.dnsNames = {"bench.test"};
  auto leaf = ca.issueLeaf(o);
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/burrow-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  // The temporary ofstream closes at the end of the statement, so the file is complete before
  // haproxy reads it. Certificate and key share one file, as the crt option expects.
  std::ofstream(dir + "/site.pem") << leaf.certPEM << leaf.keyPEM;
  asio::io_context probe;
  // Port 0 lets the system pick a free port; the acceptor is closed so that haproxy can bind that
  // number.
  tcp::acceptor a(probe, {asio::ip::make_address("127.0.0.1"), 0});
  std::uint16_t port = a.local_endpoint().port();
  a.close();
  std::ofstream(dir + "/haproxy.cfg") << format(R"(global
  maxconn 1000
defaults
  mode tcp
  timeout connect 10s
  timeout client 60s
  timeout server 60s
frontend tls
  bind 127.0.0.1:%d ssl crt %s/site.pem alpn http/1.1
  default_backend target
backend target
  server t %s
)",
                                                port, dir, target.address());
  auto started =
      e2e::runCommand("haproxy -D -p " + dir + "/haproxy.pid -f " + dir + "/haproxy.cfg 2>&1");
  if (started.exitCode != 0) {
    std::fprintf(stderr, "haproxy: %s\n", started.out.c_str());
    return 1;
  }
  std::this_thread::sleep_for(300ms);
  {
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.add_certificate_authority(asio::buffer(ca.certificatePEM()));
    ctx.set_verify_mode(asio::ssl::verify_peer);
    report("through haproxy (TLS only):", ctx, port, "bench.test", total);
  }
  // The pid file lives in dir, so the kill has to come before the directory is removed.
  e2e::runCommand("kill $(cat " + dir + "/haproxy.pid)");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
