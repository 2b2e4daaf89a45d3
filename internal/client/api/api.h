// Client of the tunnel server's HTTP control-plane API: tunnels, certificate binding and the
// bridge's WebSocket URL. Every request goes through one routine that bounds the answer, turns
// non-success answers into APIError and retries with jittered exponential back-off.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/client/common/clock.h"
#include "internal/client/common/context.h"
#include "internal/client/common/error.h"
#include "internal/client/common/lookup.h"

namespace burrow::api {

// A server answer with a status outside 200 to 299. Carried as the payload of a burrow::Error:
// find it anywhere in a chain with err.find<APIError>() and branch on Status.
struct APIError {
  int Status = 0;
  // The server's text as it came, clipped: Tag to 100 bytes, Message to 300 (cut before a
  // UTF-8 sequence, then "…").
  std::string Tag;      // "_tag" of the JSON error body
  std::string Message;  // "message", else the trimmed body, else the status's reason phrase
  std::chrono::nanoseconds RetryAfter{0};  // whole seconds of Retry-After; zero when absent

  // "Tag: Message" when Tag is set, else "api returned HTTP <Status>: Message", with control
  // characters in Tag and Message escaped (escapeControl) so the text stays one line.
  std::string Error() const;
  // The error value whose text is Error() and whose payload is this record.
  burrow::Error toError() const;

  bool operator==(const APIError&) const = default;
};

struct TunnelInfo {
  std::string ID;             // "id"
  std::string Hostname;       // "hostname"; may be empty
  std::string State;          // "state"
  std::string CertificateID;  // "certificateID"

  bool operator==(const TunnelInfo&) const = default;
};

struct CertState {
  std::string Type;         // "type": "ready", "issuing", "failed" or any other value
  std::string Token;        // "token"
  std::string Key;          // "key"
  std::string Certificate;  // "certificate": PEM, leaf first
  std::string Chain;        // "chain": PEM; may be empty
  std::string Expiry;       // "expiry": RFC 3339; may be empty
  std::string Reason;       // "reason": why "failed"

  bool operator==(const CertState&) const = default;
};

struct CertificateInfo {
  std::string ID;   // "id"
  CertState State;  // "state"

  bool operator==(const CertificateInfo&) const = default;
};

// What CreateTunnel returns: the tunnel and the bearer token for every later call.
struct CreatedTunnel {
  TunnelInfo Tunnel;
  std::string Token;
};

// Settings that tests change; the product uses the defaults.
struct Options {
  // Overall limit of one request: connecting, TLS, sending and reading the whole answer.
  std::chrono::nanoseconds Timeout = std::chrono::seconds(30);
  // Back-off waits run through this clock (a test clock shortens or records them).
  const Clock* WaitClock = &systemClock();
  // Name lookups of the API host; the system's when empty.
  LookupFunc Lookup = {};
};

// Immutable once built and cheap to copy: copies share one HTTP client.
// Failures of an operation: its decoding errors carry its prefix ("get tunnel: ...",
// "certificate response: ...", "create tunnel: ..."); everything else comes unwrapped from the
// request routine: an APIError, a transport error ("Get \"<url>\": connect: connection refused",
// with a password in the URL shown as "***"; it wraps the context's error when the context ended
// mid-request), or the context's error
// when it ended during a back-off wait. Operations are
// coroutines on the caller's executor; each keeps the shared state alive while it runs, so the
// owner may replace its copy at any time. Parameters are copied before the first suspension.
class APIClient {
 public:
  // Base with every trailing "/" removed.
  const std::string& Base() const;

  boost::asio::awaitable<Result<CreatedTunnel>> CreateTunnel(const Context& ctx) const;
  boost::asio::awaitable<Result<TunnelInfo>> GetTunnel(const Context& ctx, std::string id,
                                                       std::string token) const;
  // csr is PEM text.
  boost::asio::awaitable<Result<CertificateInfo>> BindCertificate(const Context& ctx,
                                                                  std::string id, std::string token,
                                                                  std::string csr) const;
  boost::asio::awaitable<Result<CertificateInfo>> GetCertificate(const Context& ctx, std::string id,
                                                                 std::string token) const;
  boost::asio::awaitable<Result<void>> DeleteTunnel(const Context& ctx, std::string id,
                                                    std::string token) const;

  // The bridge URL: ws or wss, the base's user, host and port, "/api/tunnel/<id>/connect".
  // Makes no request.
  Result<std::string> WebSocketURL(std::string_view id) const;

  // Whether both are copies of one client (and so share its HTTP client).
  bool sameClient(const APIClient& other) const { return s_ == other.s_; }

  struct Shared;  // the HTTP client and the settings, shared by copies

 private:
  friend APIClient NewAPIClient(std::string_view base, Options opts);
  explicit APIClient(std::shared_ptr<const Shared> s) : s_(std::move(s)) {}
  std::shared_ptr<const Shared> s_;
};

// The client for an API base URL ("https://host[:port][/prefix]"). For https the server's
// certificate is verified against the system's trusted roots (OpenSSL's default verify paths,
// so SSL_CERT_FILE and SSL_CERT_DIR apply as they are set now; the loaded roots are shared by
// every client, see identity::sharedTLSClientContext) and the host name.
APIClient NewAPIClient(std::string_view base, Options opts);
APIClient NewAPIClient(std::string_view base);

}  // namespace burrow::api
