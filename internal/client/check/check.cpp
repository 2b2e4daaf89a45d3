#include "internal/client/check/check.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/tls1.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>

#include "internal/client/check/check_async.h"
#include "internal/client/check/check_internal.h"
#include "internal/client/common/asio_context.h"
#include "internal/client/common/format.h"
#include "internal/client/common/fs.h"
#include "internal/client/common/hostport.h"
#include "internal/client/common/lookup.h"
#include "internal/client/common/strings.h"
#include "internal/client/config/config.h"
#include "internal/client/identity/openssl.h"
#include "internal/client/identity/tls_client.h"

namespace burrow::check {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::nanoseconds localDialTimeout = 3s;
constexpr std::chrono::nanoseconds publicDialTimeout = 5s;
constexpr std::chrono::nanoseconds publicIOTimeout = 5s;
constexpr std::string_view defaultPublicPort = "443";

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// "host:port", with an IPv6 literal in brackets.
std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return format("[%s]:%s", host, port);
  return format("%s:%s", host, port);
}

// An error_code's text in the lower-case form of the system's messages.
std::string errorText(const boost::system::error_code& ec) {
  return Error::fromErrorCode(std::error_code(ec)).message();
}

// Names below "localhost" are loopback (RFC 6761), as browsers and curl take them; many
// resolvers (glibc without nss-myhostname) do not answer for them.
bool belowLocalhost(std::string_view host) {
  std::string h = LowerASCII(host);
  if (h.ends_with('.')) h.pop_back();
  return h.size() > 10 && h.ends_with(".localhost");
}

// The system's answer, with names below "localhost" taken as loopback.
Result<Endpoints> probeLookup(const std::string& host, const std::string& port) {
  if (!belowLocalhost(host)) return systemLookup(host, port);
  auto v4 = systemLookup("127.0.0.1", port);
  auto v6 = systemLookup("::1", port);
  if (!v4 || v4->empty()) return (v6 && !v6->empty()) ? v6 : v4;
  if (v6) v4->insert(v4->end(), v6->begin(), v6->end());
  return v4;
}

// The endpoints for host and port, from the override or the system resolver, on a thread of
// their own (lookupHost), so that the end of stepCtx abandons a stalled lookup at once.
asio::awaitable<Result<Endpoints>> resolve(const Context& stepCtx, std::string_view host,
                                           std::string_view port, const detail::Options& opts) {
  LookupFunc lookup = probeLookup;
  if (opts.resolve) {
    lookup = [hook = opts.resolve](const std::string& h,
                                   const std::string& p) -> Result<Endpoints> {
      if (auto eps = hook(h, p)) return std::move(*eps);
      return probeLookup(h, p);
    };
  }
  co_return co_await lookupHost(stepCtx, std::string(host), std::string(port), lookup);
}

// A step of a probe under its own time limit: a child of the caller's context that ends at
// the deadline, and while it lives, the end of that child closes the socket (close rather than
// cancel, so that a close landing between two operations still stops the next one).
class BoundStep {
 public:
  BoundStep(const Context& parent, Context::Deadline deadline, const asio::any_io_executor& ex,
            tcp::socket& sock)
      : parent_(parent), step_(withDeadline(parent, deadline)) {
    guard_.emplace(step_.first, ex, [&sock] {
      boost::system::error_code ignored;
      sock.close(ignored);
    });
  }
  BoundStep(const BoundStep&) = delete;
  BoundStep& operator=(const BoundStep&) = delete;
  // The guard goes first, so that releasing the child does not close a socket that is in use.
  ~BoundStep() {
    guard_.reset();
    step_.second();
  }

  const Context& ctx() const { return step_.first; }
  bool ended() const { return step_.first.done(); }
  bool endedByOwnLimit() const { return ended() && !parent_.done(); }
  // Why the step ended early: the caller's context, or its own time limit.
  std::string endedText() const {
    if (auto err = parent_.err()) return err->message();
    return "i/o timeout";
  }

