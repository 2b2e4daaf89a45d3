#include "internal/client/bridge/ws_frame.h"

#include <algorithm>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cstring>
#include <random>

namespace burrow::bridge::wsframe {

namespace wserr = boost::beast::websocket;

namespace {

constexpr std::uint16_t kProtocolError = 1002;
constexpr std::uint16_t kBadPayload = 1007;
constexpr std::uint16_t kTooBig = 1009;
constexpr std::uint16_t kInternalError = 1011;

bool reservedOpcode(unsigned op) { return (op > 2 && op < 8) || op > 10; }
bool controlOpcode(unsigned op) { return op >= 8; }

// The codes a peer may send in a close frame.
bool validCloseCode(std::uint16_t v) {
  if (v < 1000) return false;
  if (v >= 1000 && v <= 1003) return true;
  if (v >= 1007 && v <= 1011) return true;
  if (v >= 3000 && v <= 4999) return true;
  return false;
}

std::uint64_t readBig(const unsigned char* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::size_t putHeader(char* out, Opcode op, std::uint64_t n, std::uint32_t key) {
  auto* p = reinterpret_cast<unsigned char*>(out);
  p[0] = 0x80 | static_cast<unsigned char>(op);
  std::size_t at = 2;
  if (n < 126) {
    p[1] = 0x80 | static_cast<unsigned char>(n);
  } else if (n <= 0xffff) {
    p[1] = 0x80 | 126;
    p[2] = static_cast<unsigned char>(n >> 8);
    p[3] = static_cast<unsigned char>(n);
    at = 4;
  } else {
    p[1] = 0x80 | 127;
    for (int i = 0; i < 8; ++i) p[2 + i] = static_cast<unsigned char>(n >> (56 - 8 * i));
    at = 10;
  }
  p[at] = static_cast<unsigned char>(key >> 24);
  p[at + 1] = static_cast<unsigned char>(key >> 16);
  p[at + 2] = static_cast<unsigned char>(key >> 8);
  p[at + 3] = static_cast<unsigned char>(key);
  return at + 4;
}

void mask(char* dst, const char* src, std::size_t n, std::uint32_t key) {
  unsigned char k[4] = {static_cast<unsigned char>(key >> 24),
                        static_cast<unsigned char>(key >> 16), static_cast<unsigned char>(key >> 8),
                        static_cast<unsigned char>(key)};
  // Eight bytes at a time with the key laid out as in memory; the compiler widens the loop.
  unsigned char k8[8];
  for (int i = 0; i < 8; ++i) k8[i] = k[i % 4];
  std::uint64_t word;
  std::memcpy(&word, k8, 8);
  std::size_t i = 0;
  // Four words per turn: the loads and stores of one turn do not depend on each other.
  for (; i + 32 <= n; i += 32) {
    std::uint64_t v[4];
    std::memcpy(v, src + i, 32);
    v[0] ^= word;
    v[1] ^= word;
    v[2] ^= word;
    v[3] ^= word;
    std::memcpy(dst + i, v, 32);
  }
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, src + i, 8);
    v ^= word;
    std::memcpy(dst + i, &v, 8);
  }
  for (; i < n; ++i) dst[i] = static_cast<char>(static_cast<unsigned char>(src[i]) ^ k[i % 4]);
}

std::size_t headerSize(std::uint64_t n) {
  if (n < 126) return 6;
  if (n <= 0xffff) return 8;
  return 14;
}

std::uint32_t maskKey() {
  thread_local std::mt19937 rng(std::random_device{}());
  return static_cast<std::uint32_t>(rng());
}

std::size_t frameInPlace(char* payload, std::size_t n, Opcode op) {
  const std::uint32_t key = maskKey();
  const std::size_t h = headerSize(n);
  putHeader(payload - h, op, n, key);
  mask(payload, payload, n, key);
  return h;
}

bool validUtf8(std::string_view s) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xe0) == 0xc0) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (std::size_t j = 1; j < len; ++j) {
      if ((p[i + j] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i + j] & 0x3f);
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000))
      return false;
    if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

BlockPool::BlockPool(std::size_t blockBytes, std::size_t keepIdle)
    : state_(std::make_shared<State>()) {
  state_->bytes = blockBytes;
  state_->keepIdle = keepIdle;
  state_->idle.reserve(keepIdle);
}

std::shared_ptr<char[]> BlockPool::take() {
  std::unique_ptr<char[]> block;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->idle.empty()) {
      block = std::move(state_->idle.back());
      state_->idle.pop_back();
    }
  }
  if (!block) block = std::make_unique_for_overwrite<char[]>(state_->bytes);
  state_->out.fetch_add(1, std::memory_order_acq_rel);
  // The state outlives the pool while blocks are out.
  return std::shared_ptr<char[]>(block.release(), [st = state_](char* b) { st->give(b); });
}

void BlockPool::State::give(char* block) {
  std::unique_ptr<char[]> owned(block);
  {
    std::lock_guard lock(mu);
    if (idle.size() < keepIdle) idle.push_back(std::move(owned));
  }
  out.fetch_sub(1, std::memory_order_acq_rel);
}

