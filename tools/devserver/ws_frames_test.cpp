/*
 * Feeds hand-built client frames to a Reader and checks what comes out, then checks the server's
 * header writer and the unmasking routine against expected bytes. The reading tests share one
 * path: encode() lays out a masked frame, feed() copies it into the reader's space and commits it,
 * and next() is called for the events. A call that returns needMore means that the bytes fed so
 * far are used up. Payloads come from seeded generators, so a test can build the same bytes again
 * for comparison instead of keeping them.
 */
#include "tools/devserver/ws_frames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace devserver::wsframe {
namespace {

using Kind = Reader::Event::Kind;
namespace websocket = boost::beast::websocket;

// The standard fixes the output of mt19937, so a length and a seed give the same bytes on each
// call. Each character is the low byte of one generated number, which brings in zero bytes and
// bytes above 127 too.
std::string pattern(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// The defaults describe a good frame: final, masked, binary, with no reserved bits. Tests fill it
// by position, so the order of the fields matters: {2, "data", true, true, 4} sets rsv to 4.
struct Frame {
  unsigned op = 2;
  std::string payload;
  bool fin = true;
  bool masked = true;
  unsigned rsv = 0;
  // Forces the 16- or 64-bit length form (0: the shortest form).
  int lengthForm = 0;
};

// A client frame as a client puts it on the wire, masked with a key of its own.
std::string encode(const Frame& f, unsigned seed = 7) {
  std::string out;
  // The final flag is the top bit, the reserved bits are the next three and the opcode is the low
  // four. A final binary frame with rsv 4 starts with 0x80 | 0x40 | 2 = 0xC2.
  out.push_back(static_cast<char>((f.fin ? 0x80 : 0) | (f.rsv << 4) | f.op));
  const std::uint64_t n = f.payload.size();
  const unsigned char maskBit = f.masked ? 0x80 : 0;
  int form = f.lengthForm;
  // The limits are those of the protocol: 125 still fits the 7-bit form, 126 needs 16 bits and
  // 65536 needs 64. A forced form is not checked against the length, which lets a test write 100
  // in 16 bits and expect a refusal.
  if (form == 0) form = n < 126 ? 7 : n < 65536 ? 16 : 64;
  if (form == 7) {
    out.push_back(static_cast<char>(maskBit | n));
  } else if (form == 16) {
    out.push_back(static_cast<char>(maskBit | 126));
    // Lengths go high byte first: 300 becomes 1, 44.
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back(static_cast<char>(maskBit | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(n >> (8 * i)));
  }
  // The key depends on the seed alone, so frames encoded with the default seed share one key. It
  // goes on the wire in front of the body, and its use starts again at byte 0 in each frame.
  std::string key = pattern(4, seed);
  std::string body = f.payload;
  if (f.masked) {
    out += key;
    for (std::size_t i = 0; i < body.size(); ++i) body[i] ^= key[i % 4];
  }
  return out + body;
}

// The bytes must fit in the space left, as nothing here splits them. A failed ASSERT leaves only
// this function: nothing is committed and the calling test goes on.
void feed(Reader& r, std::string_view bytes) {
  ASSERT_GE(r.spaceSize(), bytes.size());
  std::memcpy(r.space(), bytes.data(), bytes.size());
  r.commit(bytes.size());
}

// A flat_buffer keeps its readable bytes in one contiguous piece, so a single copy takes them all.
// The length is passed because payloads may hold zero bytes.
std::string text(const boost::beast::flat_buffer& b) {
  return std::string(static_cast<const char*>(b.data().data()), b.size());
}

TEST(WsFrames, ReadsMessagesOfEveryLengthForm) {
  struct Case {
    std::size_t length;
    unsigned op;
  };
  // The lengths sit on both sides of each change of form (125 and 126, 65535 and 65536). Zero must
  // still give a message, and 262148 is exactly the reader's limit.
  const std::vector<Case> cases = {{0, 2},   {1, 1},     {125, 2},   {126, 2},
                                   {127, 1}, {65535, 2}, {65536, 2}, {262148, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    Reader r(262148, 512 * 1024);
    const auto payload = pattern(c.length, static_cast<unsigned>(c.length));
    feed(r, encode({c.op, payload}));
    boost::beast::flat_buffer msg;
    auto e = r.next(msg);
    ASSERT_EQ(e.kind, Kind::message);
    EXPECT_EQ(e.binary, c.op == 2);
    EXPECT_EQ(text(msg), payload);
    // Nothing may be left over from the frame, nor may the message be reported twice.
    EXPECT_EQ(r.next(msg).kind, Kind::needMore);
  }
}

TEST(WsFrames, ReadsSeveralFramesOfOneSegmentInOrder) {
  Reader r(1 << 20);
  const auto a = pattern(32772, 1), b = pattern(10, 2), c = pattern(40000, 3);
  std::string segment = encode({2, a}) + encode({1, "{\"type\":\"ping\"}"}) + encode({9, "hi"}) +
                        encode({2, b}) + encode({10, "late"}) + encode({2, c});
  feed(r, segment);
  std::vector<std::pair<Kind, std::string>> got;
  for (;;) {
    // A new buffer for each event is allowed only because each message here is a single frame that
    // has been read whole. A fragmented or partly read message would need the same buffer until it
    // ends.
    boost::beast::flat_buffer msg;
    auto e = r.next(msg);
    if (e.kind == Kind::needMore) break;
    got.emplace_back(e.kind, e.kind == Kind::message ? text(msg) : e.text);
  }
  const std::vector<std::pair<Kind, std::string>> want = {
      {Kind::message, a},   {Kind::message, "{\"type\":\"ping\"}"},
      {Kind::ping, "hi"},   {Kind::message, b},
      {Kind::pong, "late"}, {Kind::message, c}};
  EXPECT_EQ(got, want);
}

TEST(WsFrames, ReadsAFrameSplitOverManyReads) {
  // Pieces of every size from a byte up, so that every boundary (inside the header, the key,
  // the payload) is crossed.
  for (std::size_t piece :
       {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{1000}, std::size_t{16384}}) {
    SCOPED_TRACE(piece);
    Reader r(1 << 20, 64 * 1024);
    // With 65549 bytes the payload is larger than the reader's 65536-byte buffer, so the frame can
    // never lie in it whole and has to be taken out as it arrives.
    const auto payload = pattern(65536 + 13, 5);
    const auto wire = encode({2, payload}) + encode({1, "after"});
    // Declared outside the loop over the reads, since the payload gathers in it from one read to
    // the next. It is cleared only once a message has been reported.
    boost::beast::flat_buffer msg;
    std::vector<std::string> got;
    for (std::size_t at = 0; at < wire.size(); at += piece) {
      feed(r, std::string_view(wire).substr(at, piece));
      // One read can end a frame and bring another. With pieces of 16384, the last read holds 38
      // bytes: the final 27 of the long frame and the 11 of "after".
      for (;;) {
        auto e = r.next(msg);
        if (e.kind == Kind::needMore) break;
        ASSERT_EQ(e.kind, Kind::message);
        got.push_back(text(msg));
        msg.clear();
      }
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], payload);
    EXPECT_EQ(got[1], "after");
  }
}

TEST(WsFrames, WholeDataFramesStayWhereTheyWereReadWhileHeld) {
  // Every slice is held to the end, so that the reader must read on into other buffers without
  // touching the bytes handed out; what cannot be a slice (text, fragments, a frame larger than
  // a read) is copied out as before.
  struct Case {
    Frame frame;
    bool sliced;
  };
  std::vector<Case> cases;
  for (unsigned i = 0; i < 40; ++i) {
    // Lengths run from 1 to at most 33000, so each of these frames fits in a 64 KiB read buffer
    // with its header and must come as a slice.
    cases.push_back({{2, pattern(1 + (i * 7919) % 33000, 100 + i)}, true});
    if (i % 9 == 0) cases.push_back({{1, "{\"type\":\"ping\"}"}, false});
    // 70000 bytes cannot fit in the 65536-byte buffer, so this binary frame has to be copied.
    if (i % 13 == 0) cases.push_back({{2, pattern(70000, i)}, false});
  }
  // An empty payload is handed out as a slice as well: a slice is true when it has a chunk,
  // whatever its size.
  cases.push_back({{2, ""}, true});
  std::string wire;
  std::vector<std::string> want;
  for (const auto& c : cases) {
    // The wire grows with each frame, so each gets another seed. Unmasking a slice with a
    // neighbour's key would then show up as wrong bytes.
    wire += encode(c.frame, static_cast<unsigned>(wire.size()));
    want.push_back(c.frame.payload);
  }
  // Fragments of one message come copied and joined.
  wire += encode({2, pattern(500, 1), false}) + encode({0, pattern(600, 2), true});
  want.push_back(pattern(500, 1) + pattern(600, 2));
  for (std::size_t piece : {std::size_t{1000}, std::size_t{16384}, std::size_t{65536}}) {
    SCOPED_TRACE(piece);
    Reader r(1 << 20, 64 * 1024);
    boost::beast::flat_buffer msg;
    Slice slice;
    std::vector<Slice> held;
    std::vector<std::string> got;
    std::vector<bool> sliced;
    std::set<const unsigned char*> buffers;
    for (std::size_t at = 0; at < wire.size();) {
      // Besides the piece size, a read is bounded by the room left in the current buffer. The
      // check that follows stops the test if there is no room, as the loop would otherwise never
      // advance.
      const std::size_t n = std::min({piece, wire.size() - at, r.spaceSize()});
      ASSERT_GT(n, 0u);
      // Finds the start of the current buffer: the space begins after the bytes already in it, and
      // their number is the buffer's size minus the space left. With 64536 bytes free, it steps
      // back 1000.
      buffers.insert(r.space() - (64 * 1024 - r.spaceSize()));
      feed(r, std::string_view(wire).substr(at, n));
      at += n;
      for (;;) {
        auto e = r.next(msg, &slice);
        if (e.kind == Kind::needMore) break;
        ASSERT_EQ(e.kind, Kind::message);
        sliced.push_back(e.sliced);
        if (e.sliced) {
          ASSERT_TRUE(slice);
          EXPECT_EQ(msg.size(), 0u);
          got.emplace_back();  // read at the end, from where it was left
          held.push_back(std::move(slice));
        } else {
          got.push_back(text(msg));
          msg.clear();
        }
      }
    }
    ASSERT_EQ(got.size(), want.size());
    std::size_t h = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      // The joined fragments come after the last entry of cases, so the index is checked before it
      // is used, and that message is expected to be copied.
      EXPECT_EQ(sliced[i], i < cases.size() && cases[i].sliced);
      if (sliced[i]) {
        // Only sliced messages have an entry in held, so it needs an index of its own, in the
        // order of arrival.
        auto& s = held[h++];
        got[i].assign(reinterpret_cast<const char*>(s.data()), s.size());
      }
      EXPECT_EQ(got[i], want[i]);
    }
    // The held slices made the reader move on to other buffers.
    EXPECT_GT(buffers.size(), 2u);
  }
}

TEST(WsFrames, ASliceUnmasksFromAnyOffset) {
  Reader r(1 << 20);
  const auto payload = pattern(1001, 3);
  feed(r, encode({2, payload}, 11));
  boost::beast::flat_buffer msg;
  Slice slice;
  ASSERT_TRUE(r.next(msg, &slice).sliced);
  unsigned char head[4];
  // Peeking must neither unmask the slice nor shorten it, since the drops below count from the
  // first byte.
  slice.peek(head, 4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(head), 4), payload.substr(0, 4));
  // All the drops happen while the bytes are still masked. They add up to 10, so unmasking has to
  // begin with key byte 10 % 4 = 2; starting again at byte 0 would garble the rest.
  for (std::size_t drop : {std::size_t{4}, std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    slice.dropFront(drop);
  }
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(slice.data()), slice.size()),
            payload.substr(10));
  // Unmasked once: dropping after that keeps the bytes as they are.
  slice.dropFront(5);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(slice.data()), slice.size()),
            payload.substr(15));
}

