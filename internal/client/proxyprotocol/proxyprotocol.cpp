/*
 * Turns a visitor's address text into a PROXY protocol header, as a text line or in binary form.
 * Both builders start from parsePeer, which reduces the text to raw address bytes and a port, and
 * its usable flag decides whether they write an address or the form for an unknown source.
 * buildHeader picks the builder by version. Nothing is shared between calls, so the functions can
 * be called in any order.
 */
#include "internal/client/proxyprotocol/proxyprotocol.h"

#include <boost/asio/ip/address.hpp>
#include <charconv>

#include "internal/client/common/format.h"
#include "internal/client/common/hostport.h"

namespace burrow::proxyprotocol {

namespace {

constexpr unsigned char kSignature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                          0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// host and port text of "host:port" or "[host]:port"; without that form the whole text is the
// host and the port is "0".
// (An unbracketed IPv6 address has more than one colon: it is the host, without a port.)
std::pair<std::string_view, std::string_view> splitHostPort(std::string_view s) {
  auto hp = SplitHostPort(s);
  if (!hp) return {s, "0"};
  return {hp->host, hp->port};
}

std::uint16_t parsePort(std::string_view text) {
  // Decimal digits with an optional sign; anything else, or out of range, gives 0.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  for (char c : digits)
    if (c < '0' || c > '9') return 0;
  if (negative) return 0;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // A number too long for 64 bits sets ec, so it ends as 0 just like 65536.
  if (ec != std::errc() || ptr != digits.data() + digits.size() || v > 65535) return 0;
  return static_cast<std::uint16_t>(v);
}

void appendPort(std::string& out, std::uint16_t port) {
  // High byte first, as the binary header needs: 40000 becomes 9C 40. proxyV2 also writes its
  // length field this way.
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xFF));
}

}  // namespace

Peer parsePeer(std::string_view peer) {
  auto [host, portText] = splitHostPort(peer);
  Peer out;
  if (host.find('%') != std::string_view::npos) return out;  // zones are not addresses here
  // The address parser reads a C string: a NUL would cut the host short and pass what follows.
  if (host.find('\0') != std::string_view::npos) return out;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return out;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    out.addr.assign(b.begin(), b.end());
  } else {
    auto b = addr.to_v6().to_bytes();
    out.addr.assign(b.begin(), b.end());
  }
  // A bad port becomes 0 and leaves the peer usable; only the host decides that.
  out.port = parsePort(portText);
  out.usable = true;
  return out;
}

std::string proxyV1(std::string_view peer) {
  Peer p = parsePeer(peer);
  if (!p.usable) return "PROXY UNKNOWN\r\n";
  if (p.addr.size() == 4) {
    boost::asio::ip::address_v4::bytes_type b;
    std::copy(p.addr.begin(), p.addr.end(), b.begin());
    return format("PROXY TCP4 %s 0.0.0.0 %d 443\r\n", boost::asio::ip::address_v4(b).to_string(),
                  p.port);
  }
  boost::asio::ip::address_v6::bytes_type b;
  std::copy(p.addr.begin(), p.addr.end(), b.begin());
  return format("PROXY TCP6 %s :: %d 443\r\n", boost::asio::ip::address_v6(b).to_string(), p.port);
}

std::string proxyV2(std::string_view peer, std::string_view sni) {
  Peer p = parsePeer(peer);
  unsigned char command = 0x20;
  unsigned char family = 0x00;
  std::string block;
  if (p.usable) {
    command = 0x21;
    family = p.addr.size() == 4 ? 0x11 : 0x21;
    block.append(p.addr.begin(), p.addr.end());
    // The unspecified destination is all zeros and as long as the source, which makes the block 12
    // bytes for IPv4 and 36 for IPv6.
    block.append(p.addr.size(), '\0');
    appendPort(block, p.port);
    appendPort(block, 443);
  }
  std::string tlv;
  // The limit of 255 lets the length fit its low byte, with the high byte fixed at zero. A longer
  // name is left out entirely, not cut.
  if (!sni.empty() && sni.size() <= 255) {
    tlv.push_back(0x02);
    tlv.push_back(0x00);
    tlv.push_back(static_cast<char>(sni.size()));
    tlv.append(sni);
  }
  // The signature contains a zero byte, so its size must be passed; a C string would stop there.
  std::string out(reinterpret_cast<const char*>(kSignature), sizeof kSignature);
  out.reserve(16 + block.size() + tlv.size());
  out.push_back(static_cast<char>(command));
  out.push_back(static_cast<char>(family));
  // The length counts only what follows the 16 fixed bytes: IPv4 with a 15-byte name gives 12 + 18
  // = 30. The largest case, 36 + 258 = 294, fits easily in 16 bits.
  appendPort(out, static_cast<std::uint16_t>(block.size() + tlv.size()));
  out += block;
  out += tlv;
  return out;
}

Result<std::string> buildHeader(std::string_view version, std::string_view peer,
                                std::string_view sni) {
  // The match is case-sensitive, so "V1" is an error. The text form has no place for sni, which is
  // ignored.
  if (version == "v1") return proxyV1(peer);
  if (version == "v2") return proxyV2(peer, sni);
  return fail(errorf("unknown proxy protocol %q", version));
}

}  // namespace burrow::proxyprotocol
