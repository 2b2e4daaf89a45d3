/*
 * Encodes unmasked frame headers and close payloads for sending, and parses masked incoming frames
 * into messages and control events. The reader walks a shared chunk between begin_ and end_,
 * copying unmasked payload into the caller's buffer or handing out a slice that points into the
 * chunk. A slice raises the chunk's held count until it is released, and the reader moves on to
 * another chunk rather than overwrite bytes still held. When input runs short, compaction makes
 * room and a default event is returned, so the next call resumes from the saved frame and message
 * state.
 */
#include "tools/devserver/ws_frames.h"

#include <algorithm>
#include <cstring>

namespace devserver::wsframe {

namespace websocket = boost::beast::websocket;

// Returns the bytes written, so out needs room for 10. The shortest length form is used, in
// network byte order: 3000 is 0x0BB8 and gives 126, 0x0B, 0xB8. FIN is set on each header, so a
// message is one frame.
std::size_t putHeader(unsigned char* out, Opcode op, std::uint64_t length) {
  out[0] = static_cast<unsigned char>(0x80 | static_cast<unsigned>(op));
  if (length < 126) {
    out[1] = static_cast<unsigned char>(length);
    return 2;
  }
  if (length < 65536) {
    out[1] = 126;
    out[2] = static_cast<unsigned char>(length >> 8);
    out[3] = static_cast<unsigned char>(length);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<unsigned char>(length >> (56 - 8 * i));
  return 10;
}

// XORs n bytes with the key, starting phase bytes into it. dst may equal src, because each block
// is loaded before it is stored.
void unmask(unsigned char* dst, const unsigned char* src, std::size_t n, const unsigned char key[4],
            std::size_t phase) {
  unsigned char rotated[8];
  // With phase 3 the order is key[3], key[0], key[1], key[2], then the same again, so byte 0 of
  // src meets the right key byte.
  for (std::size_t i = 0; i < 8; ++i) rotated[i] = key[(phase + i) % 4];
  std::uint64_t k;
  std::memcpy(&k, rotated, 8);
  std::size_t i = 0;
  // Whole vectors first; the key repeats every four bytes, so every word takes the same mask.
  using Vec = std::uint64_t __attribute__((vector_size(16)));
  const Vec kv = {k, k};
  for (; i + 64 <= n; i += 64) {
    Vec w[4];
    std::memcpy(w, src + i, 64);
    w[0] ^= kv, w[1] ^= kv, w[2] ^= kv, w[3] ^= kv;
    std::memcpy(dst + i, w, 64);
  }
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, src + i, 8);
    w ^= k;
    std::memcpy(dst + i, &w, 8);
  }
  // i is a multiple of 8 when the tail starts, so i % 4 still lines up with the rotated key.
  for (; i < n; ++i) dst[i] = src[i] ^ rotated[i % 4];
}

std::string closePayload(std::uint16_t code, std::string_view reason) {
  std::string s;
  if (code == closeNone) return s;
  s.push_back(static_cast<char>(code >> 8));
  s.push_back(static_cast<char>(code & 0xff));
  // A control payload holds at most 125 bytes, and the code takes two of them.
  s.append(reason.substr(0, 123));
  return s;
}

Slice::Slice(std::shared_ptr<ReadChunk> chunk, unsigned char* data, std::size_t n,
             const unsigned char key[4])
    : chunk_(std::move(chunk)), p_(data), n_(n) {
  std::memcpy(key_, key, 4);
  // Relaxed is enough for the increment: the reader creates the slice itself, before its own later
  // check of the count.
  chunk_->held.fetch_add(1, std::memory_order_relaxed);
}

Slice& Slice::operator=(Slice&& o) noexcept {
  if (this == &o) return *this;
  release();
  // The hold passes over with the pointer, so the count stays as it is; o is left without a chunk
  // and its release does nothing.
  chunk_ = std::move(o.chunk_);
  p_ = o.p_;
  n_ = o.n_;
  std::memcpy(key_, o.key_, 4);
  phase_ = o.phase_;
  clear_ = o.clear_;
  o.p_ = nullptr;
  o.n_ = 0;
  return *this;
}

// Copies up to n readable bytes out and leaves the chunk as it was, so a still masked slice stays
// masked.
void Slice::peek(unsigned char* out, std::size_t n) const {
  n = std::min(n, n_);
  if (clear_) {
    std::memcpy(out, p_, n);
  } else {
    unmask(out, p_, n, key_, phase_);
  }
}

