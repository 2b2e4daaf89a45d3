// Measures the server's relay throughput on loopback: a bridge client (ws, or wss with --tls) and
// N visitors, each moving a fixed number of bytes visitor->client and then client->visitor. The
// client has a thread of its own and the visitors several, so that the server is what saturates.
#include <unistd.h>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "internal/client/common/plain_stream.h"
#include "internal/client/common/tls_stream.h"
#include "tools/devserver/test_hello.h"
#include "tools/devserver/test_names.h"

using namespace devserver::test::names;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t framePayload = 32768;

struct Args {
  std::string host = "127.0.0.1";
  unsigned short apiPort = 0;
  unsigned short publicPort = 0;
  int streams = 1;
  std::size_t bytes = 256u << 20;
  int serverPid = 0;
  // CA file of a server that serves the bridge over TLS; empty for plain ws.
  std::string caFile;
  int visitorThreads = 4;
};

double cpuSeconds(int pid) {
  if (pid <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

template <class Stream>
asio::awaitable<std::string> exchange(Stream& s, http::request<http::string_body>& req) {
  co_await http::async_write(s, req, asio::use_awaitable);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  co_await http::async_read(s, buf, res, asio::use_awaitable);
  co_return res.body();
}

// The body of one answer of the API (over TLS when a.caFile names the server's CA).
std::string apiCall(const Args& a, asio::ssl::context& tls, http::verb verb, std::string target,
                    const std::string& token) {
  http::request<http::string_body> req(verb, target, 11);
  req.set(http::field::host, a.host);
  if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
  if (verb == http::verb::post) {
    req.set(http::field::content_type, "application/json");
    req.body() = "{}";
  }
  req.prepare_payload();
  asio::io_context ioc;
  const tcp::endpoint ep(asio::ip::make_address(a.host), a.apiPort);
  auto call = [&]() -> asio::awaitable<std::string> {
    if (a.caFile.empty()) {
      burrow::PlainStream s(ioc);
      co_await beast::get_lowest_layer(s).async_connect(ep, asio::use_awaitable);
      co_return co_await exchange(s, req);
    }
    burrow::TlsStream s(ioc, tls);
    co_await beast::get_lowest_layer(s).async_connect(ep, asio::use_awaitable);
    co_await s.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    co_return co_await exchange(s, req);
  };
  auto body = asio::co_spawn(ioc, call(), asio::use_future);
  ioc.run();
  return body.get();
}

std::pair<std::string, std::string> createTunnel(const Args& a, asio::ssl::context& tls) {
  auto v = json::parse(apiCall(a, tls, http::verb::post, "/api/tunnel", ""));
  return {std::string(v.at("tunnel").at("id").as_string()), std::string(v.at("token").as_string())};
}

std::string hostnameOf(const Args& a, asio::ssl::context& tls, const std::string& id,
                       const std::string& token) {
  auto v = json::parse(apiCall(a, tls, http::verb::get, "/api/tunnel/" + id, token));
  return std::string(v.at("hostname").as_string());
}

struct Shared {
  std::atomic<int> upEnded{0};
  std::atomic<int> downDone{0};
  std::atomic<bool> upstreamDone{false};
  Clock::time_point upEnd, downStart, downEnd;
  std::atomic<std::size_t> upBytes{0};
  std::atomic<std::size_t> downBytes{0};
};

template <class Stream, class... Extra>
asio::awaitable<void> bridge(const Args& a, std::string id, std::string token, Shared& sh,
                             Extra&... extra) {
  auto ex = co_await asio::this_coro::executor;
  websocket::stream<Stream> ws(ex, extra...);
  co_await beast::get_lowest_layer(ws).async_connect(
      tcp::endpoint(asio::ip::make_address(a.host), a.apiPort), asio::use_awaitable);
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
  if constexpr (std::is_same_v<Stream, burrow::TlsStream>) {
    co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  }
  ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& r) {
    r.set(http::field::authorization, "Bearer " + token);
    r.set(http::field::sec_websocket_protocol, "portalwire");
  }));
  ws.auto_fragment(false);
  ws.write_buffer_bytes(framePayload + 64);
  ws.read_message_max(1 << 20);
  co_await ws.async_handshake(a.host, "/api/tunnel/" + id + "/connect", asio::use_awaitable);
  std::string attach =
      json::serialize(json::object{{"type", "attach"},
                                   {"token", token},
                                   {"transport", "ws"},
                                   {"routes", json::array{"@"}},
                                   {"client", {{"version", "bench"}, {"max_conns", 256}}}});
  co_await ws.async_write(asio::buffer(attach), asio::use_awaitable);
  beast::flat_buffer buf;
  co_await ws.async_read(buf, asio::use_awaitable);
  std::vector<std::uint32_t> conns;
  for (;;) {
    buf.consume(buf.size());
    auto [ec, n] = co_await ws.async_read(buf, nothrow);
    if (ec) co_return;
    if (ws.got_binary()) {
      sh.upBytes += buf.size() - 4;
      continue;
    }
    auto v = json::parse(beast::buffers_to_string(buf.data()));
    auto type = v.at("type").as_string();
    if (type == "open") {
      conns.push_back(static_cast<std::uint32_t>(v.at("conn").to_number<std::int64_t>()));
    } else if (type == "end") {
      if (++sh.upEnded == a.streams) break;
    }
  }
  sh.upEnd = Clock::now();
  sh.upstreamDone = true;

  // Downstream: round-robin frames over every connection, then an end for each.
  sh.downStart = Clock::now();
  std::string frame(4 + framePayload, 'd');
  ws.binary(true);
  std::size_t sent = 0;
  while (sent < a.bytes) {
    std::size_t n = std::min(framePayload, a.bytes - sent);
    frame.resize(4 + n);
    for (auto c : conns) {
      frame[0] = static_cast<char>(c >> 24);
      frame[1] = static_cast<char>(c >> 16);
      frame[2] = static_cast<char>(c >> 8);
      frame[3] = static_cast<char>(c);
      co_await ws.async_write(asio::buffer(frame), asio::use_awaitable);
    }
    sent += n;
  }
  ws.binary(false);
  for (auto c : conns) {
    std::string end = json::serialize(json::object{{"type", "end"}, {"conn", c}});
    co_await ws.async_write(asio::buffer(end), asio::use_awaitable);
  }
  // Keep reading so that the server's pongs and closes are consumed until visitors finish.
  while (sh.downDone < a.streams) {
    buf.consume(buf.size());
    asio::steady_timer t(ex, std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> visitor(const Args& a, std::string hostname, Shared& sh) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  co_await s.async_connect(tcp::endpoint(asio::ip::make_address(a.host), a.publicPort),
                           asio::use_awaitable);
  s.set_option(tcp::no_delay(true));
  std::string hello = devserver::test::buildClientHello(devserver::test::hello(hostname));
  co_await asio::async_write(s, asio::buffer(hello), asio::use_awaitable);
  std::string chunk(65536, 'u');
  std::size_t sent = 0;
  while (sent < a.bytes) {
    std::size_t n = std::min(chunk.size(), a.bytes - sent);
    co_await asio::async_write(s, asio::buffer(chunk.data(), n), asio::use_awaitable);
    sent += n;
  }
  s.shutdown(tcp::socket::shutdown_send);
  std::vector<char> buf(1 << 16);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), nothrow);
    sh.downBytes += n;
    if (ec) break;
  }
  if (++sh.downDone == a.streams) sh.downEnd = Clock::now();
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--api-port")
      a.apiPort = static_cast<unsigned short>(std::stoi(v));
    else if (k == "--public-port")
      a.publicPort = static_cast<unsigned short>(std::stoi(v));
    else if (k == "--streams")
      a.streams = std::stoi(v);
    else if (k == "--mib")
      a.bytes = std::stoull(v) << 20;
    else if (k == "--server-pid")
      a.serverPid = std::stoi(v);
    else if (k == "--tls")
      a.caFile = v;
    else if (k == "--visitor-threads")
      a.visitorThreads = std::max(1, std::stoi(v));
  }
  if (a.apiPort == 0 || a.publicPort == 0) {
    std::cerr << "usage: burrow-devserver-bench --api-port P --public-port P [--streams N] "
                 "[--mib MiB-per-stream-and-direction] [--server-pid PID] [--tls CA-FILE] "
                 "[--visitor-threads N]\n";
    return 2;
  }
  try {
    asio::ssl::context tls(asio::ssl::context::tls_client);
    if (!a.caFile.empty()) {
      tls.load_verify_file(a.caFile);
      tls.set_verify_mode(asio::ssl::verify_peer);
    }
    auto [id, token] = createTunnel(a, tls);
    std::string host = hostnameOf(a, tls, id, token);
    Shared sh;
    asio::io_context bridgeCtx, visitorCtx;
    auto rethrow = [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    };
    if (a.caFile.empty()) {
      asio::co_spawn(bridgeCtx, bridge<burrow::PlainStream>(a, id, token, sh), rethrow);
    } else {
      asio::co_spawn(bridgeCtx, bridge<burrow::TlsStream>(a, id, token, sh, tls), rethrow);
    }
    std::thread bt([&] { bridgeCtx.run(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the attach finish
    double cpu0 = cpuSeconds(a.serverPid);
    auto t0 = Clock::now();
    for (int i = 0; i < a.streams; ++i) {
      asio::co_spawn(visitorCtx, visitor(a, host, sh), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
    }
    std::vector<std::thread> vts;
    for (int i = 0; i < std::min(a.visitorThreads, a.streams); ++i) {
      vts.emplace_back([&] { visitorCtx.run(); });
    }
    while (!sh.upstreamDone) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    double cpu1 = cpuSeconds(a.serverPid);
    for (auto& t : vts) t.join();
    double cpu2 = cpuSeconds(a.serverPid);
    bridgeCtx.stop();
    bt.join();

    double total = static_cast<double>(a.bytes) * a.streams / (1 << 20);
    double up = std::chrono::duration<double>(sh.upEnd - t0).count();
    double down = std::chrono::duration<double>(sh.downEnd - sh.downStart).count();
    std::printf("%s, streams %d, %.0f MiB each way\n", a.caFile.empty() ? "ws" : "wss", a.streams,
                total);
    std::printf("  visitor->client %8.0f MiB/s  (%.2fs, %zu MiB relayed", total / up, up,
                sh.upBytes.load() >> 20);
    if (a.serverPid > 0) std::printf(", server cpu %.0f%%", 100 * (cpu1 - cpu0) / up);
    std::printf(")\n  client->visitor %8.0f MiB/s  (%.2fs, %zu MiB relayed", total / down, down,
                sh.downBytes.load() >> 20);
    if (a.serverPid > 0) std::printf(", server cpu %.0f%%", 100 * (cpu2 - cpu1) / down);
    std::printf(")\n");
  } catch (const std::exception& e) {
    std::cerr << "bench: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
