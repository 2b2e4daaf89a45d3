// The API port's HTTP loop over one transport, with the bridge's upgrade. The template is
// instantiated once per transport, each in a unit of its own (http_plain.cpp, http_tls.cpp).
#pragma once

#include <boost/beast/websocket/rfc6455.hpp>
#include <type_traits>

#include "tools/devserver/server_internal.h"
#include "tools/devserver/ws_conn.h"

namespace devserver {

namespace detail {

// 1 << 20 is 1048576 bytes. The 413 text in serveHTTP spells out the same 1 MiB, so change both
// together.
constexpr std::size_t maxRequestBody = 1 << 20;

// Whether the client offered the bridge's subprotocol, and whether it offered any.
inline std::pair<bool, bool> offeredSubprotocol(const Request& req) {
  bool any = false, ours = false;
  // Beast keeps fields of equal name next to each other, so walking on from the first match covers
  // a header that the client sent more than once.
  for (auto it = req.find(http::field::sec_websocket_protocol);
       it != req.end() && it->name() == http::field::sec_websocket_protocol; ++it) {
    std::string_view v = it->value();
    while (!v.empty()) {
      auto comma = v.find(',');
      std::string_view item = v.substr(0, comma);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
      if (!item.empty()) any = true;
      if (item == "portalwire") ours = true;
      // The last item has no comma after it. Without this break, npos + 1 would wrap to 0, remove
      // nothing and loop forever.
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  // "chat, portalwire" gives {true, true}, "chat" alone {false, true}, and no header {false,
  // false}.
  return {ours, any};
}

// A plain stream only closes its sending side, so the peer still gets the response and then end of
// stream; errors are ignored because the connection is ending anyway.
template <class Stream>
asio::awaitable<void> shutdownStream(Stream& stream) {
  if constexpr (std::is_same_v<Stream, burrow::PlainStream>) {
    boost::system::error_code ec;
    stream.next_layer().socket().shutdown(tcp::socket::shutdown_send, ec);
  } else {
    // The TLS shutdown also waits for the peer's answer, so a fresh two-second deadline keeps a
    // silent peer from holding the coroutine.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
    co_await stream.async_shutdown(nothrow);
  }
}

}  // namespace detail

// Each pass reads one request and answers it, until the client closes, an error occurs or
// keep-alive ends. An accepted upgrade leaves the loop for good: the stream moves into the
// WebSocket and runBridge takes over.
template <class Stream>
asio::awaitable<void> Server::Impl::serveHTTP(Stream stream, std::string peer, bool loopbackPeer) {
  auto self = shared_from_this();
  // Lives outside the loop because a read may take in the start of the next request, which the
  // next pass must find here.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(detail::maxRequestBody);
    // This one deadline covers the idle wait for a request, its header and body, and the writing
    // of the response.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(60));
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, nothrow);
    if (!ec && !parser.is_done()) {
      // curl waits for this before sending a larger body.
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> cont(http::status::continue_, parser.get().version());
        co_await http::async_write(stream, cont, nothrow);
      }
      std::tie(ec, n) = co_await http::async_read(stream, buffer, parser, nothrow);
    }
    if (ec == http::error::end_of_stream) break;
    if (ec) {
      // Parse errors, the body limit among them, get a reply. Timeouts and socket errors belong to
      // other categories and just end the connection.
      if (ec.category() == http::make_error_code(http::error::body_limit).category()) {
        Request dummy;
        dummy.version(11);
        Response res = ec == http::error::body_limit
                           ? errorResponse(dummy, http::status::payload_too_large,
                                           "PayloadTooLarge", "request body over 1 MiB")
                           : errorResponse(dummy, http::status::bad_request, "BadRequest",
                                           "malformed http request");
        // The rest of the failed request may still be on its way, so the start of a next one can't
        // be found and the connection must close.
        res.keep_alive(false);
        res.prepare_payload();
        co_await http::async_write(stream, res, nothrow);
        co_await detail::shutdownStream(stream);
      }
      co_return;
    }
    Request req = parser.release();
    if (beast::websocket::is_upgrade(req)) {
      auto check = checkUpgrade(req);
      if (auto* tunnelID = std::get_if<std::string>(&check)) {
        auto [ours, any] = detail::offeredSubprotocol(req);
        // A client that offers no subprotocol is let through with ours false; only one that offers
        // others without portalwire is refused.
        if (any && !ours) {
          Response res = errorResponse(req, http::status::bad_request, "BadRequest",
                                       "subprotocol portalwire required");
          res.keep_alive(false);
          res.prepare_payload();
          co_await http::async_write(stream, res, nothrow);
          co_await detail::shutdownStream(stream);
          co_return;
        }
        std::string token = bearerToken(req);
        // Lifts the 60-second deadline, which would otherwise cut off a long-lived bridge.
        beast::get_lowest_layer(stream).expires_never();
        // The stream is moved from here on, so the paths below return without shutdownStream.
        auto [aec, ws] = co_await acceptWebSocket(std::move(stream), req, ours);
        if (aec) {
          log->printf("bridge from %s: websocket handshake: %s", peer, aec.message());
          co_return;
        }
        co_await runBridge(std::move(ws), *tunnelID, std::move(token), peer);
        co_return;
      }
      Response res = std::move(std::get<Response>(check));
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(stream, res, nothrow);
      co_await detail::shutdownStream(stream);
      co_return;
    }
    Response res = handle(req, loopbackPeer);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, nothrow);
    if (wec) co_return;
    if (!res.keep_alive()) break;
  }
  co_await detail::shutdownStream(stream);
}

}  // namespace devserver
