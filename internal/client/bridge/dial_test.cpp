// The dialled target socket: what the reactor watches it for, and that a write which has to wait
// still completes.
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "internal/client/bridge/dial.h"
#include "internal/client/common/format.h"
#include "tests/support/asio_run.h"

namespace burrow::bridge {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The events that one of this process's epoll sets watches descriptor fd for, from
// /proc/self/fdinfo; nothing when no set has it.
std::optional<unsigned> epollEvents(int fd) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      // "tfd:        9 events:       19 data: ..."
      if (line.rfind("tfd:", 0) != 0) continue;
      std::istringstream fields(line);
      std::string tfd, eventsLabel;
      int target = -1;
      std::string events;
      fields >> tfd >> target >> eventsLabel >> events;
      if (target == fd && eventsLabel == "events:")
        return unsigned(std::stoul(events, nullptr, 16));
    }
  }
  return std::nullopt;
}

// A dialled target is watched for input only; the connect's wait for room does not stay behind
// to wake the thread after every write. A write that has to wait for room still completes once
// the target reads.
TEST(DialTarget, WatchedForInputOnlyAndAWriteThatWaitsStillCompletes) {
  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket peer(io);
  acceptor.async_accept(peer, [](boost::system::error_code) {});
  tcp::socket sock(io);
  std::optional<std::expected<void, dialError>> dialed;
  config::Route route{format("127.0.0.1:%d", int(acceptor.local_endpoint().port())), ""};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        dialed = co_await dialTarget(Context(), sock, route, "192.0.2.1:4000", "web.tunnel.test",
                                     std::chrono::seconds(10), {});
      },
      asio::detached);
  ASSERT_TRUE(testsupport::runUntil(io, [&] { return dialed.has_value() && peer.is_open(); }));
  ASSERT_TRUE(*dialed) << dialed->error().err.message();

  auto events = epollEvents(sock.native_handle());
  ASSERT_TRUE(events.has_value()) << "the socket is in no epoll set";
  EXPECT_NE(*events & EPOLLIN, 0u);
  EXPECT_EQ(*events & EPOLLOUT, 0u) << "events " << std::hex << *events;

  // Fill the socket until it takes no more, then write more than that and let it wait.
  int small = 16 * 1024;
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(peer.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sock.non_blocking(true);
  const std::string chunk(64 * 1024, 'x');
  std::size_t sent = 0;
  while (true) {
    boost::system::error_code ec;
    std::size_t n = sock.write_some(asio::buffer(chunk), ec);
    if (ec == asio::error::would_block) break;
    ASSERT_FALSE(ec) << ec.message();
    sent += n;
  }
  bool written = false;
  asio::async_write(sock, asio::buffer(chunk), [&](boost::system::error_code ec, std::size_t n) {
    EXPECT_FALSE(ec) << ec.message();
    sent += n;
    written = true;
  });
  testsupport::runReady(io);
  EXPECT_FALSE(written) << "the socket was not full";
  std::size_t got = 0;
  std::string sink(64 * 1024, '\0');
  std::function<void()> drain = [&] {
    peer.async_read_some(asio::buffer(sink), [&](boost::system::error_code ec, std::size_t n) {
      got += n;
      if (!ec && !(written && got == sent)) drain();
    });
  };
  drain();
  ASSERT_TRUE(testsupport::runUntil(io, [&] { return written && got == sent; }));
  EXPECT_EQ(got, sent);
}

}  // namespace
}  // namespace burrow::bridge
