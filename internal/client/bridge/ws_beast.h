// The bridge's WebSocket over one transport: Beast's stream behind DialedWs. Included only by
// the one unit per transport that instantiates it.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <type_traits>

#include "internal/client/bridge/ws_transport.h"
#include "internal/client/common/plain_stream.h"
#include "internal/client/common/tls_stream.h"

namespace burrow::bridge::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

template <class Next>
class BeastWs final : public DialedWs {
 public:
  static constexpr bool secure = !std::is_same_v<Next, PlainStream>;

  BeastWs(asio::any_io_executor ex, std::shared_ptr<asio::ssl::context> tls,
          const std::string& authorization)
      : tls_(std::move(tls)), ws_(make(ex)) {
    configure(authorization);
  }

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

  beast::tcp_stream& lowest() override { return beast::get_lowest_layer(ws_); }

  asio::awaitable<boost::system::error_code> tlsHandshake(const std::string& host) override {
    if constexpr (secure) {
      auto& tls = ws_.next_layer();
      boost::system::error_code ignore;
      asio::ip::make_address(host, ignore);
      if (ignore) SSL_set_tlsext_host_name(tls.native_handle(), host.c_str());
      tls.set_verify_callback(asio::ssl::host_name_verification(host));
      auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, use_tuple);
      co_return ec;
    } else {
      co_return boost::system::error_code{};
    }
  }

  asio::awaitable<boost::system::error_code> handshake(websocket::response_type& res,
                                                       std::string_view host,
                                                       std::string_view target) override {
    auto [ec] = co_await ws_.async_handshake(res, host, target, use_tuple);
    co_return ec;
  }

 private:
  websocket::stream<Next> make(asio::any_io_executor ex) {
    if constexpr (secure) {
      return websocket::stream<Next>(ex, *tls_);
    } else {
      return websocket::stream<Next>(ex);
    }
  }

  void configure(const std::string& authorization) {
    websocket::permessage_deflate pmd;
    pmd.client_enable = false;
    pmd.server_enable = false;
    ws_.set_option(pmd);
    // One masked frame per message written: the largest data frame fits the buffer.
    ws_.write_buffer_bytes(64 * 1024);
    ws_.auto_fragment(false);
    websocket::stream_base::timeout t =
        websocket::stream_base::timeout::suggested(beast::role_type::client);
    t.handshake_timeout = websocket::stream_base::none();
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.set_option(websocket::stream_base::decorator([authorization](websocket::request_type& req) {
      req.set(beast::http::field::authorization, authorization);
      req.set(beast::http::field::sec_websocket_protocol, "portalwire");
    }));
  }

  std::shared_ptr<asio::ssl::context> tls_;  // outlives the stream that refers to it
  websocket::stream<Next> ws_;
};

}  // namespace burrow::bridge::detail