 private:
  const Context& parent_;
  std::pair<Context, CancelFunc> step_;
  std::optional<DoneGuard> guard_;
};

Context::Deadline deadlineAfter(std::chrono::steady_clock::time_point start,
                                std::chrono::nanoseconds d, const detail::Options& opts) {
  return start + opts.clock->realDuration(d);
}

// Why a dial failed, and in which of its two hops; an empty text is success.
struct DialFailure {
  std::string text;
  Hop hop = Hop::None;
};

// Connects sock to host:port, trying each address in turn, until the time-out or the end of
// ctx.
asio::awaitable<DialFailure> dial(const Context& ctx, tcp::socket& sock, std::string_view host,
                                  std::string_view port, std::chrono::nanoseconds timeout,
                                  const detail::Options& opts) {
  const std::string addr = joinHostPort(host, port);
  Hop hop = Hop::NameResolution;
  auto fail = [&](std::string_view why) {
    return DialFailure{format("dial tcp %s: %s", addr, why), hop};
  };

  auto ex = co_await asio::this_coro::executor;
  BoundStep step(ctx, deadlineAfter(std::chrono::steady_clock::now(), timeout, opts), ex, sock);

  auto endpoints = co_await resolve(step.ctx(), host, port, opts);
  if (step.ended()) co_return fail(step.endedText());
  if (!endpoints) co_return fail(endpoints.error().message());
  if (endpoints->empty()) co_return fail(format("lookup %s: no such host", host));
  hop = Hop::TCPConnect;

  std::string firstErr;
  for (const auto& ep : *endpoints) {
    boost::system::error_code ec;
    sock.close(ec);
    sock.open(ep.protocol(), ec);
    if (!ec) std::tie(ec) = co_await sock.async_connect(ep, useTuple);
    if (step.ended()) {
      sock.close(ec);
      co_return fail(step.endedText());
    }
    if (!ec) co_return DialFailure{};
    if (firstErr.empty()) firstErr = errorText(ec);
  }
  boost::system::error_code ignored;
  sock.close(ignored);
  co_return fail(firstErr);
}

// The handshake failure in words, with the verifier's reason when the chain or name was
// rejected ("certificate verify failed: hostname mismatch").
std::string handshakeText(SSL* ssl, const boost::system::error_code& ec) {
  if (auto why = identity::verifyFailure(ssl)) return "tls handshake: " + *why;
  if (ec == asio::ssl::error::stream_truncated || ec == asio::error::eof) {
    return "tls handshake: connection closed by peer";
  }
  std::string text = errorText(ec);
  // OpenSSL's reason strings arrive with the library's name appended; it adds nothing here.
  constexpr std::string_view library = " (SSL routines)";
  if (text.ends_with(library)) text.resize(text.size() - library.size());
  return format("tls handshake: %s", text);
}

// Host name and port of a public URL, or nothing when it has no host.
std::optional<std::pair<std::string, std::string>> publicAddress(std::string_view publicURL) {
  auto parsed = boost::urls::parse_uri_reference(publicURL);
  if (!parsed) return std::nullopt;
  // Boost.URL ends a port at its first non-digit and takes the rest for a path without the
  // leading "/" ("h:443x"); such a URL is malformed, not one for port 443.
  if (parsed->has_authority() && !parsed->encoded_path().empty() &&
      parsed->encoded_path().front() != '/') {
    return std::nullopt;
  }
  std::string host = parsed->host_address();
  if (host.empty()) return std::nullopt;
  std::string port = parsed->port();
  if (port.empty()) port = defaultPublicPort;
  return std::pair{std::move(host), std::move(port)};
}

// SHA-256 of the certificate's DER form, "AB:CD:...".
std::string fingerprintOf(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha256(), md, &len) != 1) {
    ERR_clear_error();
    return {};
  }
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(len * 3);
  for (unsigned int i = 0; i < len; ++i) {
    if (i > 0) out += ':';
    out += hex[md[i] >> 4];
    out += hex[md[i] & 0x0f];
  }
  return out;
}

