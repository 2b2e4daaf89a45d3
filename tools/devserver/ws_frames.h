// WebSocket framing (RFC 6455) of the bridge once the handshake is done, server side: client
// frames parsed out of large reads, unmasked a word at a time, and server frames (never masked)
// laid out for one gather write. No I/O here; ws_conn.h moves the bytes.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace devserver::wsframe {

enum class Opcode : std::uint8_t {
  continuation = 0,
  text = 1,
  binary = 2,
  close = 8,
  ping = 9,
  pong = 10,
};

// Longest header of a frame the server sends (no mask).
inline constexpr std::size_t maxServerHeader = 10;
inline constexpr std::uint16_t closeNone = 1005;

// Writes the header of a final, unmasked frame; returns its size (2, 4 or 10).
std::size_t putHeader(unsigned char* out, Opcode op, std::uint64_t length);

// dst[i] = src[i] ^ key[(phase + i) % 4], where key holds the mask's four bytes in wire order.
// dst may equal src.
void unmask(unsigned char* dst, const unsigned char* src, std::size_t n, const unsigned char key[4],
            std::size_t phase);

// A close frame's payload: the code (big-endian) and the reason.
std::string closePayload(std::uint16_t code, std::string_view reason);

// Client frames from bytes as they arrive. Data messages (possibly fragmented, possibly split
// over any number of reads) are unmasked straight into the caller's buffer; control frames are
// reported whole.
class Reader {
 public:
  explicit Reader(std::size_t limit, std::size_t bufferSize = 256 * 1024);

  // Largest data message accepted; a longer one fails with 1009.
  void setLimit(std::size_t n) { limit_ = n; }

  // Room for the next socket read, and what it brought.
  unsigned char* space() { return buf_.data() + end_; }
  std::size_t spaceSize() const { return buf_.size() - end_; }
  void commit(std::size_t n) { end_ += n; }

  struct Event {
    enum class Kind { needMore, message, ping, pong, close, fail };
    Kind kind = Kind::needMore;
    bool binary = false;                   // message
    std::uint16_t code = 0;                // close: the peer's (closeNone when it gave none);
                                           // fail: the code to close with
    std::string text;                      // ping/pong payload, close reason
    boost::beast::websocket::error why{};  // fail
  };

  // The next event from the bytes read so far. A message's payload is appended to message,
  // which must be the same buffer from the first frame of a message to the event that ends it.
  Event next(boost::beast::flat_buffer& message);

 private:
  Event fail(boost::beast::websocket::error why, std::uint16_t code);

  std::vector<unsigned char> buf_;
  std::size_t begin_ = 0, end_ = 0;
  std::size_t limit_;
  bool failed_ = false;
  // The data frame whose payload is under way.
  std::uint64_t remaining_ = 0;
  bool inPayload_ = false;
  bool payloadFin_ = false;
  unsigned char key_[4] = {};
  std::size_t phase_ = 0;
  // The message under way (between its first frame and its final one).
  bool inMessage_ = false;
  bool binary_ = false;
  std::size_t messageSize_ = 0;
};

}  // namespace devserver::wsframe
