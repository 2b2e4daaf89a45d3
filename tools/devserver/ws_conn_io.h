// The bridge WebSocket's message reads and writes, instantiated per transport apart from the
// handshake and close (ws_plain_io.cpp, ws_tls_io.cpp).
#pragma once

#include "tools/devserver/ws_conn.h"

namespace devserver::detail {

template <class Stream>
asio::awaitable<std::tuple<beast::error_code, bool>> WsConnImpl<Stream>::read(
    beast::flat_buffer& buf) {
  auto [ec, n] = co_await ws_.async_read(buf, nothrow);
  co_return std::tuple{ec, ws_.got_binary()};
}

template <class Stream>
asio::awaitable<beast::error_code> WsConnImpl<Stream>::write(bool binary, std::string_view data) {
  ws_.binary(binary);
  auto [ec, n] = co_await ws_.async_write(asio::buffer(data), nothrow);
  co_return ec;
}

}  // namespace devserver::detail
