#include "internal/client/bridge/ws.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "internal/client/bridge/bridge.h"
#include "internal/client/common/asio_context.h"
#include "internal/client/common/format.h"
#include "internal/client/common/lookup.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace burrow::bridge {

namespace {

template <class Next>
class BeastWs final : public WsConn {
 public:
  explicit BeastWs(asio::any_io_executor ex, std::shared_ptr<asio::ssl::context> tls = nullptr)
      : tls_(std::move(tls)), ws_(make(ex)) {}

  websocket::stream<Next>& ws() { return ws_; }

  asio::awaitable<ReadResult> read(std::string& out) override {
    out.clear();
    auto buf = asio::dynamic_buffer(out);
    auto [ec, n] = co_await ws_.async_read(buf, use_tuple);
    co_return ReadResult{ec, ws_.got_binary()};
  }

  asio::awaitable<boost::system::error_code> write(bool binary, asio::const_buffer data) override {
    ws_.binary(binary);
    auto [ec, n] = co_await ws_.async_write(data, use_tuple);
    co_return ec;
  }

  asio::awaitable<void> close(std::uint16_t code, std::string_view reason) override {
    websocket::close_reason cr(static_cast<websocket::close_code>(code),
                               beast::string_view(reason.data(), reason.size()));
    auto [ec] = co_await ws_.async_close(cr, use_tuple);
    (void)ec;
    abort();
  }

  void setReadLimit(std::size_t bytes) override { ws_.read_message_max(bytes); }

  void abort() override {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  websocket::stream<Next> make(asio::any_io_executor ex) {
    if constexpr (std::is_same_v<Next, beast::tcp_stream>) {
      return websocket::stream<Next>(ex);
    } else {
      return websocket::stream<Next>(ex, *tls_);
    }
  }

  std::shared_ptr<asio::ssl::context> tls_;  // outlives the stream that refers to it
  websocket::stream<Next> ws_;
};

template <class Ws>
void configure(Ws& ws, const std::string& authorization) {
  websocket::permessage_deflate pmd;
  pmd.client_enable = false;
  pmd.server_enable = false;
  ws.set_option(pmd);
  // One masked frame per message written: the largest data frame fits the buffer.
  ws.write_buffer_bytes(64 * 1024);
  ws.auto_fragment(false);
  websocket::stream_base::timeout t =
      websocket::stream_base::timeout::suggested(beast::role_type::client);
  t.handshake_timeout = websocket::stream_base::none();
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  ws.set_option(websocket::stream_base::decorator([authorization](websocket::request_type& req) {
    req.set(beast::http::field::authorization, authorization);
    req.set(beast::http::field::sec_websocket_protocol, "portalwire");
  }));
}

Error stepError(const boost::system::error_code& ec) { return Error::fromErrorCode(ec); }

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
  std::unique_ptr<WsConn> conn;
  beast::tcp_stream* lowest = nullptr;
  std::shared_ptr<asio::ssl::context> tlsCtx;
  if (secure) {
    tlsCtx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    boost::system::error_code ec;
    tlsCtx->set_default_verify_paths(ec);
    tlsCtx->set_verify_mode(asio::ssl::verify_peer);
    SSL_CTX_set_min_proto_version(tlsCtx->native_handle(), TLS1_2_VERSION);
    auto c = std::make_unique<BeastWs<beast::ssl_stream<beast::tcp_stream>>>(ex, tlsCtx);
    lowest = &beast::get_lowest_layer(c->ws());
    configure(c->ws(), opts.authorization);
    conn = std::move(c);
  } else {
    auto c = std::make_unique<BeastWs<beast::tcp_stream>>(ex);
    lowest = &beast::get_lowest_layer(c->ws());
    configure(c->ws(), opts.authorization);
    conn = std::move(c);
  }

  // The whole dial runs under one deadline and ends early when ctx does.
  lowest->expires_after(opts.timeout);
  WsConn* raw = conn.get();
  DoneGuard guard(ctx, ex, [raw] { raw->abort(); });
  auto canceled = [&]() -> std::optional<Error> {
    if (ctx.done()) return *ctx.err();
    return std::nullopt;
  };

  auto [lookupCtx, endLookup] = withTimeout(ctx, opts.timeout);
  auto endpoints = co_await lookupHost(lookupCtx, host, port, opts.lookup);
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
  boost::system::error_code nodelay;
  lowest->socket().set_option(tcp::no_delay(true), nodelay);

  websocket::response_type res;
  boost::system::error_code hec;
  if (secure) {
    auto& ws = static_cast<BeastWs<beast::ssl_stream<beast::tcp_stream>>*>(raw)->ws();
    auto& tls = ws.next_layer();
    boost::system::error_code ignore;
    boost::asio::ip::make_address(host, ignore);
    if (ignore) SSL_set_tlsext_host_name(tls.native_handle(), host.c_str());
    tls.set_verify_callback(asio::ssl::host_name_verification(host));
    auto [tec] = co_await tls.async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (auto e = canceled()) co_return fail(*e);
    if (tec == beast::error::timeout) co_return fail(Error("tls handshake: i/o timeout"));
    if (tec) co_return fail(errorf("tls: %s", stepError(tec).message()));
    auto [wec] = co_await ws.async_handshake(res, hostHeader, target, use_tuple);
    hec = wec;
  } else {
    auto& ws = static_cast<BeastWs<beast::tcp_stream>*>(raw)->ws();
    auto [wec] = co_await ws.async_handshake(res, hostHeader, target, use_tuple);
    hec = wec;
  }
  if (auto e = canceled()) co_return fail(*e);
  if (hec == beast::error::timeout) co_return fail(Error("websocket handshake: i/o timeout"));
  if (hec) {
    if (hec == websocket::error::upgrade_declined && res.result_int() != 101)
      co_return fail(errorf("bad handshake: status %d", res.result_int()));
    co_return fail(errorf("websocket handshake: %s", stepError(hec).message()));
  }
  auto proto = res[beast::http::field::sec_websocket_protocol];
  if (!proto.empty() && proto != "portalwire") {
    raw->abort();
    co_return fail(errorf("websocket: server selected unoffered subprotocol %q",
                          std::string_view(proto.data(), proto.size())));
  }
  lowest->expires_never();
  co_return std::move(conn);
}

}  // namespace burrow::bridge
