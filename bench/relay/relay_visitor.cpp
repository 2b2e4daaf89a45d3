// The relay benchmark's visitors: raw TCP connections that open with a ClientHello.
#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <vector>

#include "bench/relay/relay.h"
#include "tools/devserver/test_hello.h"

namespace relaybench {

// Sends the whole upload before reading anything back. A failed connect or write throws, so that
// visitor never reaches the downDone count.
asio::awaitable<void> visitor(const Args& a, std::string hostname, Shared& sh) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  co_await s.async_connect(tcp::endpoint(asio::ip::make_address(a.host), a.publicPort),
                           asio::use_awaitable);
  s.set_option(tcp::no_delay(true));
  std::string hello = visitorHello(hostname);
  co_await asio::async_write(s, asio::buffer(hello), asio::use_awaitable);
  std::string chunk(65536, 'u');
  std::size_t sent = 0;
  while (sent < a.bytes) {
    // The last write is cut to the remainder: 100000 bytes go out as 65536, then 34464.
    std::size_t n = std::min(chunk.size(), a.bytes - sent);
    co_await asio::async_write(s, asio::buffer(chunk.data(), n), asio::use_awaitable);
    sent += n;
  }
  // Half-close: the peer sees end of stream while this side can still read.
  s.shutdown(tcp::socket::shutdown_send);
  std::vector<char> buf(1 << 16);
  for (;;) {
    // Errors come back as ec here, so end of stream and a reset both just end the loop.
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), nothrow);
    sh.downBytes += n;
    if (ec) break;
  }
  // Only the visitor that brings the count to a.streams stamps the end time.
  if (++sh.downDone == a.streams) sh.downEnd = Clock::now();
}

std::string visitorHello(const std::string& hostname) {
  return devserver::test::buildClientHello(devserver::test::hello(hostname));
}

asio::awaitable<void> pingVisitor(const Args& a, std::string hostname, Shared& sh) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  co_await s.async_connect(tcp::endpoint(asio::ip::make_address(a.host), a.publicPort),
                           asio::use_awaitable);
  s.set_option(tcp::no_delay(true));
  // The temporary hello lives until the co_await expression finishes, so the buffer stays valid
  // throughout the write.
  co_await asio::async_write(s, asio::buffer(visitorHello(hostname)), asio::use_awaitable);
  std::array<char, 64> out{}, in{};
  out.fill('p');
  // Reserved up front so that growing the vector doesn't disturb the loop.
  sh.rttMicros.reserve(static_cast<std::size_t>(a.pings));
  for (int i = 0; i < a.pings; ++i) {
    auto t0 = Clock::now();
    co_await asio::async_write(s, asio::buffer(out), asio::use_awaitable);
    // Waits for all 64 bytes, so a reply split across segments still gives one full round-trip
    // sample.
    co_await asio::async_read(s, asio::buffer(in), asio::use_awaitable);
    sh.rttMicros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  sh.downEnd = Clock::now();
  ++sh.downDone;
}

}  // namespace relaybench
