// Loopback peers for tests: a TCP server on 127.0.0.1 (or ::1) with a thread of its own that
// serves each connection with a coroutine, the usual handlers (echo, sink, one HTTP answer), and
// a port that nothing listens on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/wait.h"

namespace burrow::testsupport {

class Target {
 public:
  using Handler = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;
  explicit Target(Handler fn, bool v6 = false);
  ~Target();
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  // "127.0.0.1:port" or "[::1]:port".
  std::string address() const;
  std::uint16_t port() const { return port_; }
  // Connections accepted so far.
  std::size_t accepted() const { return accepted_->get(); }
  bool waitAccepted(std::size_t n, std::chrono::milliseconds timeout = patience) const;

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  Handler fn_;
  bool v6_;
  std::uint16_t port_ = 0;
  std::shared_ptr<Watched<std::size_t>> accepted_ = std::make_shared<Watched<std::size_t>>(0);
  std::thread thread_;
};

// Echoes every byte; half-closes after the peer's end.
Target::Handler echo();
// Reads until the peer's end and hands what it read to done (on the target's thread).
Target::Handler sink(std::function<void(std::string)> done = nullptr);
// Answers one HTTP request per connection with 200 and body, then closes.
Target::Handler httpAnswer(std::string body);

// Reads everything from a socket until end of input.
boost::asio::awaitable<std::pair<boost::system::error_code, std::string>> readAll(
    boost::asio::ip::tcp::socket& s);

// A loopback port that nothing listens on (bound, then released), for refused connections.
std::uint16_t unusedPort();

// A free loopback port below the kernel's ephemeral range, for a server that must listen on the
// same port again after a restart: outgoing connections never take such a port meanwhile.
std::uint16_t restartablePort();

// A loopback port that refuses connections for the life of the process: bound without listening,
// so that no other program can take it meanwhile, as one can a port that was only found free.
std::uint16_t refusingPort();

// Whether ::1 can be bound here.
bool haveIPv6Loopback();

}  // namespace burrow::testsupport
