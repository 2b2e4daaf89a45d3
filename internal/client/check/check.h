// Route reachability checks: does a route's local target accept connections, and does its
// public URL complete a TLS handshake? Given the installed certificate file, the public probe
// also proves that the answer came from this client (the served leaf is the installed one) and
// names the hop of the visitor's way that failed. Blocking forms for the desktop's background
// thread; the coroutine forms are in check_async.h. Every failure is reported inside the result.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/client/common/context.h"
#include "internal/client/common/error.h"
#include "internal/client/common/timefmt.h"
#include "internal/client/config/config.h"

namespace burrow::check {

// The hops of a visitor's way to a route's target, in the order the visitor passes them, and
// the configuration before any of them.
enum class Hop {
  None,               // every hop passed
  Configuration,      // no such route, or no public hostname yet
  NameResolution,     // the public name did not resolve
  TCPConnect,         // the server's port refused or did not answer
  TLSTrust,           // the handshake or the verification of the served chain failed
  OtherCertificate,   // a trusted certificate answers, but not the installed one
  BridgeNotAttached,  // the server took the connection, but no client answered the handshake
  LocalTarget,        // this client answered, but the route's target does not accept
};

// A stable identifier ("tls-trust"), for logs and tests.
std::string_view HopName(Hop hop);
// The hop in words for the user ("TLS trust").
std::string_view HopText(Hop hop);

// The result of checking one route; kept in memory only.
struct RouteCheck {
  std::string Route;  // "@" or one DNS label
  bool LocalUp = false;
  bool PublicUp = false;
  std::string LocalError;   // empty when LocalUp
  std::string PublicError;  // empty when PublicUp
  Time Checked{};           // when this route's check began

  // These carry initializers, so that braces listing only the fields above stay warning-free.
  Hop FailedHop = Hop::None;  // the first hop of the visitor's way that failed
  std::string HopDetail{};    // what was seen there; may also be set when no hop failed
  // SHA-256 of the leaf certificate, upper-case hex pairs joined by ":", as
  // "openssl x509 -fingerprint -sha256" prints it; empty when none was seen or read.
  std::string ServedFingerprint{};     // served at the public URL during the handshake
  std::string InstalledFingerprint{};  // the first certificate of the certificate file

  bool operator==(const RouteCheck&) const = default;
};

// The outcome of one probe: up, or the reason it is not.
struct ProbeResult {
  bool Up = false;
  std::string Detail;  // empty when Up

  bool operator==(const ProbeResult&) const = default;
};

// The public probe with what it learnt about the hops.
struct PublicProbe {
  ProbeResult Result;  // as CheckPublic reports it
  Hop FailedHop = Hop::None;
  std::string HopDetail;
  std::string ServedFingerprint;
  std::string InstalledFingerprint;

  bool operator==(const PublicProbe&) const = default;
};

inline constexpr std::string_view noPublicHostname = "no public hostname";
inline constexpr std::string_view routeNotFound = "route not found";
inline constexpr std::string_view otherCertificateAnswers =
    "a different certificate answers for this name";

// The fingerprint (as in RouteCheck) of the first certificate in PEM text.
Result<std::string> CertificateFingerprint(std::string_view pem);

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

// The same, comparing each served leaf with the first certificate of certFile (the
// configuration's certificate file); "" compares nothing.
RouteCheck CheckRoute(const Context& ctx, const config::Config& cfg, std::string_view name,
                      std::string_view certFile);
std::vector<RouteCheck> CheckAll(const Context& ctx, const config::Config& cfg,
                                 std::string_view certFile);

// "local 2/3 up · public 1/3 up".
std::string CheckSummary(const std::vector<RouteCheck>& results);

}  // namespace burrow::check
