// TLS over Beast's TCP stream with its operations compiled once (tls_stream.cpp). Beast's own
// ssl_stream instantiates the whole TLS engine for every completion handler of every composed
// operation above it (HTTP, WebSocket) in every unit that uses it; this stream hands its
// operations a type-erased handler instead, so that code above it costs what it costs over plain
// TCP. Deadlines stay on the TCP stream (beast::get_lowest_layer), and a WebSocket over it tears
// down with close_notify as over ssl_stream.
#pragma once

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "internal/client/common/erased_io.h"

namespace burrow {

class TlsStream : public detail::ErasedIo<TlsStream> {
 public:
  using executor_type = boost::asio::any_io_executor;
  using next_layer_type = boost::beast::tcp_stream;

  TlsStream(executor_type ex, boost::asio::ssl::context& ctx);
  TlsStream(boost::beast::tcp_stream&& next, boost::asio::ssl::context& ctx);
  template <class ExecutionContext>
  requires std::is_convertible_v<ExecutionContext&, boost::asio::execution_context&> TlsStream(
      ExecutionContext& context, boost::asio::ssl::context& ctx)
      : TlsStream(executor_type(context.get_executor()), ctx) {}
  TlsStream(TlsStream&&) noexcept;
  TlsStream& operator=(TlsStream&&) noexcept;
  ~TlsStream();

  executor_type get_executor() noexcept;
  next_layer_type& next_layer() noexcept;
  const next_layer_type& next_layer() const noexcept;
  SSL* native_handle() noexcept;
  void set_verify_callback(std::function<bool(bool, boost::asio::ssl::verify_context&)> cb);

  template <class Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [](auto handler, TlsStream* self, boost::asio::ssl::stream_base::handshake_type t) {
          self->startHandshake(t, ErrorHandler(std::move(handler)));
        },
        token, this, type);
  }

  template <class Token>
  auto async_shutdown(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [](auto handler, TlsStream* self) {
          self->startShutdown(ErrorHandler(std::move(handler)));
        },
        token, this);
  }

  // A WebSocket's closing handshake over TLS: close_notify, then the TCP teardown.
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, TlsStream& stream, Handler&& handler) {
    stream.startTeardown(role, ErrorHandler(std::forward<Handler>(handler)));
  }
  friend void teardown(boost::beast::role_type role, TlsStream& stream,
                       boost::system::error_code& ec);

 private:
  friend class detail::ErasedIo<TlsStream>;
  using ErrorHandler = detail::ErrorHandler;
  using IoHandler = detail::IoHandler;

  void startHandshake(boost::asio::ssl::stream_base::handshake_type type, ErrorHandler handler);
  void startShutdown(ErrorHandler handler);
  void startRead(boost::asio::mutable_buffer buffer, IoHandler handler);
  void startWrite(const detail::StreamBuffers& buffers, IoHandler handler);
  void startTeardown(boost::beast::role_type role, ErrorHandler handler);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace burrow