Result<std::string> installedFingerprint(const std::string& certFile) {
  auto pem = ReadFile(certFile);
  if (!pem) return fail(errorf("installed certificate: %w", pem.error()));
  auto fp = CertificateFingerprint(*pem);
  if (!fp) return fail(errorf("installed certificate %s: %w", certFile, fp.error()));
  return fp;
}

// The leaf the server presented, also when its chain or name was rejected (the peer chain is
// kept then, the verified peer certificate is not).
std::string servedFingerprint(SSL* ssl) {
  if (X509* leaf = SSL_get0_peer_certificate(ssl)) return fingerprintOf(leaf);
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  if (chain != nullptr && sk_X509_num(chain) > 0) return fingerprintOf(sk_X509_value(chain, 0));
  return {};
}

// The process's verifying client context, wrapped for Asio; the wrapper owns one reference.
Result<std::unique_ptr<asio::ssl::context>> sharedClientContext() {
  auto shared = identity::sharedTLSClientContext();
  if (!shared) return fail(shared.error());
  SSL_CTX_up_ref(shared->get());
  return std::make_unique<asio::ssl::context>(shared->get());
}

// What the server sent during a handshake, before it ended.
struct HandshakeSeen {
  bool serverSpoke = false;  // at least one handshake message from the server
  std::optional<int> alert;  // the description of an alert from the server
};

void recordServerMessages(int write, int /*version*/, int contentType, const void* buf,
                          std::size_t len, SSL* /*ssl*/, void* arg) {
  if (write != 0 || arg == nullptr) return;
  auto* seen = static_cast<HandshakeSeen*>(arg);
  if (contentType == SSL3_RT_HANDSHAKE) seen->serverSpoke = true;
  if (contentType == SSL3_RT_ALERT && len >= 2 && !seen->alert) {
    seen->alert = static_cast<const unsigned char*>(buf)[1];
  }
}

// The hop that a failed handshake points at, the failure's text, and what that means.
//
// A tunnel server passes a visitor's handshake to the client attached for the name; with none
// attached it answers the ClientHello itself, with an unrecognized_name alert, a close, or
// nothing at all. None of these comes after a server handshake message, so silence up to the
// first one is the server's, and what follows is a TLS endpoint's.
std::tuple<Hop, std::string, std::string> classifyHandshake(SSL* ssl,
                                                            const boost::system::error_code& ec,
                                                            const HandshakeSeen& seen,
                                                            const BoundStep& step) {
  if (step.ended()) {
    std::string text = format("tls handshake: %s", step.endedText());
    if (seen.serverSpoke || !step.endedByOwnLimit()) return {Hop::TLSTrust, std::move(text), {}};
    return {Hop::BridgeNotAttached, std::move(text),
            "the server accepted the connection, but no TLS endpoint answered within the "
            "deadline"};
  }
  std::string text = handshakeText(ssl, ec);
  if (identity::verifyFailure(ssl) || seen.serverSpoke) return {Hop::TLSTrust, std::move(text), {}};
  if (seen.alert == TLS1_AD_UNRECOGNIZED_NAME) {
    return {Hop::BridgeNotAttached, std::move(text),
            "the server knows no attached client for this name (TLS alert unrecognized_name)"};
  }
  if (!seen.alert && (ec == asio::ssl::error::stream_truncated || ec == asio::error::eof ||
                      ec == asio::error::connection_reset)) {
    return {Hop::BridgeNotAttached, std::move(text),
            "the server closed the connection before any TLS endpoint answered"};
  }
  return {Hop::TLSTrust, std::move(text), {}};
}

// After a handshake with this client: how the bridged connection went on until the step's end.
// A target that does not accept makes the client reset the connection at once.
asio::awaitable<std::string> watchBridged(asio::ssl::stream<tcp::socket&>& stream,
                                          const BoundStep& step) {
  char byte = 0;
  auto [ec, n] = co_await stream.async_read_some(asio::buffer(&byte, 1), useTuple);
  if (step.ended()) co_return "the bridged connection stayed open until the deadline";
  if (!ec && n > 0) co_return "the target answered through the bridge";
  co_return "the bridged connection was closed right after the handshake";
}