void Slice::dropFront(std::size_t n) {
  n = std::min(n, n_);
  p_ += n;
  n_ -= n;
  // The key position moves along with the data: dropping 5 bytes at phase 0 leaves phase 1.
  phase_ = (phase_ + n) % 4;
}

const unsigned char* Slice::data() {
  // Unmasks in place once; a second XOR would mask the bytes again.
  if (!clear_) {
    unmask(p_, p_, n_, key_, phase_);
    clear_ = true;
  }
  return p_;
}

void Slice::release() {
  if (!chunk_) return;
  // Release: the bytes this holder wrote (the unmask) come before the reader's next read.
  chunk_->held.fetch_sub(1, std::memory_order_release);
  chunk_.reset();
  p_ = nullptr;
  n_ = 0;
}

namespace {

// 1004 to 1006 and 1015 are reserved and may not arrive in a close frame.
bool validCloseCode(std::uint16_t c) {
  return (c >= 1000 && c <= 1003) || (c >= 1007 && c <= 1014) || (c >= 3000 && c <= 4999);
}

}  // namespace

Reader::Reader(std::size_t limit, std::size_t bufferSize)
    : cur_(std::make_shared<ReadChunk>(bufferSize)), limit_(limit) {}

void Reader::compact() {
  const std::size_t left = end_ - begin_;
  // Acquire pairs with the release in Slice::release, so a holder's in-place writes are finished
  // before these bytes are reused.
  if (cur_->held.load(std::memory_order_acquire) == 0) {
    if (left > 0 && begin_ > 0) std::memmove(cur_->bytes.get(), cur_->bytes.get() + begin_, left);
    begin_ = 0;
    end_ = left;
    return;
  }
  // Slices still hold this chunk: read on into a free one.
  std::shared_ptr<ReadChunk> next;
  for (auto& c : spare_) {
    if (c->held.load(std::memory_order_acquire) == 0 && c->size == cur_->size) {
      next = std::move(c);
      // The held chunk takes the free one's place, so the spare list keeps its length.
      c = cur_;
      break;
    }
  }
  if (!next) {
    next = std::make_shared<ReadChunk>(cur_->size);
    // Beyond the ones kept, a held chunk goes with its last slice.
    if (spare_.size() < keepChunks) spare_.push_back(cur_);
  }
  // The bytes left over are unparsed, so no slice covers them and they can be copied away.
  if (left > 0) std::memcpy(next->bytes.get(), cur_->bytes.get() + begin_, left);
  cur_ = std::move(next);
  begin_ = 0;
  end_ = left;
}

Reader::Event Reader::fail(websocket::error why, std::uint16_t code) {
  // Failure is final: later calls to next return closed with 1002 without parsing.
  failed_ = true;
  Event e;
  e.kind = Event::Kind::fail;
  e.code = code;
  e.why = why;
  return e;
}

