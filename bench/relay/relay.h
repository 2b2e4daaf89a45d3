// The relay benchmark's parts: the arguments, the state the bridge client and the visitors share,
// and the jobs, each compiled in a unit of its own (relay_api.cpp, relay_bridge_ws.cpp,
// relay_bridge_wss.cpp, relay_visitor.cpp).
#pragma once

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

#include "tools/devserver/test_names.h"

namespace relaybench {

using namespace devserver::test::names;
using Clock = std::chrono::steady_clock;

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
  // Round trips of 64 bytes on one visitor (the bridge client echoes them) instead of bulk.
  int pings = 0;
  std::size_t helloSize = 0;
};

struct Shared {
  std::vector<double> rttMicros;
  std::atomic<int> upEnded{0};
  std::atomic<int> downDone{0};
  std::atomic<bool> upstreamDone{false};
  Clock::time_point upEnd, downStart, downEnd;
  std::atomic<std::size_t> upBytes{0};
  std::atomic<std::size_t> downBytes{0};
};

// Through the server's API (over TLS when a.caFile names the server's CA): a new tunnel's id
// and token, and a tunnel's hostname.
std::pair<std::string, std::string> createTunnel(const Args& a, asio::ssl::context& tls);
std::string hostnameOf(const Args& a, asio::ssl::context& tls, const std::string& id,
                       const std::string& token);

// The bridge client over ws or wss: attaches, counts the visitors' bytes until every stream has
// ended, then sends a.bytes down every connection and ends them.
asio::awaitable<void> bridgeWs(const Args& a, std::string id, std::string token, Shared& sh);
asio::awaitable<void> bridgeWss(const Args& a, std::string id, std::string token, Shared& sh,
                                asio::ssl::context& tls);

// One visitor: a ClientHello for hostname, a.bytes up, then reads until the server closes.
asio::awaitable<void> visitor(const Args& a, std::string hostname, Shared& sh);
// One visitor: a ClientHello, then a.pings round trips of 64 bytes, each timed.
asio::awaitable<void> pingVisitor(const Args& a, std::string hostname, Shared& sh);
// The ClientHello every visitor opens with.
std::string visitorHello(const std::string& hostname);

}  // namespace relaybench