std::size_t BlockPool::idle() const {
  std::lock_guard lock(state_->mu);
  return state_->idle.size();
}

void BlockPool::trim() {
  std::vector<std::unique_ptr<char[]>> freed;
  freed.reserve(state_->keepIdle);
  std::lock_guard lock(state_->mu);
  freed.swap(state_->idle);
}

// Room for at least two whole control frames, so that one always fits behind a partial header.
// Four idle blocks are kept: one the buffer moves on to, one on its way back from a connection,
// and as many for a thread that decrypts into them ahead of the buffer.
Decoder::Decoder(std::size_t bufferBytes)
    : cap_(std::max(bufferBytes, 2 * (maxHeader + maxControl))), pool_(cap_, 4) {
  buf_ = pool_.take();
}

std::span<char> Decoder::prepare() {
  if (begin_ == end_ && !bufShared_) {
    begin_ = end_ = 0;
  } else if (cap_ - end_ < cap_ / 4 || (begin_ > 0 && cap_ - end_ < maxHeader + maxControl)) {
    rewind();
  }
  return {buf_.get() + end_, cap_ - end_};
}

void Decoder::rewind() {
  // What is left is a partial header or control frame (payloads are taken as they come), or the
  // start of one frame of at most a quarter of the buffer that waits to go out in place: moving
  // it is cheap.
  const std::size_t n = end_ - begin_;
  if (bufShared_) {
    // Messages in place still point into this block: the bytes move to another.
    auto fresh = pool_.take();
    if (n > 0) std::memcpy(fresh.get(), buf_.get() + begin_, n);
    buf_ = std::move(fresh);
    bufShared_ = false;
  } else if (n > 0) {
    std::memmove(buf_.get(), buf_.get() + begin_, n);
  }
  begin_ = 0;
  end_ = n;
}

void Decoder::append(std::string_view bytes) {
  while (!bytes.empty()) {
    auto room = prepare();
    std::size_t n = std::min(room.size(), bytes.size());
    std::memcpy(room.data(), bytes.data(), n);
    commit(n);
    bytes.remove_prefix(n);
    if (n == 0) {
      overflowed_ = true;
      break;
    }
  }
}

void Decoder::feed(const Piece& piece) {
  const std::size_t n = end_ - begin_;
  const std::size_t size = piece.end - piece.begin;
  if (piece.block == buf_ && piece.begin == end_) {
    end_ = piece.end;
    return;
  }
  if (piece.block == buf_ && !bufShared_ && piece.begin >= end_) {
    // The buffer was rewound under the writer: no message points into it, so the bytes not yet
    // handed out move up to the new ones.
    std::memmove(buf_.get() + piece.begin - n, buf_.get() + begin_, n);
    begin_ = piece.begin - n;
    end_ = piece.end;
    return;
  }
  if (piece.block != buf_ && piece.fresh && piece.begin >= n) {
    if (n > 0) std::memcpy(piece.block.get() + piece.begin - n, buf_.get() + begin_, n);
    buf_ = piece.block;
    bufShared_ = false;
    begin_ = piece.begin - n;
    end_ = piece.end;
    return;
  }
  append(std::string_view(piece.block.get() + piece.begin, size));
}

Decoder::Event Decoder::fail(boost::system::error_code ec, std::uint16_t code) {
  failed_ = true;
  return Event{Kind::error, ec, code};
}

bool Decoder::messageReady() const {
  if (failed_) return false;
  const std::size_t have = end_ - begin_;
  if (inFrame_) return frameFin_ && have >= remain_;
  if (inMessage_ || have < 2) return false;
  auto* p = reinterpret_cast<const unsigned char*>(buf_.get() + begin_);
  const unsigned op = p[0] & 0x0f;
  if ((p[0] & 0x80) == 0 || (p[1] & 0x80) != 0) return false;
  if (op != static_cast<unsigned>(Opcode::text) && op != static_cast<unsigned>(Opcode::binary))
    return false;
  std::uint64_t len = p[1] & 0x7f;
  std::size_t need = 2;
  if (len == 126 || len == 127) {
    const int n = len == 126 ? 2 : 8;
    need += static_cast<std::size_t>(n);
    if (have < need) return false;
    len = readBig(p + 2, n);
  }
  return have >= need && have - need >= len;
}

