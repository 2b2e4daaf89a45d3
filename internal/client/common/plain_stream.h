// Beast's TCP stream with its operations compiled once (plain_stream.cpp), the plain twin of
// TlsStream: code above it (HTTP, WebSocket) instantiates small forwarding templates instead of
// the TCP stream's timed operations for each of its own handlers. Deadlines stay on the TCP
// stream (beast::get_lowest_layer), and a WebSocket over it tears down as over tcp_stream.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>
#include <type_traits>
#include <utility>

#include "internal/client/common/erased_io.h"

namespace burrow {

class PlainStream : public detail::ErasedIo<PlainStream> {
 public:
  using executor_type = boost::asio::any_io_executor;
  using next_layer_type = boost::beast::tcp_stream;

  explicit PlainStream(executor_type ex) : next_(std::move(ex)) {}
  template <class ExecutionContext>
  requires std::is_convertible_v<ExecutionContext&, boost::asio::execution_context&>
  explicit PlainStream(ExecutionContext& context) : next_(context.get_executor()) {}
  explicit PlainStream(boost::beast::tcp_stream&& next) : next_(std::move(next)) {}
  explicit PlainStream(boost::asio::ip::tcp::socket&& socket) : next_(std::move(socket)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }

  // A WebSocket's closing handshake: the TCP teardown.
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, PlainStream& stream, Handler&& handler) {
    stream.startTeardown(role, detail::ErrorHandler(std::forward<Handler>(handler)));
  }
  friend void teardown(boost::beast::role_type role, PlainStream& stream,
                       boost::system::error_code& ec);

 private:
  friend class detail::ErasedIo<PlainStream>;

  void startRead(boost::asio::mutable_buffer buffer, detail::IoHandler handler);
  void startWrite(const detail::StreamBuffers& buffers, detail::IoHandler handler);
  void startTeardown(boost::beast::role_type role, detail::ErrorHandler handler);

  boost::beast::tcp_stream next_;
};

}  // namespace burrow