TEST(WsFrames, JoinsFragmentsAroundControlFrames) {
  Reader r(1 << 20);
  const auto p1 = pattern(300, 8), p2 = pattern(70000, 9), p3 = pattern(5, 10);
  // The control frames lie between the fragments and are reported first, because the message is
  // complete only with its last fragment. The same buffer goes into each call, as it may already
  // hold the first part.
  feed(r, encode({2, p1, false}) + encode({9, "ping1"}) + encode({0, p2, false}) +
              encode({10, ""}) + encode({0, p3, true}));
  boost::beast::flat_buffer msg;
  auto e = r.next(msg);
  ASSERT_EQ(e.kind, Kind::ping);
  EXPECT_EQ(e.text, "ping1");
  e = r.next(msg);
  EXPECT_EQ(e.kind, Kind::pong);
  e = r.next(msg);
  ASSERT_EQ(e.kind, Kind::message);
  // The type comes from the first frame; the later ones carry only the continuation opcode.
  EXPECT_TRUE(e.binary);
  EXPECT_EQ(text(msg), p1 + p2 + p3);
}

TEST(WsFrames, ReportsTheClosingFrame) {
  struct Case {
    std::string payload;
    std::uint16_t code;
    std::string reason;
  };
  // An empty payload reports closeNone in place of a code. The longest reason is 123 bytes, which
  // with the two bytes of code makes 125, the most a control frame may carry.
  const std::vector<Case> cases = {
      {"", closeNone, ""},
      {closePayload(1000, ""), 1000, ""},
      {closePayload(1001, "shutdown"), 1001, "shutdown"},
      {closePayload(4000, std::string(123, 'r')), 4000, std::string(123, 'r')},
  };
  for (const auto& c : cases) {
    Reader r(1024);
    feed(r, encode({8, c.payload}));
    boost::beast::flat_buffer msg;
    auto e = r.next(msg);
    ASSERT_EQ(e.kind, Kind::close);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.text, c.reason);
  }
}

