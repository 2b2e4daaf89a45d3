// The bridge's own WebSocket framing: the client's headers and masking, and the decoder on
// every kind of frame the server may send, whole or split over reads.
#include "internal/client/bridge/ws_frame.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/beast/websocket/error.hpp>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace burrow::bridge::wsframe {
namespace {

namespace wserr = boost::beast::websocket;
using Kind = Decoder::Kind;

// A server frame: unmasked unless a key is given; lenForm forces the 16- or 64-bit length.
std::string serverFrame(unsigned first, std::string_view payload, int lenForm = 0,
                        bool masked = false) {
  std::string f;
  f.push_back(static_cast<char>(first));
  const std::uint64_t n = payload.size();
  const char m = masked ? char(0x80) : char(0);
  if (lenForm == 0 && n < 126) {
    f.push_back(static_cast<char>(m | n));
  } else if (lenForm == 16 || (lenForm == 0 && n <= 0xffff)) {
    f.push_back(static_cast<char>(m | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n));
  } else {
    f.push_back(static_cast<char>(m | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>(n >> (8 * i)));
  }
  if (masked) f.append("\0\0\0\0", 4);
  f.append(payload);
  return f;
}
std::string binary(std::string_view p, int lenForm = 0) { return serverFrame(0x82, p, lenForm); }
std::string text(std::string_view p) { return serverFrame(0x81, p); }

struct Seen {
  Kind kind;
  std::string bytes;  // the message, or a control frame's payload
};

// How decodeAll takes messages: copied out, or in place while at most `blocks` buffers are out
// (every message in place is held until the end, and must then still read as it did).
struct Mode {
  std::size_t blocks = 0;
  std::size_t* inPlace = nullptr;  // counts the messages that came out in place
};

// Feeds the bytes in pieces of `step` and collects every event until the bytes run out or an
// error comes.
std::vector<Seen> decodeAll(const std::string& wire, std::size_t step, std::size_t limit,
                            Decoder::Event* error = nullptr, Mode mode = {}) {
  Decoder d(step < 64 ? 256 : 4096);
  d.setLimit(limit);
  d.allowInPlace(mode.blocks);
  std::vector<Seen> seen;
  std::vector<std::pair<InPlace, std::string>> held;
  std::string out;
  std::size_t at = 0;
  while (true) {
    InPlace in;
    auto ev = d.next(out, mode.blocks > 0 ? &in : nullptr);
    if (in.block) {
      EXPECT_TRUE(out.empty());
      if (mode.inPlace) ++*mode.inPlace;
      seen.push_back({ev.kind, std::string(in.bytes)});
      held.emplace_back(std::move(in), seen.back().bytes);
      continue;
    }
    if (ev.kind == Kind::none) {
      if (at >= wire.size()) break;
      auto room = d.prepare();
      std::size_t n = std::min({step, room.size(), wire.size() - at});
      std::copy_n(wire.data() + at, n, room.data());
      d.commit(n);
      at += n;
      continue;
    }
    if (ev.kind == Kind::error) {
      if (error) *error = ev;
      seen.push_back({Kind::error, {}});
      break;
    }
    if (ev.kind == Kind::text || ev.kind == Kind::binary) {
      seen.push_back({ev.kind, out});
      out.clear();
    } else {
      seen.push_back({ev.kind, std::string(d.control())});
    }
  }
  for (const auto& [in, bytes] : held) EXPECT_EQ(in.bytes, bytes);
  return seen;
}

TEST(WsFrame, HeaderLengthsAndMaskingRoundTrip) {
  struct Case {
    std::uint64_t n;
    std::size_t header;
  };
  for (auto [n, header] : std::vector<Case>{{0, 6}, {125, 6}, {126, 8}, {65535, 8}, {65536, 14}}) {
    SCOPED_TRACE(n);
    char h[maxHeader];
    ASSERT_EQ(putHeader(h, Opcode::binary, n, 0x01020304), header);
    auto* u = reinterpret_cast<unsigned char*>(h);
    EXPECT_EQ(u[0], 0x82);
    EXPECT_EQ(u[1] & 0x80, 0x80);  // masked
    std::uint64_t len = u[1] & 0x7f;
    if (len == 126) len = (std::uint64_t(u[2]) << 8) | u[3];
    if (len == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | u[2 + i];
    }
    EXPECT_EQ(len, n);
    EXPECT_EQ(std::string(h + header - 4, 4), std::string("\x01\x02\x03\x04", 4));
  }
  // Word-wise masking equals the byte-wise definition, for every length and alignment.
  std::mt19937 rng(7);
  std::string src(300, '\0');
  for (auto& c : src) c = static_cast<char>(rng());
  const std::uint32_t key = 0xa1b2c3d4;
  const unsigned char k[4] = {0xa1, 0xb2, 0xc3, 0xd4};
  for (std::size_t off = 0; off < 8; ++off) {
    for (std::size_t n = 0; n + off <= src.size(); n += 7) {
      std::string dst(n, '\0');
      mask(dst.data(), src.data() + off, n, key);
      for (std::size_t i = 0; i < n; ++i)
        ASSERT_EQ(static_cast<unsigned char>(dst[i]),
                  static_cast<unsigned char>(src[off + i]) ^ k[i % 4])
            << off << " " << n << " " << i;
      std::string again = dst;
      mask(again.data(), again.data(), n, key);  // in place, and its own inverse
      ASSERT_EQ(again, src.substr(off, n));
    }
  }
}

// A frame made where its payload lies: the header fills the room right before it, and unmasking
// with the header's key gives the payload back; keys differ from frame to frame.
TEST(WsFrame, FramesInPlaceBehindTheirRoom) {
  std::mt19937 rng(11);
  std::vector<std::uint32_t> keys;
  for (std::size_t n : {std::size_t{0}, std::size_t{5}, std::size_t{125}, std::size_t{126},
                        std::size_t{32772}, std::size_t{65535}, std::size_t{65536}}) {
    SCOPED_TRACE(n);
    std::string payload(n, '\0');
    for (auto& c : payload) c = static_cast<char>(rng());
    std::string buf(maxHeader, '\x55');
    buf += payload;
    const std::size_t h = frameInPlace(buf.data() + maxHeader, n, Opcode::binary);
    ASSERT_EQ(h, headerSize(n));
    const char* frame = buf.data() + maxHeader - h;
    EXPECT_EQ(std::string(buf.data(), maxHeader - h), std::string(maxHeader - h, '\x55'));
    std::string want(maxHeader, '\0');
    const auto* u = reinterpret_cast<const unsigned char*>(frame);
    const std::uint32_t key = (std::uint32_t(u[h - 4]) << 24) | (std::uint32_t(u[h - 3]) << 16) |
                              (std::uint32_t(u[h - 2]) << 8) | u[h - 1];
    keys.push_back(key);
    ASSERT_EQ(putHeader(want.data(), Opcode::binary, n, key), h);
    EXPECT_EQ(std::string(frame, h), want.substr(0, h));
    std::string back(frame + h, n);
    mask(back.data(), back.data(), n, key);
    EXPECT_EQ(back, payload);
  }
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(std::unique(keys.begin(), keys.end()), keys.end());
}

TEST(WsFrame, DecodesMessagesWholeOrSplitOverReads) {
  std::string big(70000, 'b');
  std::string mid(65535, 'm');
  std::string wire = binary("") + binary(std::string(125, 'x')) + binary(std::string(126, 'y')) +
                     binary(mid) + binary(std::string(65536, 'z')) + text(R"({"type":"ping"})") +
                     serverFrame(0x89, "hb") +
                     // a fragmented text with a ping and a pong between its frames
                     serverFrame(0x01, "hel") + serverFrame(0x89, "p1") + serverFrame(0x00, "") +
                     serverFrame(0x8a, "p2") + serverFrame(0x80, "lo") + binary(big) +
                     serverFrame(0x88, std::string("\x03\xe8"
                                                   "bye",
                                                   5));
  const std::vector<Seen> want = {
      {Kind::binary, ""},
      {Kind::binary, std::string(125, 'x')},
      {Kind::binary, std::string(126, 'y')},
      {Kind::binary, mid},
      {Kind::binary, std::string(65536, 'z')},
      {Kind::text, R"({"type":"ping"})"},
      {Kind::ping, "hb"},
      {Kind::ping, "p1"},
      {Kind::pong, "p2"},
      {Kind::text, "hello"},
      {Kind::binary, big},
      {Kind::close, std::string("\x03\xe8"
                                "bye",
                                5)},
  };
  // Copied out, or in place: the small whole messages then stay where they were read, the
  // large and the fragmented ones are copied, and none changes while it is held.
  for (std::size_t blocks : {0, 1, 64}) {
    for (std::size_t step : {std::size_t(1), std::size_t(3), std::size_t(1000), wire.size()}) {
      SCOPED_TRACE(std::to_string(step) + " bytes per read, in place up to blocks " +
                   std::to_string(blocks));
      std::size_t inPlace = 0;
      auto seen = decodeAll(wire, step, 1 << 20, nullptr, {blocks, &inPlace});
      ASSERT_EQ(seen.size(), want.size());
      for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(seen[i].kind, want[i].kind) << i;
        EXPECT_EQ(seen[i].bytes, want[i].bytes) << i;
      }
      // Whole messages that fit a quarter of the buffer: "" and the text in 256 bytes, the 125
      // and 126 bytes too in 4096.
      if (blocks == 64) {
        EXPECT_EQ(inPlace, step < 64 ? 2u : 4u);
      } else if (blocks == 0) {
        EXPECT_EQ(inPlace, 0u);
      } else {
        EXPECT_GT(inPlace, 0u);
      }
    }
  }
  Decoder d(64);
  d.append(serverFrame(0x88, std::string("\x03\xe8"
                                         "bye",
                                         5)));
  std::string out;
  ASSERT_EQ(d.next(out).kind, Kind::close);
  EXPECT_EQ(d.closeBody().code, 1000);
  EXPECT_EQ(d.closeBody().reason, "bye");
  d.append(serverFrame(0x88, ""));
  ASSERT_EQ(d.next(out).kind, Kind::close);
  EXPECT_EQ(d.closeBody().code, 0);
}

// messageReady() says yes only when next() hands out a message without more input, and it says
// yes for every unfragmented message once its last byte is in, however the bytes arrived.
TEST(WsFrame, KnowsWhenAWholeMessageIsBuffered) {
  const std::string wire = binary("") + binary(std::string(125, 'x')) + text("{}") +
                           binary(std::string(126, 'y')) + binary(std::string(65536, 'z')) +
                           serverFrame(0x89, "hb") + binary("after the ping") +
                           serverFrame(0x01, "fr") + serverFrame(0x80, "ag");
  for (std::size_t step : {std::size_t(1), std::size_t(7), std::size_t(1000), wire.size()}) {
    SCOPED_TRACE(step);
    Decoder d(1 << 20);
    d.setLimit(1 << 20);
    std::string out;
    std::size_t messages = 0, readyUnfragmented = 0;
    for (std::size_t at = 0; at < wire.size(); at += step) {
      d.append(std::string_view(wire).substr(at, step));
      while (true) {
        const bool ready = d.messageReady();
        auto ev = d.next(out);
        const bool data = ev.kind == Kind::binary || ev.kind == Kind::text;
        EXPECT_TRUE(data || !ready) << int(ev.kind);
        if (ev.kind == Kind::none) break;
        if (!data) continue;
        ++messages;
        if (out != "frag") readyUnfragmented += ready;
        out.clear();
      }
    }
    EXPECT_EQ(messages, 7u);
    EXPECT_EQ(readyUnfragmented, 6u);
  }
  Decoder partial(64);
  partial.append(binary("abc").substr(0, 4));
  EXPECT_FALSE(partial.messageReady());
}

TEST(WsFrame, RefusesWhatBeastRefuses) {
  struct Case {
    const char* name;
    std::string wire;
    boost::system::error_code ec;
    std::uint16_t closeCode;
  };
  const std::vector<Case> cases = {
      {"masked by the server", serverFrame(0x82, "abc", 0, true), wserr::error::bad_masked_frame,
       1002},
      {"reserved bit", serverFrame(0xc2, "abc"), wserr::error::bad_reserved_bits, 1002},
      {"reserved opcode", serverFrame(0x83, "abc"), wserr::error::bad_opcode, 1002},
      {"fragmented ping", serverFrame(0x09, "abc"), wserr::error::bad_control_fragment, 1002},
      {"ping over 125 bytes", serverFrame(0x89, std::string(126, 'p')),
       wserr::error::bad_control_size, 1002},
      {"continuation first", serverFrame(0x80, "abc"), wserr::error::bad_continuation, 1002},
      {"new message inside a fragmented one", serverFrame(0x01, "a") + text("b"),
       wserr::error::bad_data_frame, 1002},
      {"125 in the 16-bit form", binary(std::string(125, 'a'), 16), wserr::error::bad_size, 1002},
      {"65535 in the 64-bit form", binary(std::string(65535, 'a'), 64), wserr::error::bad_size,
       1002},
      {"close of one byte", serverFrame(0x88, "\x03"), wserr::error::bad_close_size, 1002},
      {"close code 999", serverFrame(0x88, std::string("\x03\xe7", 2)),
       wserr::error::bad_close_code, 1002},
      {"close code 1005", serverFrame(0x88, std::string("\x03\xed", 2)),
       wserr::error::bad_close_code, 1002},
      {"close reason not UTF-8", serverFrame(0x88, std::string("\x03\xe8\xff", 3)),
       wserr::error::bad_close_payload, 1002},
      {"text not UTF-8", text("a\xc3"), wserr::error::bad_frame_payload, 1007},
      {"text with a surrogate", text("\xed\xa0\x80"), wserr::error::bad_frame_payload, 1007},
      {"one byte over the limit", binary(std::string(1001, 'a')), wserr::error::message_too_big,
       1009},
      {"fragments over the limit",
       serverFrame(0x02, std::string(600, 'a')) + serverFrame(0x80, std::string(401, 'a')),
       wserr::error::message_too_big, 1009},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {std::size_t(5), std::size_t(4096)}) {
      for (std::size_t blocks : {0, 8}) {
        SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(step) + " bytes per read" +
                     (blocks > 0 ? ", in place" : ""));
        Decoder::Event err;
        auto seen = decodeAll(c.wire + binary("after"), step, 1000, &err, {blocks});
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().kind, Kind::error);
        EXPECT_EQ(err.ec, c.ec) << err.ec.message();
        EXPECT_EQ(err.closeCode, c.closeCode);
      }
    }
  }
  // Exactly at the limit is accepted, also over several frames; valid UTF-8 text too.
  auto seen = decodeAll(binary(std::string(1000, 'a')) + serverFrame(0x02, std::string(600, 'a')) +
                            serverFrame(0x80, std::string(400, 'a')) + text("gr\xc3\xbc\xc3\x9f"),
                        5, 1000);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].bytes.size(), 1000u);
  EXPECT_EQ(seen[1].bytes.size(), 1000u);
  EXPECT_EQ(seen[2].kind, Kind::text);
}