asio::awaitable<void> fillSlot(const Context& ctx, const config::Config& cfg,
                               const std::string& name, RouteCheck& slot,
                               const detail::Options& opts) {
  slot = co_await detail::checkRoute(ctx, cfg, name, opts);
}

template <class T>
T runBlocking(asio::awaitable<T> aw) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) out = std::move(value);
  });
  io.run();
  // Only allocation failure can land here; it is as fatal as anywhere else.
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

const detail::Options& defaultOptions() {
  static const detail::Options opts;
  return opts;
}

}  // namespace

namespace detail {

asio::awaitable<ProbeResult> checkLocal(const Context& ctx, std::string_view target,
                                        const Options& opts) {
  auto hostPort = SplitHostPort(target);
  // A target without a port number is refused here rather than left to the resolver.
  if (hostPort && hostPort->port.empty()) hostPort = fail("missing port in address");
  if (!hostPort) {
    co_return ProbeResult{false, format("address %s: %s", target, hostPort.error().message())};
  }
  // Copies: target need not outlive the first suspension.
  const std::string host(hostPort->host);
  const std::string port(hostPort->port);
  tcp::socket sock(co_await asio::this_coro::executor);
  auto err = co_await dial(ctx, sock, host, port, localDialTimeout, opts);
  boost::system::error_code ignored;
  sock.close(ignored);
  if (!err.text.empty()) co_return ProbeResult{false, std::move(err.text)};
  co_return ProbeResult{true, ""};
}

asio::awaitable<ProbeResult> checkPublic(const Context& ctx, std::string_view publicURL,
                                         const Options& opts) {
  auto probe = co_await probePublic(ctx, publicURL, false, opts);
  co_return std::move(probe.Result);
}

asio::awaitable<PublicProbe> probePublic(const Context& ctx, std::string_view publicURL,
                                         bool localDown, const Options& opts) {
  PublicProbe out;
  auto failed = [&out](Hop hop, std::string text, std::string detail = {}) {
    out.Result = ProbeResult{false, std::move(text)};
    out.FailedHop = hop;
    out.HopDetail = std::move(detail);
    return std::move(out);
  };
  auto hostPort = publicAddress(publicURL);
  if (!hostPort) {
    co_return failed(Hop::Configuration, std::string(noPublicHostname),
                     "the tunnel has no public hostname yet");
  }
  const auto& [host, port] = *hostPort;

  // Read before any network activity, so that a file replaced during the probe does not count.
  std::optional<std::string> installed;
  std::string installedError;
  if (!opts.certFile.empty()) {
    auto fp = installedFingerprint(opts.certFile);
    if (fp) {
      installed = *fp;
      out.InstalledFingerprint = *fp;
    } else {
      installedError = fp.error().message();
    }
  }

  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  auto dialled = co_await dial(ctx, sock, host, port, publicDialTimeout, opts);
  if (!dialled.text.empty()) co_return failed(dialled.hop, std::move(dialled.text));
  const auto dialledAt = std::chrono::steady_clock::now();

  auto tls = sharedClientContext();
  if (!tls) co_return failed(Hop::TLSTrust, tls.error().message());

  asio::ssl::stream<tcp::socket&> stream(sock, **tls);
  SSL* ssl = stream.native_handle();
  // Whatever parses as an IP address is checked as one; a name must match whole labels.
  boost::system::error_code addrErr;
  asio::ip::make_address(host, addrErr);
  identity::TLSPeer peer{.host = host, .isAddress = !addrErr, .noPartialWildcards = true};
  if (auto set = identity::setTLSPeer(ssl, peer); !set) {
    co_return failed(Hop::TLSTrust, set.error().message());
  }
  HandshakeSeen seen;
  SSL_set_msg_callback(ssl, recordServerMessages);
  SSL_set_msg_callback_arg(ssl, &seen);

  // Reads and writes of the handshake, and the watch of the bridged connection after it, share
  // one deadline, counted from the end of the dial.
  const auto deadline = deadlineAfter(dialledAt, publicIOTimeout, opts);
  std::string handshakeErr;
  Hop hop = Hop::None;
  std::string hopDetail;
  std::string watched;
  {
    BoundStep step(ctx, deadline, ex, sock);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, useTuple);
    out.ServedFingerprint = servedFingerprint(ssl);
    if (ec) {
      std::tie(hop, handshakeErr, hopDetail) = classifyHandshake(ssl, ec, seen, step);
    } else if (installed && *installed == out.ServedFingerprint && localDown) {
      watched = co_await watchBridged(stream, step);
    }
  }
  SSL_set_msg_callback(ssl, nullptr);
  boost::system::error_code ignored;
  sock.close(ignored);
  if (!handshakeErr.empty()) co_return failed(hop, std::move(handshakeErr), std::move(hopDetail));

