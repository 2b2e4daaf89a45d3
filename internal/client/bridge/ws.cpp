/*
 * Dials the bridge in order: URL, name lookup, TCP connect, TLS for wss, then the WebSocket
 * upgrade. The connection object is made before the lookup, so that one deadline and one
 * cancellation hook can cover the steps that follow. After each wait the context is checked before
 * the step's own result. A failure at any step returns an error naming that step and destroys the
 * connection; success hands it to the caller with the deadline removed.
 */
#include "internal/client/bridge/ws.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/url/parse.hpp>

#include "internal/client/bridge/bridge.h"
#include "internal/client/bridge/ws_transport.h"
#include "internal/client/common/asio_context.h"
#include "internal/client/common/format.h"
#include "internal/client/common/lookup.h"
#include "internal/client/identity/tls_client.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// Errors come back as the first tuple element instead of being thrown, so each step can word its
// own.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace burrow::bridge {

namespace {

Error stepError(const boost::system::error_code& ec) { return Error::fromErrorCode(ec); }

constexpr int kNotSentLowat = 256 * 1024;

}  // namespace

asio::awaitable<Result<std::unique_ptr<WsConn>>> dialWebSocket(const Context& ctx,
                                                               const DialOptions& opts) {
  auto ex = co_await asio::this_coro::executor;
  auto parsed = boost::urls::parse_uri(opts.url);
  if (!parsed) {
    co_return fail(errorf("parse %q: %s", config::RedactAPI(opts.url), parsed.error().message()));
  }
  const auto& u = *parsed;
  std::string scheme(u.scheme());
  bool secure = scheme == "wss";
  if (!secure && scheme != "ws") co_return fail(errorf("unsupported scheme %q", scheme));
  std::string host;
  if (u.host_type() == boost::urls::host_type::ipv6) {
    host = u.host_ipv6_address().to_string();
  } else {
    host = std::string(u.encoded_host());
  }
  std::string port = u.has_port() ? std::string(u.port()) : (secure ? "443" : "80");
  std::string hostHeader(u.encoded_host_and_port());
  std::string target(u.encoded_resource());
  if (target.empty()) target = "/";

  if (ctx.done()) co_return fail(*ctx.err());
  std::unique_ptr<DialedWs> conn;
  if (secure) {
    // The process's one verifying context, as the API client's: the roots are not parsed again
    // at every attach. The wrapper owns one reference of its own.
    auto shared = identity::sharedTLSClientContext();
    if (!shared) co_return fail(errorf("tls: %w", shared.error()));
    // asio::ssl::context adopts the raw handle and frees it when destroyed. Without this extra
    // reference, dropping one bridge would release the context that others still share.
    SSL_CTX_up_ref(shared->get());
    conn = newTlsWs(ex, std::make_shared<asio::ssl::context>(shared->get()), opts.authorization);
  } else {
    conn = newPlainWs(ex, opts.authorization);
  }
  beast::tcp_stream* lowest = &conn->lowest();

  // The whole dial runs under one deadline and ends early when ctx does.
  lowest->expires_after(opts.timeout);
  DialedWs* raw = conn.get();
  // Declared after conn and so destroyed before it, which keeps raw valid for as long as the guard
  // exists.
  DoneGuard guard(ctx, ex, [raw] { raw->abort(); });
  // An abort makes the pending step fail with a plain socket error; asking here first reports the
  // context's own error instead.
  auto canceled = [&]() -> std::optional<Error> {
    if (ctx.done()) return *ctx.err();
    return std::nullopt;
  };

  // The stream's timer covers only operations on the stream, so the lookup needs a time-out of its
  // own.
  auto [lookupCtx, endLookup] = withTimeout(ctx, opts.timeout);
  auto endpoints = co_await lookupHost(lookupCtx, host, port, opts.lookup);
  // Read before endLookup(), so that ending the lookup context cannot be mistaken for a time-out.
  bool lookupTimedOut = lookupCtx.done();
  endLookup();
  if (auto e = canceled()) co_return fail(*e);
  if (lookupTimedOut) co_return fail(errorf("lookup %s: i/o timeout", host));
  if (!endpoints) co_return fail(endpoints.error());
  auto [cec, ep] = co_await lowest->async_connect(*endpoints, use_tuple);
  if (auto e = canceled()) co_return fail(*e);
  if (cec == beast::error::timeout)
    co_return fail(errorf("dial tcp %s:%s: i/o timeout", host, port));
  if (cec) co_return fail(errorf("dial tcp %s:%s: %s", host, port, stepError(cec).message()));
  // Frames go out as soon as they are written, and the kernel keeps only a little of the bridge
  // unsent: whatever waits, waits in the session's queues, where control messages and quieter
  // streams can still pass it. The same holds for what the server sends (bridgeReceiveBuffer).
  boost::system::error_code optErr;
  // Set after connecting, since a connect over several endpoints may close and reopen the socket.
  // The options are best effort: optErr is never read.
  lowest->socket().set_option(tcp::no_delay(true), optErr);
  lowest->socket().set_option(
      asio::detail::socket_option::integer<IPPROTO_TCP, TCP_NOTSENT_LOWAT>(kNotSentLowat), optErr);
  lowest->socket().set_option(asio::socket_base::receive_buffer_size(bridgeReceiveBuffer), optErr);

  websocket::response_type res;
  if (secure) {
    auto tec = co_await raw->tlsHandshake(host);
    if (auto e = canceled()) co_return fail(*e);
    if (tec == beast::error::timeout) co_return fail(Error("tls handshake: i/o timeout"));
    if (tec) co_return fail(errorf("tls: %s", stepError(tec).message()));
  }
  auto hec = co_await raw->handshake(res, hostHeader, target);
  if (auto e = canceled()) co_return fail(*e);
  if (hec == beast::error::timeout) co_return fail(Error("websocket handshake: i/o timeout"));
  if (hec) {
    // Beast reports a status other than 101 this way, so a 401 answer becomes "bad handshake:
    // status 401".
    if (hec == websocket::error::upgrade_declined && res.result_int() != 101)
      co_return fail(errorf("bad handshake: status %d", res.result_int()));
    co_return fail(errorf("websocket handshake: %s", stepError(hec).message()));
  }
  auto proto = res[beast::http::field::sec_websocket_protocol];
  // Beast leaves the chosen subprotocol to its caller. An answer naming none is accepted; one
  // naming another is refused.
  if (!proto.empty() && proto != "portalwire") {
    raw->abort();
    co_return fail(errorf("websocket: server selected unoffered subprotocol %q",
                          std::string_view(proto.data(), proto.size())));
  }
  // The deadline was for the dial alone; left set, it would fail later reads or writes through
  // this stream.
  lowest->expires_never();
  co_return std::move(conn);
}

}  // namespace burrow::bridge
