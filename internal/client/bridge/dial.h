// The local target of a bridged connection: looked up, connected within the dial limit and, when
// the route asks for it, sent its PROXY header before any other byte.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <expected>
#include <string_view>

#include "internal/client/common/context.h"
#include "internal/client/common/error.h"
#include "internal/client/common/lookup.h"
#include "internal/client/config/config.h"

namespace burrow::bridge {

// Which step of reaching the target failed: each has its own log line and reset code.
enum class dialStep { connect, proxyHeader };

struct dialError {
  dialStep step;
  Error err;
};

// Connects sock to route.Target within timeout and writes the route's PROXY header for peer and
// sni. Ending life (the connection's teardown) aborts the lookup and the connect; closing sock
// aborts the header write.
boost::asio::awaitable<std::expected<void, dialError>> dialTarget(
    const Context& life, boost::asio::ip::tcp::socket& sock, const config::Route& route,
    std::string_view peer, std::string_view sni, std::chrono::steady_clock::duration timeout,
    const LookupFunc& lookup);

}  // namespace burrow::bridge
