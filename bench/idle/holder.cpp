// burrow-idle-holder: both ends of the idle-stream measurement (bench/idle/run.sh).
//
//   burrow-idle-holder --connect HOST:PORT --ca PEM
//
// Listens on a free loopback port for the route's target and prints "target listening on
// 127.0.0.1:PORT". Then takes commands on standard input, one a line:
//   sni NAME the server name the visitors ask for (and verify)
//   open N   opens N TLS visitors, completes each handshake and waits until the tunnel has
//            dialled the target N times; prints "open N" (or "failed: ..."). Nobody sends a byte.
//   close    closes every visitor and every target connection; prints "closed".
// Ends when its standard input does.
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

struct Options {
  std::string host, port, sni, ca;
};

struct Holder {
  asio::io_context io;
  ssl::context tls{ssl::context::tls_client};
  tcp::acceptor acceptor{io};
  Options opt;
  std::vector<std::unique_ptr<ssl::stream<tcp::socket>>> visitors;
  std::vector<tcp::socket> targets;
  std::size_t wantTargets = 0;
  std::size_t handshakes = 0, failures = 0;
  std::string firstError;

  void fail(const std::string& what) {
    if (failures++ == 0) firstError = what;
  }

  asio::awaitable<void> accept() {
    while (targets.size() < wantTargets) {
      auto [ec, sock] = co_await acceptor.async_accept(use_tuple);
      if (ec) {
        fail("accept: " + ec.message());
        co_return;
      }
      targets.push_back(std::move(sock));
    }
  }

  asio::awaitable<void> visit(tcp::endpoint ep) {
    auto v = std::make_unique<ssl::stream<tcp::socket>>(io, tls);
    SSL_set_tlsext_host_name(v->native_handle(), opt.sni.c_str());
    v->set_verify_callback(ssl::host_name_verification(opt.sni));
    if (auto [ec] = co_await v->next_layer().async_connect(ep, use_tuple); ec) {
      fail("connect: " + ec.message());
      co_return;
    }
    if (auto [ec] = co_await v->async_handshake(ssl::stream_base::client, use_tuple); ec) {
      fail("handshake: " + ec.message());
      co_return;
    }
    ++handshakes;
    visitors.push_back(std::move(v));
  }

  // Runs the io_context until every visitor has its handshake and the target its connections,
  // or a minute has passed.
  bool open(std::size_t n) {
    tcp::resolver resolver(io);
    boost::system::error_code ec;
    auto eps = resolver.resolve(opt.host, opt.port, ec);
    if (ec || eps.empty()) {
      fail("resolve: " + ec.message());
      return false;
    }
    wantTargets = targets.size() + n;
    handshakes = failures = 0;
    asio::co_spawn(io, accept(), asio::detached);
    // A few at a time, as visitors arrive in practice; all of them stay open.
    for (std::size_t i = 0; i < n; ++i) asio::co_spawn(io, visit(*eps.begin()), asio::detached);
    asio::steady_timer limit(io, std::chrono::minutes(1));
    limit.async_wait([this](boost::system::error_code e) {
      if (!e) {
        fail("timed out");
        acceptor.cancel();
        io.stop();
      }
    });
    io.restart();
    while (!io.stopped() && (handshakes + failures < n || targets.size() < wantTargets)) {
      if (failures > 0 && handshakes + failures >= n) break;
      io.run_one();
    }
    limit.cancel();
    acceptor.cancel();
    io.restart();
    io.poll();
    return failures == 0 && targets.size() == wantTargets;
  }

  void close() {
    boost::system::error_code ignore;
    for (auto& v : visitors) v->next_layer().close(ignore);
    for (auto& t : targets) t.close(ignore);
    visitors.clear();
    targets.clear();
    io.restart();
    io.poll();
  }
};

bool splitHostPort(const std::string& hp, std::string& host, std::string& port) {
  auto colon = hp.rfind(':');
  if (colon == std::string::npos) return false;
  host = hp.substr(0, colon);
  port = hp.substr(colon + 1);
  return !host.empty() && !port.empty();
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (!k.starts_with("--")) break;
    args[k.substr(2)] = argv[i + 1];
  }
  Holder h;
  if (!args.contains("connect") || !args.contains("ca") ||
      !splitHostPort(args["connect"], h.opt.host, h.opt.port)) {
    std::fputs("usage: burrow-idle-holder --connect HOST:PORT --ca PEM\n", stderr);
    return 2;
  }
  h.opt.ca = args["ca"];
  boost::system::error_code ec;
  h.tls.load_verify_file(h.opt.ca, ec);
  if (ec) {
    std::fprintf(stderr, "ca %s: %s\n", h.opt.ca.c_str(), ec.message().c_str());
    return 1;
  }
  h.tls.set_verify_mode(ssl::verify_peer);
  tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
  h.acceptor.open(local.protocol());
  h.acceptor.set_option(tcp::acceptor::reuse_address(true));
  h.acceptor.bind(local);
  h.acceptor.listen(1024);
  std::printf("target listening on 127.0.0.1:%u\n", h.acceptor.local_endpoint().port());
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.starts_with("sni ")) {
      h.opt.sni = line.substr(4);
      std::printf("sni %s\n", h.opt.sni.c_str());
    } else if (line.starts_with("open ")) {
      std::size_t n = std::stoul(line.substr(5));
      if (h.open(n)) {
        std::printf("open %zu\n", n);
      } else {
        std::printf("failed: %zu of %zu handshakes, %zu target connections; %s\n", h.handshakes, n,
                    h.targets.size(), h.firstError.c_str());
      }
    } else if (line == "close") {
      h.close();
      std::printf("closed\n");
    } else {
      std::printf("failed: unknown command\n");
    }
    std::fflush(stdout);
  }
  return 0;
}
