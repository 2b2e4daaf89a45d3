#include "internal/client/common/tls_stream.h"

#include <boost/asio/compose.hpp>
#include <boost/asio/coroutine.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "internal/client/common/bound_handler.h"

namespace burrow {

using detail::bound;

namespace {

// A WebSocket's closing handshake over TLS, as Beast does it for its ssl_stream: close_notify,
// then the TCP teardown; the first error wins. (Beast's own overloads for ssl_stream are
// ambiguous to clang.)
struct TeardownOp : boost::asio::coroutine {
  boost::beast::ssl_stream<boost::beast::tcp_stream>& stream;
  boost::beast::role_type role;
  boost::system::error_code first{};

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}) {
    using boost::beast::websocket::async_teardown;
    BOOST_ASIO_CORO_REENTER(*this) {
      self.reset_cancellation_state(boost::asio::enable_total_cancellation());
      BOOST_ASIO_CORO_YIELD stream.async_shutdown(std::move(self));
      first = ec;
      BOOST_ASIO_CORO_YIELD async_teardown(role, stream.next_layer(), std::move(self));
      if (!first) first = ec;
      self.complete(first);
    }
  }
};

}  // namespace

struct TlsStream::Impl {
  template <class Arg>
  Impl(Arg&& arg, boost::asio::ssl::context& ctx) : stream(std::forward<Arg>(arg), ctx) {}
  boost::beast::ssl_stream<boost::beast::tcp_stream> stream;
};

TlsStream::TlsStream(executor_type ex, boost::asio::ssl::context& ctx)
    : impl_(std::make_unique<Impl>(std::move(ex), ctx)) {}
TlsStream::TlsStream(boost::beast::tcp_stream&& next, boost::asio::ssl::context& ctx)
    : impl_(std::make_unique<Impl>(std::move(next), ctx)) {}
TlsStream::TlsStream(TlsStream&&) noexcept = default;
TlsStream& TlsStream::operator=(TlsStream&&) noexcept = default;
TlsStream::~TlsStream() = default;

TlsStream::executor_type TlsStream::get_executor() noexcept { return impl_->stream.get_executor(); }
TlsStream::next_layer_type& TlsStream::next_layer() noexcept { return impl_->stream.next_layer(); }
const TlsStream::next_layer_type& TlsStream::next_layer() const noexcept {
  return impl_->stream.next_layer();
}
SSL* TlsStream::native_handle() noexcept { return impl_->stream.native_handle(); }

void TlsStream::set_verify_callback(
    std::function<bool(bool, boost::asio::ssl::verify_context&)> cb) {
  impl_->stream.set_verify_callback(std::move(cb));
}

void TlsStream::startHandshake(boost::asio::ssl::stream_base::handshake_type type,
                               ErrorHandler handler) {
  impl_->stream.async_handshake(type, bound(std::move(handler), impl_->stream.get_executor()));
}

void TlsStream::startShutdown(ErrorHandler handler) {
  impl_->stream.async_shutdown(bound(std::move(handler), impl_->stream.get_executor()));
}

void TlsStream::startRead(boost::asio::mutable_buffer buffer, IoHandler handler) {
  impl_->stream.async_read_some(buffer, bound(std::move(handler), impl_->stream.get_executor()));
}

void TlsStream::startWrite(const detail::StreamBuffers& buffers, IoHandler handler) {
  impl_->stream.async_write_some(buffers, bound(std::move(handler), impl_->stream.get_executor()));
}

void TlsStream::startTeardown(boost::beast::role_type role, ErrorHandler handler) {
  auto h = bound(std::move(handler), get_executor());
  boost::asio::async_compose<decltype(h), void(boost::system::error_code)>(
      TeardownOp{{}, impl_->stream, role}, h, impl_->stream);
}

void teardown(boost::beast::role_type role, TlsStream& stream, boost::system::error_code& ec) {
  auto& tls = stream.impl_->stream;
  tls.shutdown(ec);
  using boost::beast::websocket::teardown;
  boost::system::error_code ignored;
  teardown(role, tls.next_layer(), ec ? ignored : ec);
}

}  // namespace burrow
