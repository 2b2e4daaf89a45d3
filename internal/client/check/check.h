// Route reachability checks: does a route's local target accept connections, and does its
// public URL complete a TLS handshake? Blocking forms for the desktop's background thread; the
// coroutine forms are in check_async.h. Every failure is reported inside the result.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/client/common/context.h"
#include "internal/client/common/timefmt.h"
#include "internal/client/config/config.h"

namespace burrow::check {

// The result of checking one route; kept in memory only.
struct RouteCheck {
  std::string Route;  // "@" or one DNS label
  bool LocalUp = false;
  bool PublicUp = false;
  std::string LocalError;   // empty when LocalUp
  std::string PublicError;  // empty when PublicUp
  Time Checked{};           // when this route's check began

  bool operator==(const RouteCheck&) const = default;
};

// The outcome of one probe: up, or the reason it is not.
struct ProbeResult {
  bool Up = false;
  std::string Detail;  // empty when Up

  bool operator==(const ProbeResult&) const = default;
};

inline constexpr std::string_view noPublicHostname = "no public hostname";
inline constexpr std::string_view routeNotFound = "route not found";

// Each of these runs its own io_context on the calling thread until the probes end. Ending ctx
// aborts every dial and handshake in progress.

// Dials target ("host:port") within 3 s and closes the connection at once, sending nothing.
ProbeResult CheckLocal(const Context& ctx, std::string_view target);
// Completes a TLS handshake (1.2 or later, SNI, chain verified against the system's roots and
// the URL's host name) with the URL's host, port 443 unless the URL names one.
ProbeResult CheckPublic(const Context& ctx, std::string_view publicURL);
// The local probe, then the public probe at the route's URL; "route not found" for an
// unknown name.
RouteCheck CheckRoute(const Context& ctx, const config::Config& cfg, std::string_view name);
// All routes at once; one result per route in ascending byte order of the names. cfg must not
// change while the check runs.
std::vector<RouteCheck> CheckAll(const Context& ctx, const config::Config& cfg);

// "local 2/3 up · public 1/3 up".
std::string CheckSummary(const std::vector<RouteCheck>& results);

}  // namespace burrow::check
