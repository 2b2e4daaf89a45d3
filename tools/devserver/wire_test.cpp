/*
 * Holds the wire format to literal JSON and bytes instead of only round trips, so an encoder and
 * decoder that changed together would still fail. Many inputs sit at the edges: connection ids 0
 * and 4294967295, the values just outside them, and frames at and below the header's size.
 */
#include "tools/devserver/wire.h"

#include <gtest/gtest.h>

namespace devserver {
namespace {

TEST(Wire, EncodesKeysInOrderAndLeavesOutEmptyOnes) {
  Control open;
  open.type = "open";
  // Id 0 must still be written, unlike a zero interval.
  open.conn = 0;
  open.peer = "127.0.0.1:5000";
  open.sni = "a.h.localhost";
  open.alpn = "h2,http/1.1";
  Control pong;
  pong.type = "pong";
  Control pongTimed;
  pongTimed.type = "pong";
  pongTimed.timeSent = 1234;
  Control attached;
  attached.type = "attached";
  attached.session = "ses_1";
  attached.routes = {"@", "web"};
  attached.heartbeatMs = 15000;
  attached.idleTimeoutMs = 45000;
  Control reset;
  reset.type = "reset";
  // The largest id, which would come out as -1 if it passed through a signed 32-bit integer.
  reset.conn = 4294967295u;
  reset.code = "visitor_reset";
  const std::vector<std::pair<Control, std::string>> cases = {
      {open,
       R"({"type":"open","conn":0,"peer":"127.0.0.1:5000","sni":"a.h.localhost","alpn":"h2,http/1.1"})"},
      {pong, R"({"type":"pong"})"},
      {pongTimed, R"({"type":"pong","time_sent":1234})"},
      {attached,
       R"({"type":"attached","session":"ses_1","routes":["@","web"],"heartbeat_ms":15000,"idle_timeout_ms":45000})"},
      {reset, R"({"type":"reset","conn":4294967295,"code":"visitor_reset"})"},
  };
  // Whole strings are compared, so a changed key order fails as well as a wrong value.
  for (const auto& [msg, want] : cases) EXPECT_EQ(encodeControl(msg), want);
}

TEST(Wire, DecodesClientMessages) {
  // The unknown "extra" key holds an array to show that its type does not matter either.
  auto attach = decodeControl(
      R"({"type":"attach","token":"t0k","transport":"ws","routes":["@","api"],"client":{"version":"1.2","max_conns":256},"extra":[1]})");
  ASSERT_TRUE(attach) << attach.error().message();
  EXPECT_EQ(attach->type, "attach");
  EXPECT_EQ(attach->token, "t0k");
  EXPECT_EQ(attach->transport, "ws");
  EXPECT_EQ(attach->routes, (std::vector<std::string>{"@", "api"}));
  EXPECT_EQ(attach->clientVersion, "1.2");
  EXPECT_EQ(attach->maxConns, 256);

  // Upper and mixed case keys land in the same fields as lower case ones.
  auto mixed = decodeControl(R"({"TYPE":"reset","Conn":7,"CODE":"io_error"})");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->type, "reset");
  ASSERT_TRUE(mixed->conn);
  EXPECT_EQ(*mixed->conn, 7u);
  EXPECT_EQ(mixed->code, "io_error");

  // A time in milliseconds that needs more than 32 bits.
  auto ping = decodeControl(R"({"type":"ping","time_sent":1700000000123})");
  ASSERT_TRUE(ping && ping->timeSent);
  EXPECT_EQ(*ping->timeSent, 1700000000123);
  // Absent optional keys stay empty, which a caller can tell from a 0 that was sent.
  auto bare = decodeControl(R"({"type":"ping"})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->timeSent);
  EXPECT_FALSE(bare->conn);

  auto top = decodeControl(R"({"type":"end","conn":4294967295})");
  ASSERT_TRUE(top && top->conn);
  EXPECT_EQ(*top->conn, 4294967295u);
}

TEST(Wire, RejectsUndecodableMessages) {
  // The ids lie one step outside each end of the range, then have the wrong type; the last three
  // texts fail before any key is looked at: a root that is not an object, an unclosed object and
  // no text.
  for (const char* text : {
           R"({"type":"end","conn":-1})",
           R"({"type":"end","conn":4294967296})",
           R"({"type":"end","conn":"5"})",
           R"({"type":"end","conn":1.5})",
           R"({"type":7})",
           R"({"type":"attach","routes":"web"})",
           R"({"type":"attach","routes":[1]})",
           R"(["type","ping"])",
           R"({"type":"ping")",
           "",
       }) {
    // Names the input in a failure, as the loop goes on after one.
    SCOPED_TRACE(text);
    EXPECT_FALSE(decodeControl(text));
  }
}

TEST(Wire, Frames) {
  // Four different bytes, so that any swap in the byte order shows.
  std::string f = encodeFrame(0x01020304, "xyz");
  EXPECT_EQ(f, std::string("\x01\x02\x03\x04xyz", 7));
  auto d = decodeFrame(f);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->conn, 0x01020304u);
  EXPECT_EQ(d->payload, "xyz");
  // Exactly a header is a valid frame with no payload, and the 0xFF bytes would expose sign
  // extension in the id.
  auto empty = decodeFrame(std::string("\xff\xff\xff\xff", 4));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->conn, 0xFFFFFFFFu);
  EXPECT_TRUE(empty->payload.empty());
  // The length is given because the text starts with a zero byte, where a plain C string would
  // end. Three bytes is one short of a header.
  EXPECT_FALSE(decodeFrame(std::string("\x00\x00\x01", 3)));
}

}  // namespace
}  // namespace devserver
