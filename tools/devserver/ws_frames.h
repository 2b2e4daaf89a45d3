// WebSocket framing (RFC 6455) of the bridge once the handshake is done, server side: client
// frames parsed out of large reads, unmasked a word at a time, and server frames (never masked)
// laid out for one gather write. No I/O here; ws_conn.h moves the bytes.
#pragma once

#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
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

// One socket read's worth of bytes. Data frames found whole in it may be handed on as slices
// (below) that stay here until whoever holds them has written them; the reader reads into it
// again only once none is held.
struct ReadChunk {
  explicit ReadChunk(std::size_t n)
      : bytes(std::make_unique_for_overwrite<unsigned char[]>(n)), size(n) {}
  std::unique_ptr<unsigned char[]> bytes;
  std::size_t size;
  // Slices of it alive; the reader adds them, their holders (any thread) drop them.
  std::atomic<std::size_t> held{0};
};

// A data frame's payload left where the socket read put it, still masked, so that the reader
// copies nothing: whoever holds it unmasks it in place (each slice owns its bytes alone) and
// writes it on. Move-only; any thread, one at a time.
class Slice {
 public:
  Slice() = default;
  Slice(std::shared_ptr<ReadChunk> chunk, unsigned char* data, std::size_t n,
        const unsigned char key[4]);
  Slice(Slice&& o) noexcept { *this = std::move(o); }
  Slice& operator=(Slice&& o) noexcept;
  ~Slice() { release(); }

  explicit operator bool() const { return chunk_ != nullptr; }
  std::size_t size() const { return n_; }
  // The first n bytes unmasked into out, leaving the slice as it is.
  void peek(unsigned char* out, std::size_t n) const;
  // Drops the first n bytes.
  void dropFront(std::size_t n);
  // The bytes, unmasked (in place, the first time).
  const unsigned char* data();
  void release();

 private:
  std::shared_ptr<ReadChunk> chunk_;
  unsigned char* p_ = nullptr;
  std::size_t n_ = 0;
  unsigned char key_[4] = {};
  std::size_t phase_ = 0;
  bool clear_ = false;
};

// Client frames from bytes as they arrive. Data messages (possibly fragmented, possibly split
// over any number of reads) are unmasked straight into the caller's buffer; control frames are
// reported whole.
class Reader {
 public:
  explicit Reader(std::size_t limit, std::size_t bufferSize = 256 * 1024);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Largest data message accepted; a longer one fails with 1009.
  void setLimit(std::size_t n) { limit_ = n; }

  // Room for the next socket read, and what it brought.
  unsigned char* space() { return cur_->bytes.get() + end_; }
  std::size_t spaceSize() const { return cur_->size - end_; }
  void commit(std::size_t n) { end_ += n; }

  struct Event {
    enum class Kind { needMore, message, ping, pong, close, fail };
    Kind kind = Kind::needMore;
    bool binary = false;                   // message
    bool sliced = false;                   // message: in the slice, not in the buffer
    std::uint16_t code = 0;                // close: the peer's (closeNone when it gave none);
                                           // fail: the code to close with
    std::string text;                      // ping/pong payload, close reason
    boost::beast::websocket::error why{};  // fail
  };

  // The next event from the bytes read so far. A message's payload is appended to message,
  // which must be the same buffer from the first frame of a message to the event that ends it.
  // With slice, a binary message of one frame that fits in a read is left where it was read
  // and handed out in *slice instead (Event::sliced), once all of it has been read.
  Event next(boost::beast::flat_buffer& message, Slice* slice = nullptr);

 private:
  Event fail(boost::beast::websocket::error why, std::uint16_t code);
  // Room for the next read: the unparsed bytes moved to the front, into another chunk when
  // slices still hold this one.
  void compact();

  // Chunks kept for reuse (some may still be held); the reader reads into cur_.
  static constexpr std::size_t keepChunks = 32;
  std::shared_ptr<ReadChunk> cur_;
  std::vector<std::shared_ptr<ReadChunk>> spare_;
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
