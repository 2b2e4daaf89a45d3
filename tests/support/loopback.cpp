/*
 * Provides TCP peers on the loopback interface and picks ports for tests. A Target listens as soon
 * as it is constructed, and its own thread runs an accept loop that starts one handler coroutine
 * per connection. The handlers share that single thread, so one that blocks holds up the others.
 * The port functions differ in whether the port is released on return or held.
 */
#include "tests/support/loopback.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <vector>

#include "internal/client/common/format.h"

namespace burrow::testsupport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
}

Target::Target(Handler fn, bool v6)
    : acceptor_(io_, tcp::endpoint(v6 ? asio::ip::address(asio::ip::address_v6::loopback())
                                      : asio::ip::address(asio::ip::address_v4::loopback()),
                                   0)),
      fn_(std::move(fn)),
      v6_(v6) {
  // Port 0 let the kernel choose, so the real number is read back here. The acceptor already
  // listens, and clients may connect before the thread runs.
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(
      io_,
      [this, accepted = accepted_]() -> asio::awaitable<void> {
        while (true) {
          auto [ec, sock] = co_await acceptor_.async_accept(use_tuple);
          if (ec) co_return;
          // Counted before the handler starts, so waitAccepted() can return before the handler has
          // read anything.
          accepted->update([](std::size_t& n) { ++n; });
          // A handler made from a lambda reads its captures through fn_, which is why fn_ is a
          // member that lives until the thread has been joined.
          asio::co_spawn(io_, fn_(std::move(sock)), asio::detached);
        }
      },
      asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

Target::~Target() {
  // Handlers still suspended are not resumed after this, so a sink's done may never be called. The
  // join must come before the members are destroyed.
  io_.stop();
  thread_.join();
}

std::string Target::address() const {
  return (v6_ ? "[::1]:" : "127.0.0.1:") + std::to_string(port_);
}

bool Target::waitAccepted(std::size_t n, std::chrono::milliseconds timeout) const {
  return accepted_->waitFor([n](std::size_t v) { return v >= n; }, timeout);
}

Target::Handler echo() {
  return [](tcp::socket sock) -> asio::awaitable<void> {
    std::vector<char> buf(64 * 1024);
    while (true) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), use_tuple);
      // The bytes are handled before the error is looked at. The write is awaited before the next
      // read because both use buf.
      if (n > 0) {
        auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(buf.data(), n), use_tuple);
        if (wec) co_return;
      }
      if (ec) break;
    }
    boost::system::error_code ignore;
    sock.shutdown(tcp::socket::shutdown_send, ignore);
  };
}

Target::Handler sink(std::function<void(std::string)> done) {
  return [done](tcp::socket sock) -> asio::awaitable<void> {
    // The error code is not looked at, so done also gets what arrived before a broken connection.
    auto [ec, data] = co_await readAll(sock);
    if (done) done(std::move(data));
  };
}

Target::Handler httpAnswer(std::string body) {
  return [body](tcp::socket sock) -> asio::awaitable<void> {
    asio::streambuf buf;
    auto [ec, n] = co_await asio::async_read_until(sock, buf, "\r\n\r\n", use_tuple);
    if (ec) co_return;
    std::string res =
        format("HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n", body.size()) +
        body;
    co_await asio::async_write(sock, asio::buffer(res), use_tuple);
    boost::system::error_code ignore;
    sock.shutdown(tcp::socket::shutdown_send, ignore);
    // Closing a socket with unread input can make TCP send a reset, which may cost the peer the
    // answer. Reading until the peer closes avoids that.
    char drain[1024];
    while (true) {
      auto [rec, rn] = co_await sock.async_read_some(asio::buffer(drain), use_tuple);
      if (rec) break;
    }
  };
}

// The returned code is always set: a normal end shows as asio's eof, and other codes mean the
// connection broke.
asio::awaitable<std::pair<boost::system::error_code, std::string>> readAll(tcp::socket& s) {
  std::string out;
  char buf[16384];
  while (true) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
    out.append(buf, n);
    if (ec) co_return std::pair{ec, out};
  }
}

std::uint16_t unusedPort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

std::uint16_t restartablePort() {
  unsigned low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  // With low at 32768 the candidates are 10000 to 32766. If low is 11000 or less, too little room
  // is left below it and 30000 serves as the limit.
  const unsigned first = 10000, last = low > first + 1000 ? low - 1 : 30000;
  // Starting from the process id spreads parallel test programs apart. With id 12345 and the range
  // above, next starts at 22345 and the first port tried is 10000 + 22345 % 22767 = 32345. The
  // counter runs on across calls, so later calls move to other ports.
  static std::atomic<unsigned> next{first + static_cast<unsigned>(::getpid()) % (last - first)};
  asio::io_context io;
  for (unsigned tries = 0; tries < last - first; ++tries) {
    const auto port = static_cast<std::uint16_t>(first + next++ % (last - first));
    boost::system::error_code ec;
    tcp::acceptor a(io);
    a.open(tcp::v4(), ec);
    // Lets the bind succeed on a port whose earlier connections are still in TIME_WAIT, as after a
    // server restart.
    a.set_option(tcp::acceptor::reuse_address(true), ec);
    a.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (!ec) return port;
  }
  return unusedPort();
}

std::uint16_t refusingPort() {
  struct Held {
    Held() : sock(io) {
      // No address reuse: no other socket may bind the port while this one holds it.
      sock.open(tcp::v4());
      ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);  // not handed to child processes
      sock.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    }
    // Declared before sock, which is built from it and must be destroyed first.
    asio::io_context io;
    tcp::socket sock;
  };
  // Created on the first call and kept, so each call returns the same port.
  static const Held held;
  return held.sock.local_endpoint().port();
}

bool haveIPv6Loopback() {
  asio::io_context io;
  boost::system::error_code ec;
  tcp::acceptor a(io);
  a.open(tcp::v6(), ec);
  // Opening can succeed where ::1 is not configured, so the bind is tried too.
  if (!ec) a.bind(tcp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
  return !ec;
}

}  // namespace burrow::testsupport
