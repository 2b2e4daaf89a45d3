/*
 * Checks parseClientHello against hellos built in memory: ones it must accept with the exact name
 * and protocol list, ones cut short, and ones it must refuse. The accept and refuse tests are
 * tables, and SCOPED_TRACE names the row that failed.
 */
#include "tools/devserver/clienthello.h"

#include <gtest/gtest.h>

#include "tools/devserver/test_hello.h"

namespace devserver {
namespace {

using test::buildClientHello;
using test::extension;
using test::hello;
using test::HelloSpec;

struct ValidCase {
  const char* name;
  HelloSpec spec;
  std::string wantSNI;
  std::vector<std::string> wantALPN;
};

TEST(ClientHello, ParsesServerNameAndProtocols) {
  const std::vector<ValidCase> cases = {
      {"sni and alpn",
       hello("web.abc.localhost", {"h2", "http/1.1"}),
       "web.abc.localhost",
       {"h2", "http/1.1"}},
      {"upper case and trailing dot", hello("Web.ABC.localhost."), "web.abc.localhost", {}},
      {"no extensions of interest", hello(""), "", {}},
      {"split over small records",
       hello("a.b.localhost", {"http/1.1"}, 17),
       "a.b.localhost",
       {"http/1.1"}},
      {"larger than one record", hello("big.localhost", {}, 16384, 20000), "big.localhost", {}},
      {"unknown extension before sni",
       hello("x.localhost", {}, 16384, 0, extension(0x1234, "zz")),
       "x.localhost",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = buildClientHello(c.spec);
    HelloResult r = parseClientHello(bytes);
    // A hello that does not parse ends the whole test here, since its fields would mean nothing;
    // the rows after it do not run.
    ASSERT_EQ(r.status, HelloStatus::ok) << r.error;
    EXPECT_EQ(r.hello.sni, c.wantSNI);
    EXPECT_EQ(r.hello.alpn, c.wantALPN);
    // Bytes after the hello (the rest of the visitor's stream) do not disturb it.
    EXPECT_EQ(parseClientHello(bytes + "\x17\x03\x03").status, HelloStatus::ok);
  }
}

TEST(ClientHello, EveryPrefixNeedsMore) {
  std::string bytes = buildClientHello(hello("p.localhost", {"h2"}, 40));
  // Stops one byte short of the full hello, which would parse as ok. The cuts include empty input
  // and places inside a record header.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    HelloResult r = parseClientHello(std::string_view(bytes).substr(0, n));
    ASSERT_EQ(r.status, HelloStatus::needMore) << "prefix " << n << ": " << r.error;
  }
}

TEST(ClientHello, RejectsWhatIsNotAClientHello) {
  std::string good = buildClientHello(hello("ok.localhost"));
  // The list claims 9 bytes but only 5 follow. The explicit size 7 is needed because the literal
  // holds zero bytes, where a plain conversion would stop.
  std::string badSNIList =
      extension(0, std::string("\x00\x09\x00\x00\x02xy", 7));  // list longer than data
  // A 1-byte list holding a zero length: the list is not empty, so the refusal has to come from
  // the check on the protocol itself.
  std::string emptyProto = extension(16, std::string("\x00\x01\x00", 3));
  std::string alert = good;
  alert[0] = 0x15;
  std::string hugeRecord = good;
  // Index 3 is the high byte of the length, making it at least 0x7F00 = 32512 against a limit of
  // 18432.
  hugeRecord[3] = '\x7f';  // record length far over the limit
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"http request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"one non-tls byte", "G"},
      {"alert record", alert},
      {"record too long", hugeRecord},
      {"server hello type", buildClientHello(hello("x.localhost", {}, 16384, 0, "", 2))},
      {"sni list overruns", buildClientHello(hello("", {}, 16384, 0, badSNIList))},
      {"empty alpn protocol", buildClientHello(hello("", {}, 16384, 0, emptyProto))},
      {"name with a space", buildClientHello(hello("a b.localhost"))},
      {"duplicate sni",
       buildClientHello(hello("a.localhost", {}, 16384, 0,
                              extension(0, std::string("\x00\x04\x00\x00\x01z", 7))))},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    HelloResult r = parseClientHello(bytes);
    // Which reason is given is not compared, so the messages can be reworded without touching this
    // table.
    EXPECT_EQ(r.status, HelloStatus::invalid);
    EXPECT_FALSE(r.error.empty());
  }
}

}  // namespace
}  // namespace devserver
