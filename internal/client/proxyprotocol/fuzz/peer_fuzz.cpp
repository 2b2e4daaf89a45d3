// parsePeer and the PROXY headers built from it, on an arbitrary peer text (and a server name
// after the first NUL byte). A version 1 line is at most 107 bytes and ends in its only CRLF;
// a version 2 header has the signature, a length field that covers exactly the rest, and the
// parsed address and port in its address block. A usable peer's address, written out again,
// parses to the same peer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "internal/client/proxyprotocol/proxyprotocol.h"

namespace pp = burrow::proxyprotocol;

namespace {

constexpr unsigned char kSignature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                          0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

std::uint16_t be16(std::string_view s, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(s[at]) << 8) |
                                    static_cast<unsigned char>(s[at + 1]));
}

void checkV1(const pp::Peer& p, std::string_view peer) {
  std::string h = pp::proxyV1(peer);
  BURROW_FUZZ_CHECK(h.size() <= 107);
  BURROW_FUZZ_CHECK(h.ends_with("\r\n"));
  BURROW_FUZZ_CHECK(h.find("\r\n") == h.size() - 2);
  BURROW_FUZZ_CHECK(h.starts_with("PROXY "));
  if (!p.usable) {
    BURROW_FUZZ_CHECK(h == "PROXY UNKNOWN\r\n");
    return;
  }
  // "PROXY TCP4 <src> <dst> <sport> <dport>\r\n": the source and its port make a peer again.
  std::string_view rest = std::string_view(h).substr(6, h.size() - 8);
  BURROW_FUZZ_CHECK(rest.starts_with(p.addr.size() == 4 ? "TCP4 " : "TCP6 "));
  rest.remove_prefix(5);
  std::string_view fields[4];
  for (auto& f : fields) {
    auto sp = rest.find(' ');
    f = rest.substr(0, sp);
    rest.remove_prefix(sp == std::string_view::npos ? rest.size() : sp + 1);
  }
  BURROW_FUZZ_CHECK(rest.empty() && fields[3] == "443");
  std::string again = p.addr.size() == 4
                          ? std::string(fields[0]) + ":" + std::string(fields[2])
                          : "[" + std::string(fields[0]) + "]:" + std::string(fields[2]);
  pp::Peer q = pp::parsePeer(again);
  BURROW_FUZZ_CHECK(q.usable && q.addr == p.addr && q.port == p.port);
}

void checkV2(const pp::Peer& p, std::string_view peer, std::string_view sni) {
  std::string h = pp::proxyV2(peer, sni);
  BURROW_FUZZ_CHECK(h.size() >= 16);
  BURROW_FUZZ_CHECK(std::memcmp(h.data(), kSignature, sizeof kSignature) == 0);
  BURROW_FUZZ_CHECK(be16(h, 14) == h.size() - 16);
  const auto command = static_cast<unsigned char>(h[12]);
  const auto family = static_cast<unsigned char>(h[13]);
  std::size_t block = 0;
  if (p.usable) {
    BURROW_FUZZ_CHECK(command == 0x21);
    BURROW_FUZZ_CHECK(family == (p.addr.size() == 4 ? 0x11 : 0x21));
    block = 2 * p.addr.size() + 4;
    BURROW_FUZZ_CHECK(h.size() >= 16 + block);
    BURROW_FUZZ_CHECK(std::memcmp(h.data() + 16, p.addr.data(), p.addr.size()) == 0);
    BURROW_FUZZ_CHECK(be16(h, 16 + 2 * p.addr.size()) == p.port);
    BURROW_FUZZ_CHECK(be16(h, 18 + 2 * p.addr.size()) == 443);
  } else {
    BURROW_FUZZ_CHECK(command == 0x20 && family == 0x00);
  }
  // What follows the address block is the server name's TLV, when it fits one.
  std::string_view tlv = std::string_view(h).substr(16 + block);
  if (sni.empty() || sni.size() > 255) {
    BURROW_FUZZ_CHECK(tlv.empty());
  } else {
    BURROW_FUZZ_CHECK(tlv.size() == 3 + sni.size());
    BURROW_FUZZ_CHECK(tlv[0] == 0x02 && be16(tlv, 1) == sni.size() && tlv.substr(3) == sni);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto nul = in.find('\0');
  std::string_view peer = in.substr(0, nul);
  std::string_view sni = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);

  pp::Peer p = pp::parsePeer(peer);
  if (p.usable) BURROW_FUZZ_CHECK(p.addr.size() == 4 || p.addr.size() == 16);
  checkV1(p, peer);
  checkV2(p, peer, sni);
  // The whole input as the peer: a NUL byte is no part of an address (in the port it only
  // spoils the port).
  pp::Peer whole = pp::parsePeer(in);
  auto colon = in.rfind(':');
  std::string_view hostPart = colon == std::string_view::npos ? in : in.substr(0, colon);
  if (hostPart.find('\0') != std::string_view::npos) BURROW_FUZZ_CHECK(!whole.usable);

  auto v1 = pp::buildHeader("v1", peer, sni);
  BURROW_FUZZ_CHECK(v1.has_value() && *v1 == pp::proxyV1(peer));
  auto v2 = pp::buildHeader("v2", peer, sni);
  BURROW_FUZZ_CHECK(v2.has_value() && *v2 == pp::proxyV2(peer, sni));
  BURROW_FUZZ_CHECK(!pp::buildHeader(sni.substr(0, 3), peer, sni).has_value() ||
                    sni.substr(0, 3) == "v1" || sni.substr(0, 3) == "v2");
  return 0;
}
