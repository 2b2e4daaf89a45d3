/*
 * Checks the exact text that format, quote, escapeControl and formatDuration return. Apart from
 * the verb test, each test runs a table of inputs and expected strings, and the escaping tests
 * print the input when a case fails.
 */
#include "internal/client/common/format.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace burrow {
namespace {

TEST(Format, Verbs) {
  EXPECT_EQ(format("target %q has an invalid port", "127.0.0.1:65536"),
            "target \"127.0.0.1:65536\" has an invalid port");
  EXPECT_EQ(format("too many routes (%d, max %d)", 129, 128), "too many routes (129, max 128)");
  // 2u takes the unsigned branch of toFormatArg; the duration arrives already turned into a
  // string.
  EXPECT_EQ(
      format("attached: session %s, %d route(s), heartbeat %s", "s1", 2u, formatDuration(15s)),
      "attached: session s1, 2 route(s), heartbeat 15s");
  EXPECT_EQ(format("bridge: %v", Error("dial failed")), "bridge: dial failed");
  // The milliseconds are first cast to nanoseconds, the unit of Duration, then written by
  // formatDuration.
  EXPECT_EQ(format("wait %v", 1500ms), "wait 1.5s");
  EXPECT_EQ(format("100%% of %s", "it"), "100% of it");
  // With one argument for two verbs, the second verb leaves a marker holding its letter.
  EXPECT_EQ(format("%s and %s", "one"), "one and %!s(MISSING)");
}

TEST(Quote, Escapes) {
  struct Case {
    // A std::string built with a length keeps a NUL byte; a bare "\0" literal would arrive empty.
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"Web", "\"Web\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r", "\"\\n\\t\\r\""},
      {"\a\b\f\v", "\"\\a\\b\\f\\v\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {std::string("\0", 1), "\"\\x00\""},
      {"caf\xC3\xA9 \xE2\x9C\x93", "\"caf\xC3\xA9 \xE2\x9C\x93\""},  // printable UTF-8 kept
      {"\xff", "\"\\xff\""},                                         // invalid UTF-8
      {"\xC3", "\"\\xc3\""},                                         // truncated sequence
      {"\xC2\x85", "\"\\u0085\""},                                   // C1 control
      {"\xE2\x80\x8B", "\"\\u200b\""},                               // zero-width space
      {"\xF3\xA0\x80\x81", "\"\\U000e0001\""},                       // tag character
      {"\xED\xA0\x80", "\"\\xed\\xa0\\x80\""},                       // surrogate half
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(EscapeControl, OneSafeLine) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"tunnel limit reached", "tunnel limit reached"},
      {"say \"hi\"", "say \"hi\""},  // quotes kept: there are none around the text
      {"a\\b", "a\\\\b"},            // a backslash doubled, so "\\n" cannot pass for a line feed
      {"bad\n2026/12/22 10:00:00 attached", "bad\\n2026/12/22 10:00:00 attached"},
      {"\r\t", "\\r\\t"},
      {std::string("\x1b[2J\0", 5), "\\x1b[2J\\x00"},
      {"\x7f", "\\x7f"},
      {"caf\xC3\xA9 \xE2\x9C\x93", "caf\xC3\xA9 \xE2\x9C\x93"},  // printable UTF-8 kept
      {"\xff\xC3", "\\xff\\xc3"},                                // invalid, truncated
      {"\xE2\x80\xA8", "\\u2028"},                               // line separator
      {"\xE2\x80\xAE", "\\u202e"},                               // bidi override
  };
  for (const auto& c : cases) EXPECT_EQ(escapeControl(c.in), c.want) << c.in;
  // Whatever the table expects, no output byte may be an ASCII control byte or DEL.
  for (const auto& c : cases) {
    for (char ch : escapeControl(c.in)) {
      // Where char is signed, the bytes of é are negative and would count as below 0x20 without
      // the cast.
      EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) << c.in;
    }
  }
}

TEST(Duration, CompactText) {
  struct Case {
    // Whole-number literals of coarser units convert to nanoseconds without loss, so 2h and 1500ns
    // fit the same field.
    Duration d;
    const char* want;
  } cases[] = {
      {0s, "0s"},
      {15s, "15s"},
      {2500ms, "2.5s"},
      {90s, "1m30s"},
      {2h, "2h0m0s"},
      {500ms, "500ms"},
      {250ms, "250ms"},
      {1500ns, "1.5\xC2\xB5s"},
      {999ns, "999ns"},
      {30s, "30s"},
      {1h + 1min + 1s + 100ms, "1h1m1.1s"},
      {-1500ms, "-1.5s"},
      {Duration(1), "1ns"},
  };
  // Smaller units stay even when zero once hours are written, so 2h gives 2h0m0s, while 2500ms
  // gives 2.5s with no minutes in front.
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want);
}

}  // namespace
}  // namespace burrow
