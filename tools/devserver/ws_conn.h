// The bridge's WebSocket on the API port, accepted over one transport. Beast's stream is
// instantiated once per transport, each in units of its own (ws_plain.cpp and ws_plain_io.cpp,
// ws_tls.cpp and ws_tls_io.cpp).
#pragma once

#include <netinet/tcp.h>

#include <boost/beast/websocket.hpp>
#include <memory>
#include <utility>

#include "internal/client/common/plain_stream.h"
#include "internal/client/common/tls_stream.h"
#include "tools/devserver/server_internal.h"

namespace devserver {

// Answers the upgrade in req (with the bridge's subprotocol when selectSubprotocol) and returns
// the connection, or the handshake's error.
asio::awaitable<std::pair<beast::error_code, std::unique_ptr<WsConn>>> acceptWebSocket(
    burrow::PlainStream stream, const Request& req, bool selectSubprotocol);
asio::awaitable<std::pair<beast::error_code, std::unique_ptr<WsConn>>> acceptWebSocket(
    burrow::TlsStream stream, const Request& req, bool selectSubprotocol);

namespace detail {

namespace websocket = beast::websocket;

template <class Stream>
class WsConnImpl final : public WsConn {
 public:
  explicit WsConnImpl(Stream stream) : ws_(std::move(stream)) {
    websocket::stream_base::timeout t;
    t.handshake_timeout = std::chrono::seconds(15);
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.auto_fragment(false);
  }

  asio::awaitable<beast::error_code> accept(const Request& req, bool selectSubprotocol) {
    ws_.set_option(
        websocket::stream_base::decorator([selectSubprotocol](websocket::response_type& res) {
          res.set(http::field::server, "burrow-devserver");
          if (selectSubprotocol) res.set(http::field::sec_websocket_protocol, "portalwire");
        }));
    auto [ec] = co_await ws_.async_accept(req, nothrow);
    co_return ec;
  }

  // Reading and writing messages compile in units of their own (ws_conn_io.h).
  asio::awaitable<std::tuple<beast::error_code, bool>> read(beast::flat_buffer& buf) override;
  asio::awaitable<beast::error_code> write(bool binary, std::string_view data) override;

  asio::awaitable<void> close(std::uint16_t code, std::string_view reason) override {
    if (!ws_.is_open()) co_return;
    websocket::close_reason cr(static_cast<websocket::close_code>(code), std::string(reason));
    co_await ws_.async_close(cr, nothrow);
  }

  void setReadLimit(std::size_t n) override { ws_.read_message_max(n); }

  std::string peerClose() const override {
    const auto& r = ws_.reason();
    if (r.code == websocket::close_code::none) return {};
    return std::to_string(static_cast<unsigned>(r.code)) + " \"" +
           std::string(r.reason.data(), r.reason.size()) + "\"";
  }

  void setTimeout(std::optional<std::chrono::milliseconds> d) override {
    auto& lowest = beast::get_lowest_layer(ws_);
    if (d) {
      lowest.expires_after(*d);
    } else {
      lowest.expires_never();
    }
  }

  void setCork(bool on) override {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().set_option(
        asio::detail::socket_option::boolean<IPPROTO_TCP, TCP_CORK>(on), ec);
  }

  void abort() override {
    auto& sock = beast::get_lowest_layer(ws_).socket();
    boost::system::error_code ec;
    if (!sock.is_open()) return;
    sock.set_option(asio::socket_base::linger(true, 0), ec);
    sock.close(ec);
  }

 private:
  websocket::stream<Stream> ws_;
};

template <class Stream>
asio::awaitable<std::pair<beast::error_code, std::unique_ptr<WsConn>>> acceptOver(
    Stream stream, const Request& req, bool selectSubprotocol) {
  auto ws = std::make_unique<WsConnImpl<Stream>>(std::move(stream));
  auto ec = co_await ws->accept(req, selectSubprotocol);
  if (ec) co_return std::pair{ec, std::unique_ptr<WsConn>()};
  co_return std::pair{ec, std::unique_ptr<WsConn>(std::move(ws))};
}

}  // namespace detail

}  // namespace devserver
