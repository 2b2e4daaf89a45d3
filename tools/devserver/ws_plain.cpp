/*
 * Accepts a WebSocket on a plain stream by passing everything to detail::acceptOver and returning
 * its awaitable.
 */
#include "tools/devserver/ws_conn.h"

namespace devserver {

asio::awaitable<std::pair<beast::error_code, std::unique_ptr<WsConn>>> acceptWebSocket(
    burrow::PlainStream stream, const Request& req, bool selectSubprotocol) {
  return detail::acceptOver(std::move(stream), req, selectSubprotocol);
}

}  // namespace devserver
