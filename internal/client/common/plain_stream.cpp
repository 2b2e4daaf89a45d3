/*
 * Forwards reads, writes and teardown to the wrapped TCP stream, taking type-erased handlers so
 * that these operations are compiled here once. Each handler goes through bound with the stream's
 * executor.
 */
#include "internal/client/common/plain_stream.h"

#include <boost/beast/websocket/teardown.hpp>

#include "internal/client/common/bound_handler.h"

namespace burrow {

using detail::bound;

void PlainStream::startRead(boost::asio::mutable_buffer buffer, detail::IoHandler handler) {
  next_.async_read_some(buffer, bound(std::move(handler), next_.get_executor()));
}

void PlainStream::startWrite(const detail::StreamBuffers& buffers, detail::IoHandler handler) {
  next_.async_write_some(buffers, bound(std::move(handler), next_.get_executor()));
}

void PlainStream::startTeardown(boost::beast::role_type role, detail::ErrorHandler handler) {
  using boost::beast::websocket::async_teardown;
  // Called on next_, which selects Beast's TCP teardown; passing *this would lead back to this
  // method.
  async_teardown(role, next_, bound(std::move(handler), next_.get_executor()));
}

void teardown(boost::beast::role_type role, PlainStream& stream, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_, ec);
}

}  // namespace burrow
