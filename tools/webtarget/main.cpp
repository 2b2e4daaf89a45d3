// burrow-webtarget: a tiny local web page to route a tunnel to, so that a demo needs nothing
// outside the tree. Answers every request with one HTML page and closes the connection.
// Usage: burrow-webtarget [--listen HOST:PORT] (default 127.0.0.1:3000; port 0 picks one).
// Prints "listening on HOST:PORT" to stderr when ready; stops on SIGINT or SIGTERM.
#include <boost/asio.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "internal/client/common/hostport.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Upper bound on the bytes buffered while looking for the end of the request headers. If 16384
// bytes arrive without a blank line, the read fails and the connection is dropped unanswered.
constexpr std::size_t maxRequest = 16 * 1024;
constexpr auto requestTimeout = std::chrono::seconds(10);

const std::string page =
    "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Burrow</title></head>\n"
    "<body><h1>Hello through Burrow</h1>\n"
    "<p>This page is served by burrow-webtarget on loopback and reached through the tunnel.</p>\n"
    "</body></html>\n";

// Handles one connection, owning its socket until the coroutine ends. Method, path and body are
// never examined, so a POST to /x gets the same page as a GET to /.
asio::awaitable<void> serve(tcp::socket sock) {
  auto nothrow = asio::as_tuple(asio::use_awaitable);
  asio::steady_timer deadline(sock.get_executor());
  deadline.expires_after(requestTimeout);
  // One deadline covers both the read and the write. Closing the socket makes the pending
  // operation complete with an error, which resumes the coroutine; a cancelled wait arrives with
  // ec set and leaves the socket alone.
  deadline.async_wait([&sock](boost::system::error_code ec) {
    if (!ec) sock.close(ec);
  });
  std::string request;
  auto [ec, n] = co_await asio::async_read_until(sock, asio::dynamic_buffer(request, maxRequest),
                                                 "\r\n\r\n", nothrow);
  if (ec) co_return;
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
      std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
  co_await asio::async_write(sock, asio::buffer(answer), nothrow);
  boost::system::error_code ignore;
  sock.shutdown(tcp::socket::shutdown_send, ignore);
  deadline.cancel();
}

// Starts a separate coroutine per connection, so a slow client does not hold up the next accept.
// Closing the acceptor ends the loop through operation_aborted; other accept errors just lead to
// another try.
asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor) {
  auto nothrow = asio::as_tuple(asio::use_awaitable);
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(nothrow);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(), serve(std::move(sock)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:3000";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // A trailing --listen with no value falls through to the usage message. If the option is
    // repeated, the last value wins.
    if ((arg == "--listen" || arg == "-listen") && i + 1 < argc) {
      listen = argv[++i];
    } else {
      std::fputs("usage: burrow-webtarget [--listen HOST:PORT]\n", stderr);
      return 2;
    }
  }
  auto hp = burrow::SplitHostPort(listen);
  if (!hp) {
    std::fprintf(stderr, "burrow-webtarget: --listen %s: %s\n", listen.c_str(),
                 hp.error().message().c_str());
    return 2;
  }
  asio::io_context io;
  boost::system::error_code ec;
  // Only literal addresses are accepted, with no name lookup, so localhost:3000 is refused.
  auto addr = asio::ip::make_address(std::string(hp->host), ec);
  if (ec) {
    std::fprintf(stderr, "burrow-webtarget: --listen %s: not an IP address\n", listen.c_str());
    return 2;
  }
  tcp::acceptor acceptor(io);
  unsigned short port = 0;
  auto [end, perr] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  // The whole text must be a number that fits 16 bits: 80x stops early at the x, and 70000 is out
  // of range.
  if (perr != std::errc() || end != hp->port.data() + hp->port.size() || hp->port.empty()) {
    std::fprintf(stderr, "burrow-webtarget: --listen %s: bad port\n", listen.c_str());
    return 2;
  }
  tcp::endpoint ep(addr, port);
  acceptor.open(ep.protocol(), ec);
  // Each step runs only if the earlier ones succeeded, so ec still holds the first failure when it
  // is reported.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "burrow-webtarget: listen %s: %s\n", listen.c_str(), ec.message().c_str());
    return 1;
  }
  // Asks the socket for its endpoint because with port 0 the system picks the real port during
  // bind.
  auto bound = acceptor.local_endpoint();
  std::fprintf(stderr, "listening on %s:%u\n", bound.address().to_string().c_str(), bound.port());
  asio::signal_set stop(io, SIGINT, SIGTERM);
  stop.async_wait([&](boost::system::error_code, int) {
    acceptor.close(ec);
    // Makes run() return without waiting for open connections, so responses in progress are cut
    // off.
    io.stop();
  });
  asio::co_spawn(io, acceptLoop(acceptor), asio::detached);
  io.run();
  return 0;
}
