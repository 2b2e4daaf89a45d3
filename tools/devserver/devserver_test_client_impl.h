// The scripted bridge client's steps but its reads (devserver_test_client_read.h); included by
// the one unit per transport that instantiates the client.
#pragma once

#include "tools/devserver/devserver_test_client.h"

namespace devserver::testclient {

// The transport must already be connected, with TLS set up if it is used. Failures are returned
// rather than recorded, so a test can expect a refusal.
template <class Stream>
beast::error_code BasicBridge<Stream>::handshake(std::string host, std::string target,
                                                 std::string headerToken, bool offerSubprotocol) {
  // Captured by copy, as the stream keeps the decorator after the parameters are gone.
  ws_.set_option(websocket::stream_base::decorator([=](websocket::request_type& req) {
    if (!headerToken.empty()) req.set(http::field::authorization, "Bearer " + headerToken);
    if (offerSubprotocol) req.set(http::field::sec_websocket_protocol, "portalwire");
  }));
  return runStep(ioc_, [&]() -> asio::awaitable<beast::error_code> {
    // runStep blocks the test's thread until the step ends, so a silent server must run into this
    // deadline.
    beast::get_lowest_layer(ws_).expires_after(10s);
    auto [ec] = co_await ws_.async_handshake(res_, host, target, nothrow);
    // The deadline would otherwise stay set and fail a later step once the test has spent its time
    // elsewhere.
    beast::get_lowest_layer(ws_).expires_never();
    co_return ec;
  }());
}

template <class Stream>
void BasicBridge<Stream>::send(std::string_view data, bool binary) {
  auto ec = runStep(ioc_, [&]() -> asio::awaitable<beast::error_code> {
    // The type sticks to the stream, so without this, text after a data frame would go out as
    // binary.
    ws_.binary(binary);
    beast::get_lowest_layer(ws_).expires_after(10s);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data), nothrow);
    beast::get_lowest_layer(ws_).expires_never();
    co_return ec;
  }());
  EXPECT_FALSE(ec) << "bridge write: " << ec.message();
}

template <class Stream>
void BasicBridge<Stream>::sendFragment(std::string_view data, bool binary, bool fin) {
  auto ec = runStep(ioc_, [&]() -> asio::awaitable<beast::error_code> {
    ws_.binary(binary);
    beast::get_lowest_layer(ws_).expires_after(10s);
    // With fin false the message stays open and the next call goes out as its continuation.
    auto [ec, n] = co_await ws_.async_write_some(fin, asio::buffer(data), nothrow);
    beast::get_lowest_layer(ws_).expires_never();
    co_return ec;
  }());
  EXPECT_FALSE(ec) << "bridge write: " << ec.message();
}

template <class Stream>
void BasicBridge<Stream>::ping(std::string_view payload) {
  // Set before the ping goes out; it also runs for pings and closes, and only while a read is in
  // progress.
  ws_.control_callback([this](websocket::frame_type kind, std::string_view data) {
    if (kind == websocket::frame_type::pong) pongs_.emplace_back(data);
  });
  auto ec = runStep(ioc_, [&]() -> asio::awaitable<beast::error_code> {
    beast::get_lowest_layer(ws_).expires_after(10s);
    // ping_data holds at most 125 bytes, the limit of a control frame's payload.
    auto [ec] =
        co_await ws_.async_ping(websocket::ping_data(payload.data(), payload.size()), nothrow);
    beast::get_lowest_layer(ws_).expires_never();
    co_return ec;
  }());
  EXPECT_FALSE(ec) << "bridge ping: " << ec.message();
}

template <class Stream>
void BasicBridge<Stream>::sendRaw(std::string_view bytes) {
  auto ec = runStep(ioc_, [&]() -> asio::awaitable<beast::error_code> {
    beast::get_lowest_layer(ws_).expires_after(10s);
    // next_layer is the transport below the WebSocket, so over TLS these bytes are still
    // encrypted.
    auto [ec, n] = co_await asio::async_write(ws_.next_layer(), asio::buffer(bytes), nothrow);
    beast::get_lowest_layer(ws_).expires_never();
    co_return ec;
  }());
  EXPECT_FALSE(ec) << "bridge raw write: " << ec.message();
}

template <class Stream>
json::object BasicBridge<Stream>::attach(const std::string& token, std::vector<std::string> routes,
                                         int maxConns) {
  json::array r;
  for (auto& x : routes) r.emplace_back(x);
  sendControl({{"type", "attach"},
               {"token", token},
               {"transport", "ws"},
               {"routes", std::move(r)},
               {"client", {{"version", "test"}, {"max_conns", maxConns}}}});
  // Whatever comes next is returned, a refusal included, or an empty object if the read failed, so
  // callers check its type.
  return control();
}

}  // namespace devserver::testclient
