// The coroutine forms of the route checks, for code that runs on an Asio executor. They run on
// the awaiting coroutine's executor, which must run one handler at a time (an io_context run by
// one thread, or a strand); CheckAll starts one task per route on it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "internal/client/check/check.h"

namespace burrow::check::async {

boost::asio::awaitable<ProbeResult> CheckLocal(Context ctx, std::string target);
boost::asio::awaitable<ProbeResult> CheckPublic(Context ctx, std::string publicURL);
boost::asio::awaitable<RouteCheck> CheckRoute(Context ctx, config::Config cfg, std::string name);
boost::asio::awaitable<std::vector<RouteCheck>> CheckAll(Context ctx, config::Config cfg);

}  // namespace burrow::check::async
