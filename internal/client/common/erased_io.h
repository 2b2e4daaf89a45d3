// Reads and writes of a stream whose operations are compiled once: the stream (Derived) takes
// type-erased handlers in startRead and startWrite, defined in its own unit. Code above it (HTTP,
// WebSocket) then instantiates only these small forwarding templates, not the stream's
// composed operations for each of its own handlers.
#pragma once

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <utility>

namespace burrow::detail {

using ErrorHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

// A buffer sequence of fixed type holding the first buffers of another.
struct StreamBuffers {
  std::array<boost::asio::const_buffer, 16> items;
  std::size_t count = 0;
  const boost::asio::const_buffer* begin() const { return items.data(); }
  const boost::asio::const_buffer* end() const { return items.data() + count; }
};

template <class Derived>
class ErasedIo {
 public:
  // Reads into the first buffer that has room (as a TLS stream does anyway).
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      first = *it;
      if (first.size() > 0) break;
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, Derived* self, boost::asio::mutable_buffer b) {
          self->startRead(b, IoHandler(std::move(handler)));
        },
        token, static_cast<Derived*>(this), first);
  }

  // Writes some of the first buffers of the sequence (writing some is what write_some promises).
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    StreamBuffers list;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && list.count < list.items.size(); ++it) {
      list.items[list.count++] = *it;
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, Derived* self, const StreamBuffers& b) {
          self->startWrite(b, IoHandler(std::move(handler)));
        },
        token, static_cast<Derived*>(this), list);
  }
};

}  // namespace burrow::detail
