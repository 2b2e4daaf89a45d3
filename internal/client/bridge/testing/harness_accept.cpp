// The scripted server's listener: it reads a client's WebSocket upgrade and accepts it.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <stdexcept>

#include "internal/client/bridge/testing/harness.h"

namespace beast = boost::beast;
using tcp = boost::asio::ip::tcp;

namespace burrow::bridge::testing {

// Listens on a loopback port that the system picks, which is why url() asks the acceptor for the
// number. Each call of accept() takes one TCP connection, reads the upgrade request itself so that
// its headers can be kept for the test, then lets Beast answer that parsed request. The resulting
// ServerConn starts with no pumps running. A failure at any step leaves as a runtime_error that
// names the step.
ScriptedServer::ScriptedServer(asio::io_context& io)
    : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}) {}

std::string ScriptedServer::url() const {
  return "ws://127.0.0.1:" + std::to_string(port()) + "/api/tunnel/T/connect";
}

asio::awaitable<std::shared_ptr<ServerConn>> ScriptedServer::accept() {
  auto [ec, sock] = co_await acceptor_.async_accept(use_tuple);
  if (ec) throw std::runtime_error("accept: " + ec.message());
  sock.set_option(tcp::no_delay(true));
  websocket::stream<PlainStream> ws(std::move(sock));
  beast::flat_buffer buf;
  beast::http::request<beast::http::empty_body> req;
  auto [rec, rn] = co_await beast::http::async_read(ws.next_layer(), buf, req, use_tuple);
  if (rec) throw std::runtime_error("read handshake: " + rec.message());
  // A header the client did not send reads as an empty string here.
  std::string auth(req[beast::http::field::authorization]);
  std::string protos(req[beast::http::field::sec_websocket_protocol]);
  std::string ext(req[beast::http::field::sec_websocket_extensions]);
  // The decorator owns this copy, so changing selectProtocol later affects only later calls of
  // accept().
  std::string select = selectProtocol;
  ws.set_option(websocket::stream_base::decorator([select](websocket::response_type& res) {
    if (!select.empty()) res.set(beast::http::field::sec_websocket_protocol, select);
  }));
  // 1 << 20 is 1 MiB; a longer message makes the read fail.
  ws.read_message_max(1 << 20);
  auto [aec] = co_await ws.async_accept(req, use_tuple);
  if (aec) throw std::runtime_error("accept websocket: " + aec.message());
  auto conn = std::make_shared<ServerConn>(std::move(ws));
  conn->authorization = auth;
  conn->offeredProtocols = protos;
  conn->extensions = ext;
  co_return conn;
}

}  // namespace burrow::bridge::testing
