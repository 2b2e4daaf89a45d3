/*
 * Checks address parsing and both header forms against literal expected values, then sends a
 * header over a loopback connection. The parsing table covers the edge cases of brackets, ports
 * and NUL bytes, and the binary tests check fields at fixed offsets: 16 fixed bytes, then the
 * address block, then the server name. The later tests compare with proxyV1 and proxyV2
 * themselves, so they rely on the literal tests for the actual bytes.
 */
#include "internal/client/proxyprotocol/proxyprotocol.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

namespace burrow::proxyprotocol {
namespace {

// Takes ints because values such as 0x9C in braces would not narrow to a signed char. Zero bytes
// are kept, which a string literal passed as a C string would lose.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

const std::string kSig =
    bytes({0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A});

TEST(ParsePeer, Cases) {
  struct Case {
    std::string peer;
    bool usable;
    std::vector<std::uint8_t> addr;
    std::uint16_t port;
  };
  const std::vector<std::uint8_t> v4 = {192, 0, 2, 1};
  std::vector<std::uint8_t> v6(16, 0);
  // These bytes spell 2001:db8::1; the ten between stay zero.
  v6[0] = 0x20, v6[1] = 0x01, v6[2] = 0x0d, v6[3] = 0xb8, v6[15] = 1;
  // Entries with an embedded NUL pass their length explicitly, since the plain constructor would
  // stop at the NUL and test a different text.
  const Case cases[] = {
      {"192.0.2.1:40000", true, v4, 40000},
      {"[2001:db8::1]:40000", true, v6, 40000},
      {"[::ffff:192.0.2.1]:40000", true, v4, 40000},
      {"192.0.2.1", true, v4, 0},
      {"192.0.2.1:65536", true, v4, 0},
      {"192.0.2.1:65535", true, v4, 65535},
      {"192.0.2.1:-1", true, v4, 0},
      {"192.0.2.1:abc", true, v4, 0},
      {"192.0.2.1:", true, v4, 0},
      {"2001:db8::1", true, v6, 0},  // unbracketed IPv6: the whole text is the host
      {"example.com:443", false, {}, 0},
      {"[fe80::1%eth0]:80", false, {}, 0},
      {"[[2001:db8::1]]:80", false, {}, 0},
      // A stray bracket spoils the whole text, also one in the port.
      {"192.0.2.1:80]", false, {}, 0},
      {"[2001:db8::1]:[80", false, {}, 0},
      {"", false, {}, 0},
      // A NUL ends no address: what follows it must not be ignored.
      {std::string("192.0.2.1\0evil.example:80", 25), false, {}, 0},
      {std::string("[2001:db8::1\0x]:80", 18), false, {}, 0},
      {std::string("192.0.2.1:80\0", 13), true, v4, 0},  // only the port is spoiled
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    Peer p = parsePeer(c.peer);
    EXPECT_EQ(p.usable, c.usable);
    // For an unusable peer only the flag is checked; the address and port carry no meaning then.
    if (!c.usable) continue;
    EXPECT_EQ(p.addr, c.addr);
    EXPECT_EQ(p.port, c.port);
  }
}

TEST(ProxyV1, Lines) {
  // The output is the normalized address, not the input text. In the fourth case the letters
  // become lower case, leading zeros go, and the first of two equally long zero runs is shortened
  // to a double colon.
  const std::pair<std::string, std::string> cases[] = {
      {"192.0.2.1:40000", "PROXY TCP4 192.0.2.1 0.0.0.0 40000 443\r\n"},
      {"[::ffff:192.0.2.1]:40000", "PROXY TCP4 192.0.2.1 0.0.0.0 40000 443\r\n"},
      {"[2001:db8::1]:40000", "PROXY TCP6 2001:db8::1 :: 40000 443\r\n"},
      {"[2001:0DB8:0:0:1:0:0:1]:1", "PROXY TCP6 2001:db8::1:0:0:1 :: 1 443\r\n"},
      {"192.0.2.1", "PROXY TCP4 192.0.2.1 0.0.0.0 0 443\r\n"},
      {"visitor.example:80", "PROXY UNKNOWN\r\n"},
  };
  for (const auto& [peer, want] : cases) EXPECT_EQ(proxyV1(peer), want) << peer;
}

TEST(ProxyV2, IPv4WithoutServerName) {
  // The length 00 0C is 12: four source bytes, four zero destination bytes and two ports, 9C 40
  // for 40000 and 01 BB for 443.
  EXPECT_EQ(proxyV2("192.0.2.1:40000", ""),
            kSig + bytes({0x21, 0x11, 0x00, 0x0C, 0xC0, 0x00, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00,
                          0x9C, 0x40, 0x01, 0xBB}));
  EXPECT_EQ(proxyV2("192.0.2.1:40000", "").size(), 28u);
  // The mapped form is the same visitor.
  EXPECT_EQ(proxyV2("[::ffff:192.0.2.1]:40000", ""), proxyV2("192.0.2.1:40000", ""));
}

TEST(ProxyV2, IPv4WithServerName) {
  const std::string sni = "app.example.com";  // 15 bytes, kept exactly as sent
  ASSERT_EQ(sni.size(), 15u);
  std::string h = proxyV2("192.0.2.1:40000", sni);
  ASSERT_EQ(h.size(), 46u);
  // 0x1E is 30: the 12-byte address block, 3 bytes of type and length, and the 15 of the name.
  EXPECT_EQ(h.substr(14, 2), bytes({0x00, 0x1E}));
  EXPECT_EQ(h.substr(28), bytes({0x02, 0x00, 0x0F}) + sni);
  // The name starts at 28 + 3 = 31. Its capitals and final dot must survive, so the builder may
  // not normalize it.
  EXPECT_EQ(proxyV2("192.0.2.1:40000", "App.Example.COM.").substr(31), "App.Example.COM.");
}

TEST(ProxyV2, IPv6) {
  std::string h = proxyV2("[2001:db8::1]:40000", "");
  ASSERT_EQ(h.size(), 16u + 36u);
  // 0x24 is 36: two 16-byte addresses and two 2-byte ports.
  EXPECT_EQ(h.substr(12, 4), bytes({0x21, 0x21, 0x00, 0x24}));
  EXPECT_EQ(h.substr(16, 16), bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(h.substr(32, 16), std::string(16, '\0'));
  EXPECT_EQ(h.substr(48), bytes({0x9C, 0x40, 0x01, 0xBB}));
  // The name abc adds 3 bytes of type and length plus its own 3.
  EXPECT_EQ(proxyV2("[2001:db8::1]:40000", "abc").substr(14, 2), bytes({0x00, 36 + 6}));
}

TEST(ProxyV2, UnusableAddressIsLocal) {
  EXPECT_EQ(proxyV2("host.example:1", ""), kSig + bytes({0x20, 0x00, 0x00, 0x00}));
  // Without an address block the name follows the 16 fixed bytes directly, so the length is just 3
  // + 3 = 6.
  EXPECT_EQ(proxyV2("host.example:1", "a.b"),
            kSig + bytes({0x20, 0x00, 0x00, 0x06, 0x02, 0x00, 0x03}) + "a.b");
}

TEST(ProxyV2, ServerNameLengthBounds) {
  const std::string n255(255, 'a'), n256(256, 'a');
  std::string with = proxyV2("192.0.2.1:1", n255);
  EXPECT_EQ(with.size(), 28u + 3u + 255u);
  // The total of 12 + 3 + 255 = 270 needs both length bytes: 0x01 for 256 and 14 for the rest.
  EXPECT_EQ(with.substr(14, 2), bytes({0x01, 0x0C + 3 + 255 - 256}));
  EXPECT_EQ(with.substr(28, 3), bytes({0x02, 0x00, 0xFF}));
  // One byte over the limit drops the name completely and leaves the bare 28-byte IPv4 header.
  EXPECT_EQ(proxyV2("192.0.2.1:1", n256).size(), 28u);
}

TEST(BuildHeader, Versions) {
  EXPECT_EQ(*buildHeader("v1", "192.0.2.1:40000", "x"), proxyV1("192.0.2.1:40000"));
  EXPECT_EQ(*buildHeader("v2", "192.0.2.1:40000", "x"), proxyV2("192.0.2.1:40000", "x"));
  for (std::string v : {"v3", "", "V1"}) {
    auto r = buildHeader(v, "192.0.2.1:40000", "x");
    ASSERT_FALSE(r) << v;
    EXPECT_EQ(r.error().message(), "unknown proxy protocol \"" + v + "\"");
  }
}

// The header reaches a real socket whole, and an unknown version writes nothing.
TEST(WriteProxyHeader, OverLoopback) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  asio::io_context io;
  // Port 0 lets the system choose a free port, which the client then reads from local_endpoint.
  tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(io), server(io);
  // The blocking connect can finish before accept is called, because the listening socket queues
  // the connection; one thread is therefore enough.
  client.connect(acc.local_endpoint());
  acc.accept(server);
  // An empty optional shows that the coroutine never got as far as setting it, which differs from
  // a failed result.
  std::optional<Result<void>> good, bad;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The failing call goes first, so any byte it wrote would stand before the good header and
        // break the final comparison.
        bad = co_await writeProxyHeader(client, "v9", "192.0.2.1:40000", "");
        good = co_await writeProxyHeader(client, "v2", "192.0.2.1:40000", "");
        // Closing the sending side gives the server an end of stream; without it the read below
        // would wait forever.
        client.shutdown(tcp::socket::shutdown_send);
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(good && bad);
  EXPECT_TRUE(*good);
  EXPECT_FALSE(*bad);
  std::string got;
  boost::system::error_code ec;
  // This read goes on until the stream ends, which it reports as an error. Passing ec keeps that
  // expected end from throwing.
  asio::read(server, asio::dynamic_buffer(got), ec);
  EXPECT_EQ(got, proxyV2("192.0.2.1:40000", ""));
}

}  // namespace
}  // namespace burrow::proxyprotocol