TEST(WsFrames, RefusesBadFrames) {
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    websocket::error why;
    std::uint16_t code;
  };
  // In each case the last frame is the one to refuse. Breaches of the protocol give 1002 and
  // oversized messages 1009. The limit applies to the whole message, so 600 + 401 bytes fail
  // although each fragment is below 1000. Code 999 is written as its raw bytes, 0x03e7.
  const std::vector<Case> cases = {
      {"unmasked", {{2, "data", true, false}}, websocket::error::bad_unmasked_frame, 1002},
      {"unmasked control", {{9, "", true, false}}, websocket::error::bad_unmasked_frame, 1002},
      {"reserved bit", {{2, "data", true, true, 4}}, websocket::error::bad_reserved_bits, 1002},
      {"unknown opcode", {{3, "data"}}, websocket::error::bad_opcode, 1002},
      {"unknown control opcode", {{11, ""}}, websocket::error::bad_opcode, 1002},
      {"continuation first", {{0, "data"}}, websocket::error::bad_continuation, 1002},
      {"data inside a message",
       {{2, "a", false}, {2, "b"}},
       websocket::error::bad_data_frame,
       1002},
      {"fragmented control", {{9, "", false}}, websocket::error::bad_control_fragment, 1002},
      {"long control", {{9, std::string(126, 'x')}}, websocket::error::bad_control_size, 1002},
      {"long form for a short length",
       {{2, std::string(100, 'x'), true, true, 0, 16}},
       websocket::error::bad_size,
       1002},
      {"64-bit form for a 16-bit length",
       {{2, std::string(65535, 'x'), true, true, 0, 64}},
       websocket::error::bad_size,
       1002},
      {"one byte of close", {{8, "x"}}, websocket::error::bad_close_size, 1002},
      {"close code 1004", {{8, closePayload(1004, "")}}, websocket::error::bad_close_code, 1002},
      {"close code 999", {{8, std::string("\x03\xe7", 2)}}, websocket::error::bad_close_code, 1002},
      {"over the limit", {{2, std::string(1001, 'x')}}, websocket::error::message_too_big, 1009},
      {"fragments over the limit",
       {{2, std::string(600, 'x'), false}, {0, std::string(401, 'x')}},
       websocket::error::message_too_big,
       1009},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(1000);
    std::string wire;
    for (const auto& f : c.frames) wire += encode(f);
    feed(r, wire);
    boost::beast::flat_buffer msg;
    Reader::Event e;
    // An unfinished first frame gives no event of its own, so in the two-frame cases the same call
    // goes on to the frame that fails.
    do {
      e = r.next(msg);
    } while (e.kind == Kind::ping);
    ASSERT_EQ(e.kind, Kind::fail);
    EXPECT_EQ(e.why, c.why);
    EXPECT_EQ(e.code, c.code);
    // A failed reader stays failed, whatever follows.
    feed(r, encode({2, "more"}));
    EXPECT_EQ(r.next(msg).kind, Kind::fail);
  }
  // At the limit exactly is fine.
  Reader r(1000);
  feed(r, encode({2, std::string(600, 'x'), false}) + encode({0, std::string(400, 'y')}));
  boost::beast::flat_buffer msg;
  EXPECT_EQ(r.next(msg).kind, Kind::message);
  EXPECT_EQ(msg.size(), 1000u);
}