// A caller that empties out in the middle of a text message gets an error from the decoder, not
// an exception from checking bytes that are no longer there.
TEST(WsFrame, ATextMessageWhoseOutputWasClearedMidwayIsAnError) {
  const std::string wire = text(std::string(100, 't'));
  Decoder d(4096);
  std::string out;
  d.append(std::string_view(wire).substr(0, 52));
  EXPECT_EQ(d.next(out).kind, Kind::none);
  ASSERT_FALSE(out.empty());
  out.clear();
  d.append(std::string_view(wire).substr(52));
  Decoder::Event ev;
  EXPECT_NO_THROW(ev = d.next(out));
  EXPECT_EQ(ev.kind, Kind::error);
  EXPECT_EQ(ev.ec, wserr::error::bad_frame_payload) << ev.ec.message();
  EXPECT_EQ(ev.closeCode, 1002);
}

// Messages in place keep their buffer: the decoder reads on into another one and never writes
// where a held message lies; once the held buffers are out, messages are copied instead, and the
// buffers come back to be used again (or freed) when their messages are dropped.
TEST(WsFrame, MessagesInPlaceKeepTheirBufferAndAreBounded) {
  constexpr std::size_t kBuffer = 4096, kBlocks = 3;
  Decoder d(kBuffer);
  d.setLimit(1 << 20);
  d.allowInPlace(kBlocks);
  // Messages of 100 bytes, each with its number, split so that frames straddle the reads.
  std::string wire;
  std::vector<std::string> want;
  for (int i = 0; i < 400; ++i) {
    std::string m = std::to_string(i) + ":";
    m.resize(100, static_cast<char>('a' + i % 26));
    want.push_back(m);
    wire += binary(m);
  }
  std::vector<InPlace> held;
  std::vector<std::string> got;
  std::size_t at = 0, copied = 0;
  std::string out;
  while (got.size() < want.size()) {
    InPlace in;
    auto ev = d.next(out, &in);
    if (ev.kind == Kind::none) {
      ASSERT_LT(at, wire.size());
      auto room = d.prepare();
      const std::size_t n = std::min({std::size_t(777), room.size(), wire.size() - at});
      std::copy_n(wire.data() + at, n, room.data());
      d.commit(n);
      at += n;
      continue;
    }
    ASSERT_EQ(ev.kind, Kind::binary);
    if (in.block) {
      got.emplace_back(in.bytes);
      held.push_back(std::move(in));
    } else {
      got.push_back(out);
      out.clear();
      ++copied;
    }
    // Never more buffers out than allowed, and the one being read into.
    EXPECT_LE(d.blocks().out(), kBlocks + 1);
    // Half-way, the held messages are dropped: their buffers go back and in place resumes.
    if (got.size() == want.size() / 2) held.clear();
  }
  EXPECT_EQ(got, want);
  EXPECT_GT(copied, 0u);       // the bound was reached
  EXPECT_FALSE(held.empty());  // and in place came back once the held ones went
  for (const auto& in : held) {
    const std::size_t i = static_cast<std::size_t>(std::stoi(std::string(in.bytes)));
    EXPECT_EQ(in.bytes, want[i]);
  }
  held.clear();
  EXPECT_EQ(d.blocks().out(), 1u);  // only the buffer being read into
  EXPECT_GT(d.blocks().idle(), 0u);
  d.trim();
  EXPECT_EQ(d.blocks().idle(), 0u);
}

