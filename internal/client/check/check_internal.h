// The probes with their knobs exposed: the clock that scales the time-outs and a resolver
// override, so that tests can send a public host name to a loopback port. The product uses the
// defaults through check.h and check_async.h.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/client/check/check.h"
#include "internal/client/common/clock.h"

namespace burrow::check::detail {

struct Options {
  // Scales the dial and handshake time-outs and stamps RouteCheck::Checked.
  const Clock* clock = &systemClock();
  // When set and it returns a value, that value replaces name resolution for (host, port).
  std::function<std::optional<std::vector<boost::asio::ip::tcp::endpoint>>(std::string_view host,
                                                                           std::string_view port)>
      resolve;
  // When set, the leaf served at a public URL is compared with the first certificate of this
  // file.
  std::string certFile;
};

// The probes run on the awaiting coroutine's executor, which must be single-threaded (an
// io_context run by one thread, or a strand). The arguments must outlive the returned awaitable.
boost::asio::awaitable<ProbeResult> checkLocal(const Context& ctx, std::string_view target,
                                               const Options& opts);
boost::asio::awaitable<ProbeResult> checkPublic(const Context& ctx, std::string_view publicURL,
                                                const Options& opts);
// The public probe with its hops. localDown says that the route's local probe failed: when this
// client answers the handshake, the probe then watches the bridged connection until it ends or
// the handshake's deadline passes.
boost::asio::awaitable<PublicProbe> probePublic(const Context& ctx, std::string_view publicURL,
                                                bool localDown, const Options& opts);
boost::asio::awaitable<RouteCheck> checkRoute(const Context& ctx, const config::Config& cfg,
                                              std::string_view name, const Options& opts);
boost::asio::awaitable<std::vector<RouteCheck>> checkAll(const Context& ctx,
                                                         const config::Config& cfg,
                                                         const Options& opts);

}  // namespace burrow::check::detail
