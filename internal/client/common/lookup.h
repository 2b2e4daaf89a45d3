// Name lookups that never hold up a caller: IP literals need none, and a real lookup runs on a
// thread of its own, so that the end of the caller's context returns at once. getaddrinfo
// cannot be interrupted, and Asio's resolver keeps its io_context busy until it returns; a
// stalled name server must not hold a stop, a deadline or io_context::run().
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/client/common/context.h"
#include "internal/client/common/error.h"

namespace burrow {

using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;

// A blocking lookup of host for port: the addresses, or why there are none ("lookup HOST: ...").
// It runs on a thread of its own and may outlive the caller; tests inject one.
using LookupFunc =
    std::function<Result<Endpoints>(const std::string& host, const std::string& port)>;

// getaddrinfo for TCP, IPv4 and IPv6, without AI_ADDRCONFIG (a machine with only loopback
// addresses must still reach "::1").
Result<Endpoints> systemLookup(const std::string& host, const std::string& port);

// The endpoint of an IP literal (without brackets) and a decimal port, or nothing.
std::optional<boost::asio::ip::tcp::endpoint> literalEndpoint(std::string_view host,
                                                              std::string_view port);

// The endpoints of host and port: an IP literal at once, anything else through lookup
// (systemLookup when empty) on its own thread. Returns as soon as ctx ends, with ctx's error;
// the abandoned lookup finishes in the background and touches nothing of the caller. Run on a
// single-threaded executor.
boost::asio::awaitable<Result<Endpoints>> lookupHost(const Context& ctx, std::string host,
                                                     std::string port,
                                                     const LookupFunc& lookup = {});

}  // namespace burrow