  if (installed && *installed != out.ServedFingerprint) {
    co_return failed(Hop::OtherCertificate, std::string(otherCertificateAnswers),
                     "the certificate served at this name is not the one installed here: "
                     "another server or client answers for it");
  }
  out.Result = ProbeResult{true, ""};
  if (!watched.empty()) {
    out.HopDetail = std::move(watched);
  } else if (!installedError.empty()) {
    out.HopDetail = format("the served certificate was not compared: %s", installedError);
  } else if (!installed) {
    out.HopDetail = "the served certificate was not compared with an installed one";
  }
  co_return out;
}

asio::awaitable<RouteCheck> checkRoute(const Context& ctx, const config::Config& cfg,
                                       std::string_view name, const Options& opts) {
  RouteCheck rc;
  rc.Route = std::string(name);
  rc.Checked = opts.clock->now();
  auto it = cfg.Routes.find(rc.Route);
  if (it == cfg.Routes.end()) {
    rc.LocalError = std::string(routeNotFound);
    rc.PublicError = std::string(routeNotFound);
    rc.FailedHop = Hop::Configuration;
    rc.HopDetail = format("no route named %q", name);
    co_return rc;
  }
  auto local = co_await checkLocal(ctx, it->second.Target, opts);
  rc.LocalUp = local.Up;
  rc.LocalError = std::move(local.Detail);
  auto pub = co_await probePublic(ctx, cfg.RouteURL(name), !rc.LocalUp, opts);
  rc.PublicUp = pub.Result.Up;
  rc.PublicError = std::move(pub.Result.Detail);
  rc.FailedHop = pub.FailedHop;
  rc.HopDetail = std::move(pub.HopDetail);
  rc.ServedFingerprint = std::move(pub.ServedFingerprint);
  rc.InstalledFingerprint = std::move(pub.InstalledFingerprint);
  // The public way passed: what is left is the target behind this client.
  if (rc.FailedHop == Hop::None && !rc.LocalUp) {
    rc.FailedHop = Hop::LocalTarget;
    rc.HopDetail = rc.HopDetail.empty() ? format("local: %s", rc.LocalError)
                                        : format("%s; local: %s", rc.HopDetail, rc.LocalError);
  }
  co_return rc;
}

asio::awaitable<std::vector<RouteCheck>> checkAll(const Context& ctx, const config::Config& cfg,
                                                  const Options& opts) {
  // The map keeps its keys in ascending byte order already.
  std::vector<std::string> names;
  names.reserve(cfg.Routes.size());
  for (const auto& entry : cfg.Routes) names.push_back(entry.first);
  std::vector<RouteCheck> results(names.size());
  if (names.empty()) co_return results;

  auto ex = co_await asio::this_coro::executor;
  using Task = decltype(asio::co_spawn(ex, std::declval<asio::awaitable<void>>(), asio::deferred));
  std::vector<Task> tasks;
  tasks.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    tasks.push_back(
        asio::co_spawn(ex, fillSlot(ctx, cfg, names[i], results[i], opts), asio::deferred));
  }
  // Each task writes only its own slot; the slots are read once all of them have finished.
  co_await asio::experimental::make_parallel_group(std::move(tasks))
      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  co_return results;
}

}  // namespace detail

