// The WebSocket dial's steps that depend on the transport. Each transport's Beast stream is
// compiled in a unit of its own (ws_plain.cpp, ws_tls.cpp); the dial itself (ws.cpp) only sees
// this interface.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "internal/client/bridge/ws.h"

namespace burrow::bridge {

class DialedWs : public WsConn {
 public:
  // The TCP stream at the bottom: connect, deadlines, socket options.
  virtual boost::beast::tcp_stream& lowest() = 0;
  // The TLS client handshake towards host (server name unless host is an address, host name
  // verification); plain WebSockets have none and succeed at once.
  virtual boost::asio::awaitable<boost::system::error_code> tlsHandshake(
      const std::string& host) = 0;
  virtual boost::asio::awaitable<boost::system::error_code> handshake(
      boost::beast::websocket::response_type& res, std::string_view host,
      std::string_view target) = 0;
};

// Where a test can stand inside a direct write (WsConn::tryWrite from another thread) and see
// who waits for it; none is set outside tests.
class DirectWriteProbe {
 public:
  virtual ~DirectWriteProbe() = default;
  // On the writing thread, holding the write turn, just before the socket send on fd.
  virtual void sending(int fd) = 0;
  // Shutting or closing the socket waits for a direct write under way.
  virtual void waitedFor() = 0;
};
inline std::atomic<DirectWriteProbe*> directWriteProbe{nullptr};

// A configured, unconnected WebSocket that sends authorization and offers only "portalwire".
std::unique_ptr<DialedWs> newPlainWs(boost::asio::any_io_executor ex,
                                     const std::string& authorization);
std::unique_ptr<DialedWs> newTlsWs(boost::asio::any_io_executor ex,
                                   std::shared_ptr<boost::asio::ssl::context> tls,
                                   const std::string& authorization);

}  // namespace burrow::bridge