TEST(WsFrames, WritesServerHeadersInTheShortestForm) {
  struct Case {
    std::uint64_t length;
    std::string header;
  };
  // 0x82 is the final flag with the binary opcode. Headers with zero bytes are given with their
  // length, since a plain literal would end at the first zero.
  const std::vector<Case> cases = {
      {0, std::string("\x82\x00", 2)},
      {125, "\x82\x7d"},
      {126, std::string("\x82\x7e\x00\x7e", 4)},
      {65535, "\x82\x7e\xff\xff"},
      {65536, std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    unsigned char out[maxServerHeader];
    const auto n = putHeader(out, Opcode::binary, c.length);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), c.header) << c.length;
  }
  unsigned char out[maxServerHeader];
  ASSERT_EQ(putHeader(out, Opcode::close, 2), 2u);
  EXPECT_EQ(out[0], 0x88);
  ASSERT_EQ(putHeader(out, Opcode::text, 3), 2u);
  EXPECT_EQ(out[0], 0x81);
}

TEST(WsFrames, UnmasksLikeTheBytewiseDefinition) {
  // 0x00 leaves a byte as it is and 0xff flips all its bits, so a key byte used in the wrong place
  // changes the result.
  const unsigned char key[4] = {0x12, 0xab, 0x00, 0xff};
  const auto src = pattern(100, 11);
  // Each length from 0 to 100 is tried with each phase, which covers the odd bytes left around
  // whole words. With phase 3 the first byte takes key[3] and the second key[0].
  for (std::size_t n = 0; n <= src.size(); n += 1) {
    for (std::size_t phase = 0; phase < 4; ++phase) {
      std::string want = src.substr(0, n);
      for (std::size_t i = 0; i < n; ++i)
        want[i] = src[i] ^ static_cast<char>(key[(phase + i) % 4]);
      std::string copy(n, '\0');
      unmask(reinterpret_cast<unsigned char*>(copy.data()),
             reinterpret_cast<const unsigned char*>(src.data()), n, key, phase);
      EXPECT_EQ(copy, want) << n << " " << phase;
      // Source and destination may be the same buffer, so the result must not depend on source
      // bytes that were already overwritten.
      std::string inPlace = src.substr(0, n);
      auto* p = reinterpret_cast<unsigned char*>(inPlace.data());
      unmask(p, p, n, key, phase);
      EXPECT_EQ(inPlace, want) << n << " " << phase;
    }
  }
}

}  // namespace
}  // namespace devserver::wsframe
