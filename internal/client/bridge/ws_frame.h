// RFC 6455 framing for the bridge's data phase, apart from any I/O: the client's frame headers,
// masking, and a decoder that turns the server's bytes, however they were split into reads, into
// whole messages and control frames. Beast does the upgrade; after it the bridge reads and writes
// frames itself, so that one read can carry many messages and one write many frames.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace burrow::bridge::wsframe {

enum class Opcode : std::uint8_t {
  cont = 0,
  text = 1,
  binary = 2,
  close = 8,
  ping = 9,
  pong = 10,
};

// The longest header a client writes: 2 bytes, a 64-bit length, a 4-byte masking key.
inline constexpr std::size_t maxHeader = 14;
// The longest payload of a control frame.
inline constexpr std::size_t maxControl = 125;

// Writes the header of one final, masked frame of n payload bytes into out (room for maxHeader)
// and returns its size.
std::size_t putHeader(char* out, Opcode op, std::uint64_t n, std::uint32_t key);

// dst[i] = src[i] ^ key byte (i % 4), the key's first byte being its most significant, as it
// stands on the wire after putHeader. dst may be src.
void mask(char* dst, const char* src, std::size_t n, std::uint32_t key);

// The header's size for a payload of n bytes.
std::size_t headerSize(std::uint64_t n);

// A masking key from a generator of the calling thread's own: the server does not depend on
// the keys' secrecy, and producers on many threads share no state for them.
std::uint32_t maskKey();

// Turns the n payload bytes at payload into one masked frame where they lie: the header goes
// into the headerSize(n) bytes right before them (room the caller keeps), the payload is masked
// in place with a fresh key. Returns the header's size; the frame begins that far before payload.
std::size_t frameInPlace(char* payload, std::size_t n, Opcode op);

// True when the bytes are well-formed UTF-8.
bool validUtf8(std::string_view s);

// A close frame's payload: the status code (0 for none) and the reason.
struct CloseBody {
  std::uint16_t code = 0;
  std::string reason;
};

// Blocks of received bytes, all of one size, that messages handed out in place keep alive: a
// block goes back to the pool when the decoder has moved on and the last message cut from it is
// dropped, on whichever thread. Taking and giving back are safe from any thread; a copy is
// another handle to the same pool.
class BlockPool {
 public:
  BlockPool(std::size_t blockBytes, std::size_t keepIdle);
  // A block; never null. Counted as out until its last holder drops it.
  std::shared_ptr<char[]> take();
  // Blocks taken and not yet given back.
  std::size_t out() const { return state_->out.load(std::memory_order_acquire); }
  std::size_t idle() const;
  std::size_t blockBytes() const { return state_->bytes; }
  // Frees the idle blocks.
  void trim();

 private:
  struct State {
    std::size_t bytes, keepIdle;
    mutable std::mutex mu;
    std::vector<std::unique_ptr<char[]>> idle;  // room for keepIdle reserved up front
    std::atomic<std::size_t> out{0};
    void give(char* block);
  };
  std::shared_ptr<State> state_;
};

// A message handed out in place: its bytes, inside a block of the decoder's that `block` keeps
// alive (and unchanged) for as long as it is held.
struct InPlace {
  std::shared_ptr<const char[]> block;
  std::string_view bytes;
};

// Bytes that another thread wrote into a block of a decoder's pool, [begin, end) of it: it
// writes only beyond what it has handed over, so the block may be the decoder's buffer while
// it goes on. fresh: the block's first piece, nothing before begin belongs to anyone.
struct Piece {
  std::shared_ptr<char[]> block;
  std::size_t begin = 0, end = 0;
  bool fresh = false;
};

// Turns the server's bytes into messages. Bytes go in through prepare/commit (or append); next
// hands out one event at a time. Data frames are unmasked, fragmented messages are joined, and
// control frames come out between them as they arrive. Every violation that Beast's reader
// reports is reported with the same error and the close code Beast would send.
class Decoder {
 public:
  enum class Kind { none, text, binary, ping, pong, close, error };
  struct Event {
    Kind kind = Kind::none;
    boost::system::error_code ec;  // Kind::error: what was wrong
    std::uint16_t closeCode = 0;   // Kind::error: the code to close with
  };

  explicit Decoder(std::size_t bufferBytes);

  // Messages may be handed out in place (next with an InPlace) while fewer than this many
  // blocks are held by messages; beyond it they are copied out as with next(out). 0: never.
  void allowInPlace(std::size_t blocks) { inPlaceBlocks_ = blocks; }

  // The largest message accepted (sum of its frames' payloads); 0 for none.
  void setLimit(std::size_t bytes) { limit_ = bytes; }

  // Room for the next read; never empty.
  std::span<char> prepare();
  void commit(std::size_t n) { end_ += n; }
  void append(std::string_view bytes);
  // Bytes that arrived in a block of this decoder's pool (blocks()): where they lie when they
  // continue the buffer, or when the bytes not yet handed out fit in front of them (a fresh
  // block with room at its front, or the buffer itself when no message points into it);
  // otherwise copied in. Bytes that fit nowhere make next() fail instead of going missing.
  void feed(const Piece& piece);
  // The most bytes left buffered while next() waits for more: a partial header or control
  // frame, or a frame that goes out in place once all of it is here. With this much room in
  // front of a fresh block's first piece, feed always takes it where it lies.
  std::size_t partialMost() const { return std::max(cap_ / 4, maxHeader + maxControl); }

  // The next event. A text or binary message's bytes are appended to out as they arrive, so one
  // message may take many calls, each but the last returning Kind::none (more bytes needed);
  // out must not change in between. Control frames leave out alone; their payload is in
  // control() until the next call. After Kind::error the decoder is spent.
  Event next(std::string& out) { return next(out, nullptr); }
  // As next(out), but a message that one final frame carries and that is wholly buffered comes
  // out in place: `in` holds its bytes and out is left alone (a message's first call only: out
  // stays as it was). Such a frame's bytes wait in the buffer until all of them are there.
  // With in null, or beyond the blocks allowed, every message is copied into out.
  Event next(std::string& out, InPlace* in);
  std::string_view control() const { return control_; }
  // The close frame last returned, parsed.
  const CloseBody& closeBody() const { return close_; }
  // Bytes buffered and not yet handed out.
  std::size_t buffered() const { return end_ - begin_; }
  // Frees the blocks that no message holds any more and the buffer does not use.
  void trim() { pool_.trim(); }
  const BlockPool& blocks() const { return pool_; }
  // Whether the buffered bytes finish a data message that is not fragmented any further, so that
  // next() hands it out without more input. False when in doubt.
  bool messageReady() const;

 private:
  Event fail(boost::system::error_code ec, std::uint16_t code);

  // Moves the bytes not yet handed out to the front of a block that no message holds.
  void rewind();

  std::size_t cap_;
  BlockPool pool_;
  std::shared_ptr<char[]> buf_;
  bool bufShared_ = false;  // a message handed out in place refers to buf_: it is never rewritten
  std::size_t inPlaceBlocks_ = 0;
  std::size_t begin_ = 0, end_ = 0;
  std::size_t limit_ = 0;

  bool inFrame_ = false;  // a data frame's header was taken; remain_ bytes of it are due
  std::uint64_t remain_ = 0;
  bool frameFin_ = false;
  bool inMessage_ = false;  // a data message has begun (its first frame was seen)
  bool msgBinary_ = false;
  std::uint64_t msgSize_ = 0;
  bool failed_ = false;
  bool overflowed_ = false;  // bytes came in that the buffer had no room for
  std::string control_;
  CloseBody close_;
};

}  // namespace burrow::bridge::wsframe