Reader::Event Reader::next(boost::beast::flat_buffer& message, Slice* slice) {
  using Kind = Event::Kind;
  if (failed_) return fail(websocket::error::closed, 1002);
  auto needMore = [this] {
    // What is left is at most an incomplete header, control frame or (when slicing) one frame
    // that fits in a read: cheap enough to move.
    compact();
    return Event{};
  };
  for (;;) {
    if (inPayload_) {
      // An empty frame has nothing to copy and goes straight to the end-of-frame step.
      if (remaining_ > 0) {
        const std::size_t avail = end_ - begin_;
        if (avail == 0) return needMore();
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(avail, remaining_));
        auto dst = message.prepare(n);
        unmask(static_cast<unsigned char*>(dst.data()), cur_->bytes.get() + begin_, n, key_,
               phase_);
        message.commit(n);
        begin_ += n;
        remaining_ -= n;
        phase_ = (phase_ + n) % 4;
        if (remaining_ > 0) continue;
      }
      inPayload_ = false;
      // After a non-final fragment inMessage_ stays set, and the loop reads the next header.
      if (payloadFin_) {
        inMessage_ = false;
        Event e;
        e.kind = Kind::message;
        e.binary = binary_;
        return e;
      }
      continue;
    }
    const std::size_t avail = end_ - begin_;
    if (avail < 2) return needMore();
    unsigned char* p = cur_->bytes.get() + begin_;
    const bool fin = (p[0] & 0x80) != 0;
    const unsigned op = p[0] & 0x0f;
    const bool masked = (p[1] & 0x80) != 0;
    const unsigned len7 = p[1] & 0x7f;
    const std::size_t extra = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    const std::size_t headerSize = 2 + extra + (masked ? 4 : 0);
    // begin_ has not moved yet, so an incomplete header is parsed afresh on the next call.
    if (avail < headerSize) return needMore();
    // No extension was negotiated, so no reserved bit may be set.
    if ((p[0] & 0x70) != 0) return fail(websocket::error::bad_reserved_bits, 1002);
    if (op > 2 && (op < 8 || op > 10)) return fail(websocket::error::bad_opcode, 1002);
    if (!masked) return fail(websocket::error::bad_unmasked_frame, 1002);
    std::uint64_t length = len7;
    if (len7 == 126) {
      length = (std::uint64_t{p[2]} << 8) | p[3];
      // A length that fits a shorter form is refused, as is a 64-bit one with its top bit set.
      if (length < 126) return fail(websocket::error::bad_size, 1002);
    } else if (len7 == 127) {
      length = 0;
      for (int i = 0; i < 8; ++i) length = (length << 8) | p[2 + i];
      if (length < 65536 || (length >> 63) != 0) return fail(websocket::error::bad_size, 1002);
    }
    const unsigned char* key = p + 2 + extra;
    if (op >= 8) {
      if (!fin) return fail(websocket::error::bad_control_fragment, 1002);
      if (length > 125) return fail(websocket::error::bad_control_size, 1002);
      // Control frames wait until whole, at most 6 + 125 = 131 bytes, which a chunk must be able
      // to hold. They leave the message state alone, so one may arrive between fragments.
      if (avail < headerSize + length) return needMore();
      std::string payload(static_cast<std::size_t>(length), '\0');
      unmask(reinterpret_cast<unsigned char*>(payload.data()), p + headerSize, payload.size(), key,
             0);
      begin_ += headerSize + static_cast<std::size_t>(length);
      Event e;
      if (op == 8) {
        e.kind = Kind::close;
        e.code = closeNone;
        // One byte cannot hold the two-byte code; an empty payload is valid and reports closeNone.
        if (payload.size() == 1) return fail(websocket::error::bad_close_size, 1002);
        if (payload.size() >= 2) {
          e.code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                              static_cast<unsigned char>(payload[1]));
          if (!validCloseCode(e.code)) return fail(websocket::error::bad_close_code, 1002);
          e.text = payload.substr(2);
        }
        return e;
      }
      e.kind = op == 9 ? Kind::ping : Kind::pong;
      e.text = std::move(payload);
      return e;
    }
    if (op == 0 && !inMessage_) return fail(websocket::error::bad_continuation, 1002);
    if (op != 0 && inMessage_) return fail(websocket::error::bad_data_frame, 1002);
    const std::size_t before = op == 0 ? messageSize_ : 0;
    // Subtracting from the limit avoids overflow in a sum. With a limit of 1000 and 600 bytes
    // already announced, a frame of 401 is refused before any of it is stored.
    if (length > limit_ - std::min(before, limit_)) {
      return fail(websocket::error::message_too_big, 1009);
    }
    // Waiting for the whole frame works because it fits in a chunk; a larger or fragmented one
    // takes the copying path below.
    if (slice != nullptr && op == 2 && fin && headerSize + length <= cur_->size) {
      // Whole in one read: left where it is, once all of it is here.
      if (avail < headerSize + length) return needMore();
      const auto n = static_cast<std::size_t>(length);
      *slice = Slice(cur_, p + headerSize, n, key);
      begin_ += headerSize + n;
      Event e;
      e.kind = Kind::message;
      e.binary = true;
      e.sliced = true;
      return e;
    }
    if (op != 0) {
      inMessage_ = true;
      binary_ = op == 2;
    }
    messageSize_ = before + static_cast<std::size_t>(length);
    // The key is copied because compaction may move or replace the bytes it points into before the
    // payload ends.
    std::memcpy(key_, key, 4);
    phase_ = 0;
    remaining_ = length;
    payloadFin_ = fin;
    inPayload_ = true;
    begin_ += headerSize;
    // One allocation for the frame at most (a reused buffer usually has the room already).
    message.reserve(message.size() + static_cast<std::size_t>(length));
  }
}

}  // namespace devserver::wsframe