// Bytes that another writer puts into the decoder's own blocks, piece by piece from a room at
// each block's front, as a thread decrypting ahead does: messages come out whole and in order,
// and where they lie in those blocks while the bytes before them fit in front, also when a
// piece runs to its block's end behind a frame as long as any that goes out in place. When the
// reader prepares room between pieces (and so rewinds its buffer), or without room in front,
// some are copied instead, and still whole.
TEST(WsFrame, PiecesWrittenIntoItsBlocksGoOutWhereTheyLie) {
  constexpr std::size_t kBlock = 256 * 1024;
  constexpr std::size_t kAll = 0;  // a piece up to its block's end
  constexpr std::size_t kPartialMost = static_cast<std::size_t>(-1);
  const std::vector<std::size_t> shortPieces = {1, 17, 4096, 65536, 999, 30000, 2};
  const std::vector<std::size_t> longPieces = {kAll, 1, kAll, 17, 4096, kAll, 999};
  struct Case {
    const char* name;
    std::size_t headroom;
    const std::vector<std::size_t>& pieces;
    bool prepareBetween;
    bool mostWhereWritten;
  };
  const std::vector<Case> cases = {
      {"room in front for any frame", kPartialMost, shortPieces, false, true},
      {"room in front, pieces to the block's end", kPartialMost, longPieces, false, true},
      {"room prepared between pieces", kPartialMost, shortPieces, true, false},
      {"no room in front", 0, shortPieces, false, false},
  };
  std::string wire;
  std::vector<Seen> want;
  for (int i = 0; i < 300; ++i) {
    // Up to the longest frame that goes out in place from blocks of kBlock.
    std::string m((static_cast<std::size_t>(i) * 7919) % (kBlock / 4 - 3), '\0');
    for (std::size_t j = 0; j < m.size(); ++j) m[j] = static_cast<char>((j * 31 + i) & 0xff);
    wire += binary(m);
    want.push_back({Kind::binary, m});
    if (i % 50 == 7) {
      wire += serverFrame(0x89, "hb");
      want.push_back({Kind::ping, "hb"});
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decoder d(kBlock);
    d.allowInPlace(64);
    const std::size_t headroom = c.headroom == kPartialMost ? d.partialMost() : c.headroom;
    BlockPool pool = d.blocks();  // the writer's handle on the same pool
    std::vector<Seen> seen;
    std::vector<std::pair<InPlace, std::string>> held;
    std::vector<const char*> written;  // the blocks the writer filled
    std::size_t inTheirBlocks = 0, messages = 0;
    std::shared_ptr<char[]> block;
    std::size_t at = 0;
    std::string out;
    for (std::size_t from = 0, k = 0; from < wire.size(); ++k) {
      const std::size_t size = c.pieces[k % c.pieces.size()];
      bool fresh = false;
      if (!block || at == kBlock || kBlock - at < size) {
        block = pool.take();
        at = headroom;
        fresh = true;
        written.push_back(block.get());
      }
      const std::size_t n = std::min(size == kAll ? kBlock - at : size, wire.size() - from);
      std::copy_n(wire.data() + from, n, block.get() + at);
      d.feed({block, at, at + n, fresh});
      at += n;
      from += n;
      if (c.prepareBetween) (void)d.prepare();
      while (true) {
        InPlace in;
        auto ev = d.next(out, &in);
        if (ev.kind == Kind::none) break;
        ASSERT_NE(ev.kind, Kind::error);
        if (ev.kind == Kind::ping) {
          seen.push_back({ev.kind, std::string(d.control())});
          continue;
        }
        ++messages;
        if (in.block) {
          seen.push_back({ev.kind, std::string(in.bytes)});
          if (std::find(written.begin(), written.end(), in.block.get()) != written.end())
            ++inTheirBlocks;
          held.emplace_back(std::move(in), seen.back().bytes);
        } else {
          seen.push_back({ev.kind, out});
          out.clear();
        }
      }
    }
    ASSERT_EQ(seen.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(seen[i].kind, want[i].kind) << i;
      ASSERT_TRUE(seen[i].bytes == want[i].bytes) << i;
    }
    // Held to the end, and unchanged by what was written after them.
    for (const auto& [in, bytes] : held) ASSERT_TRUE(in.bytes == bytes);
    if (c.mostWhereWritten) {
      EXPECT_GT(inTheirBlocks, messages * 3 / 4);
    }
  }
}

// A piece that neither fits in front of its block nor, with the bytes waiting before it, in one
// buffer: the decoder fails with an overflow rather than leaving some of the bytes out.
TEST(WsFrame, APieceWithNoRoomForItFailsTheDecoderInsteadOfLosingBytes) {
  constexpr std::size_t kBlock = 256 * 1024;
  Decoder d(kBlock);
  d.allowInPlace(64);
  BlockPool pool = d.blocks();
  const std::string first = binary(std::string(60000, 'a'));
  const std::string second = binary(std::string(kBlock - 4096, 'b'));
  std::string wire = first + second;
  // The first frame waits in place, cut after 30000 bytes; the next block has 1 KiB in front.
  auto a = pool.take();
  std::copy_n(wire.data(), 30000, a.get());
  d.feed({a, 0, 30000, true});
  std::string out;
  InPlace in;
  EXPECT_EQ(d.next(out, &in).kind, Kind::none);
  auto b = pool.take();
  const std::size_t rest = kBlock - 1024;
  std::copy_n(wire.data() + 30000, rest, b.get() + 1024);
  d.feed({b, 1024, kBlock, true});
  auto ev = d.next(out, &in);
  ASSERT_EQ(ev.kind, Kind::error);
  EXPECT_EQ(ev.ec, boost::beast::websocket::error::buffer_overflow);
  EXPECT_FALSE(in.block);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace burrow::bridge::wsframe
