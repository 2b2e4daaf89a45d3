// The relay benchmark's bridge client over one transport; relay_bridge_ws.cpp and
// relay_bridge_wss.cpp instantiate it.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "bench/relay/relay.h"
#include "internal/client/common/tls_stream.h"

namespace relaybench {

template <class Stream, class... Extra>
asio::awaitable<void> bridge(const Args& a, std::string id, std::string token, Shared& sh,
                             Extra&... extra) {
  auto ex = co_await asio::this_coro::executor;
  websocket::stream<Stream> ws(ex, extra...);
  co_await beast::get_lowest_layer(ws).async_connect(
      tcp::endpoint(asio::ip::make_address(a.host), a.apiPort), asio::use_awaitable);
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
  if constexpr (std::is_same_v<Stream, burrow::TlsStream>) {
    co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  }
  ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& r) {
    r.set(http::field::authorization, "Bearer " + token);
    r.set(http::field::sec_websocket_protocol, "portalwire");
  }));
  ws.auto_fragment(false);
  ws.write_buffer_bytes(framePayload + 64);
  ws.read_message_max(1 << 20);
  co_await ws.async_handshake(a.host, "/api/tunnel/" + id + "/connect", asio::use_awaitable);
  std::string attach =
      json::serialize(json::object{{"type", "attach"},
                                   {"token", token},
                                   {"transport", "ws"},
                                   {"routes", json::array{"@"}},
                                   {"client", {{"version", "bench"}, {"max_conns", 256}}}});
  co_await ws.async_write(asio::buffer(attach), asio::use_awaitable);
  beast::flat_buffer buf;
  co_await ws.async_read(buf, asio::use_awaitable);
  std::vector<std::uint32_t> conns;
  for (;;) {
    buf.consume(buf.size());
    auto [ec, n] = co_await ws.async_read(buf, nothrow);
    if (ec) co_return;
    if (ws.got_binary()) {
      sh.upBytes += buf.size() - 4;
      continue;
    }
    auto v = json::parse(beast::buffers_to_string(buf.data()));
    auto type = v.at("type").as_string();
    if (type == "open") {
      conns.push_back(static_cast<std::uint32_t>(v.at("conn").to_number<std::int64_t>()));
    } else if (type == "end") {
      if (++sh.upEnded == a.streams) break;
    }
  }
  sh.upEnd = Clock::now();
  sh.upstreamDone = true;

  // Downstream: round-robin frames over every connection, then an end for each.
  sh.downStart = Clock::now();
  std::string frame(4 + framePayload, 'd');
  ws.binary(true);
  std::size_t sent = 0;
  while (sent < a.bytes) {
    std::size_t n = std::min(framePayload, a.bytes - sent);
    frame.resize(4 + n);
    for (auto c : conns) {
      frame[0] = static_cast<char>(c >> 24);
      frame[1] = static_cast<char>(c >> 16);
      frame[2] = static_cast<char>(c >> 8);
      frame[3] = static_cast<char>(c);
      co_await ws.async_write(asio::buffer(frame), asio::use_awaitable);
    }
    sent += n;
  }
  ws.binary(false);
  for (auto c : conns) {
    std::string end = json::serialize(json::object{{"type", "end"}, {"conn", c}});
    co_await ws.async_write(asio::buffer(end), asio::use_awaitable);
  }
  // Keep reading so that the server's pongs and closes are consumed until visitors finish.
  while (sh.downDone < a.streams) {
    buf.consume(buf.size());
    asio::steady_timer t(ex, std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
  }
}

}  // namespace relaybench