namespace async {

asio::awaitable<ProbeResult> CheckLocal(Context ctx, std::string target) {
  co_return co_await detail::checkLocal(ctx, target, defaultOptions());
}

asio::awaitable<ProbeResult> CheckPublic(Context ctx, std::string publicURL) {
  co_return co_await detail::checkPublic(ctx, publicURL, defaultOptions());
}

asio::awaitable<RouteCheck> CheckRoute(Context ctx, config::Config cfg, std::string name) {
  co_return co_await detail::checkRoute(ctx, cfg, name, defaultOptions());
}

asio::awaitable<std::vector<RouteCheck>> CheckAll(Context ctx, config::Config cfg) {
  co_return co_await detail::checkAll(ctx, cfg, defaultOptions());
}

}  // namespace async

ProbeResult CheckLocal(const Context& ctx, std::string_view target) {
  return runBlocking(async::CheckLocal(ctx, std::string(target)));
}

ProbeResult CheckPublic(const Context& ctx, std::string_view publicURL) {
  return runBlocking(async::CheckPublic(ctx, std::string(publicURL)));
}

RouteCheck CheckRoute(const Context& ctx, const config::Config& cfg, std::string_view name) {
  return runBlocking(detail::checkRoute(ctx, cfg, name, defaultOptions()));
}

std::vector<RouteCheck> CheckAll(const Context& ctx, const config::Config& cfg) {
  return runBlocking(detail::checkAll(ctx, cfg, defaultOptions()));
}

RouteCheck CheckRoute(const Context& ctx, const config::Config& cfg, std::string_view name,
                      std::string_view certFile) {
  detail::Options opts;
  opts.certFile = std::string(certFile);
  return runBlocking(detail::checkRoute(ctx, cfg, name, opts));
}

std::vector<RouteCheck> CheckAll(const Context& ctx, const config::Config& cfg,
                                 std::string_view certFile) {
  detail::Options opts;
  opts.certFile = std::string(certFile);
  return runBlocking(detail::checkAll(ctx, cfg, opts));
}

std::string_view HopName(Hop hop) {
  switch (hop) {
    case Hop::None:
      return "none";
    case Hop::Configuration:
      return "configuration";
    case Hop::NameResolution:
      return "name-resolution";
    case Hop::TCPConnect:
      return "tcp-connect";
    case Hop::TLSTrust:
      return "tls-trust";
    case Hop::OtherCertificate:
      return "other-certificate";
    case Hop::BridgeNotAttached:
      return "bridge-not-attached";
    case Hop::LocalTarget:
      return "local-target";
  }
  return "unknown";
}

std::string_view HopText(Hop hop) {
  switch (hop) {
    case Hop::None:
      return "every hop passed";
    case Hop::Configuration:
      return "configuration";
    case Hop::NameResolution:
      return "name resolution";
    case Hop::TCPConnect:
      return "TCP connect";
    case Hop::TLSTrust:
      return "TLS trust";
    case Hop::OtherCertificate:
      return "a different certificate answering";
    case Hop::BridgeNotAttached:
      return "bridge not attached";
    case Hop::LocalTarget:
      return "local target down";
  }
  return "unknown";
}

Result<std::string> CertificateFingerprint(std::string_view pem) {
  auto bio = identity::memoryBio(pem);
  identity::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return fail(identity::opensslError("no PEM certificate"));
  return fingerprintOf(cert.get());
}

std::string CheckSummary(const std::vector<RouteCheck>& results) {
  std::size_t local = 0;
  std::size_t pub = 0;
  for (const auto& r : results) {
    if (r.LocalUp) ++local;
    if (r.PublicUp) ++pub;
  }
  return format("local %d/%d up \u00b7 public %d/%d up", local, results.size(), pub,
                results.size());
}

}  // namespace burrow::check