Decoder::Event Decoder::next(std::string& out, InPlace* in) {
  if (failed_) return Event{Kind::none, {}, 0};
  if (overflowed_) return fail(wserr::error::buffer_overflow, kInternalError);
  while (true) {
    if (inFrame_) {
      // Payload of a data frame: whatever of it is here goes to out now.
      std::size_t have = end_ - begin_;
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remain_, have));
      if (take > 0) {
        out.append(buf_.get() + begin_, take);
        begin_ += take;
        remain_ -= take;
      }
      if (remain_ > 0) return Event{};
      inFrame_ = false;
      if (!frameFin_) continue;
      inMessage_ = false;
      if (!msgBinary_) {
        // A caller that changed out during the message leaves nothing sound to check.
        if (out.size() < msgSize_) return fail(wserr::error::bad_frame_payload, kProtocolError);
        if (!validUtf8(std::string_view(out.data() + (out.size() - msgSize_), msgSize_)))
          return fail(wserr::error::bad_frame_payload, kBadPayload);
      }
      return Event{msgBinary_ ? Kind::binary : Kind::text, {}, 0};
    }

    std::size_t have = end_ - begin_;
    if (have < 2) return Event{};
    auto* p = reinterpret_cast<const unsigned char*>(buf_.get() + begin_);
    const bool fin = (p[0] & 0x80) != 0;
    const bool rsv = (p[0] & 0x70) != 0;
    const unsigned op = p[0] & 0x0f;
    const bool masked = (p[1] & 0x80) != 0;
    std::uint64_t len = p[1] & 0x7f;
    std::size_t need = 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + (masked ? 4 : 0);
    if (have < need) return Event{};

    // The checks in Beast's order, so that a frame wrong in two ways gets the same error.
    if (op == static_cast<unsigned>(Opcode::text) || op == static_cast<unsigned>(Opcode::binary)) {
      if (inMessage_) return fail(wserr::error::bad_data_frame, kProtocolError);
      if (rsv) return fail(wserr::error::bad_reserved_bits, kProtocolError);
    } else if (op == static_cast<unsigned>(Opcode::cont)) {
      if (!inMessage_) return fail(wserr::error::bad_continuation, kProtocolError);
      if (rsv) return fail(wserr::error::bad_reserved_bits, kProtocolError);
    } else {
      if (reservedOpcode(op)) return fail(wserr::error::bad_opcode, kProtocolError);
      if (!fin) return fail(wserr::error::bad_control_fragment, kProtocolError);
      if (len > maxControl) return fail(wserr::error::bad_control_size, kProtocolError);
      if (rsv) return fail(wserr::error::bad_reserved_bits, kProtocolError);
    }
    if (masked) return fail(wserr::error::bad_masked_frame, kProtocolError);
    if (controlOpcode(op) && have < need + len) return Event{};
    if (len == 126) {
      len = readBig(p + 2, 2);
      if (len < 126) return fail(wserr::error::bad_size, kProtocolError);
    } else if (len == 127) {
      len = readBig(p + 2, 8);
      if (len < 65536) return fail(wserr::error::bad_size, kProtocolError);
    }

    if (controlOpcode(op)) {
      control_.assign(buf_.get() + begin_ + need, static_cast<std::size_t>(len));
      begin_ += need + static_cast<std::size_t>(len);
      if (op == static_cast<unsigned>(Opcode::ping)) return Event{Kind::ping, {}, 0};
      if (op == static_cast<unsigned>(Opcode::pong)) return Event{Kind::pong, {}, 0};
      close_ = CloseBody{};
      if (control_.size() == 1) return fail(wserr::error::bad_close_size, kProtocolError);
      if (control_.size() >= 2) {
        auto* c = reinterpret_cast<const unsigned char*>(control_.data());
        close_.code = static_cast<std::uint16_t>((c[0] << 8) | c[1]);
        if (!validCloseCode(close_.code)) return fail(wserr::error::bad_close_code, kProtocolError);
        close_.reason = control_.substr(2);
        if (!validUtf8(close_.reason)) return fail(wserr::error::bad_close_payload, kProtocolError);
      }
      return Event{Kind::close, {}, 0};
    }

    const bool whole = fin && op != static_cast<unsigned>(Opcode::cont);
    if (in != nullptr && whole && inPlaceBlocks_ > 0 && len <= cap_ / 4 - need &&
        pool_.out() <= inPlaceBlocks_) {
      // One frame is the whole message: it goes out where it lies once all of it is here.
      if (limit_ > 0 && len > limit_) return fail(wserr::error::message_too_big, kTooBig);
      if (have < need + len) return Event{};
      const std::string_view bytes(buf_.get() + begin_ + need, static_cast<std::size_t>(len));
      begin_ += need + bytes.size();
      const bool binary = op == static_cast<unsigned>(Opcode::binary);
      if (!binary && !validUtf8(bytes)) return fail(wserr::error::bad_frame_payload, kBadPayload);
      bufShared_ = true;
      in->block = buf_;
      in->bytes = bytes;
      return Event{binary ? Kind::binary : Kind::text, {}, 0};
    }
    begin_ += need;

    if (op != static_cast<unsigned>(Opcode::cont)) {
      inMessage_ = true;
      msgBinary_ = op == static_cast<unsigned>(Opcode::binary);
      msgSize_ = 0;
    }
    if (limit_ > 0 && (len > limit_ || msgSize_ > limit_ - len))
      return fail(wserr::error::message_too_big, kTooBig);
    msgSize_ += len;
    inFrame_ = true;
    remain_ = len;
    frameFin_ = fin;
  }
}

}  // namespace burrow::bridge::wsframe
