/*
 * Finds out which host and protocols a TLS visitor asks for from the first bytes of its stream.
 * parseClientHello strips the record headers and joins the payloads until one whole handshake
 * message is there, then parseBody walks that message with Reader and fills in the result. Nothing
 * is kept between calls, so a caller that gets needMore must call again with all the bytes from
 * the start, not just the new ones. The result owns copies of its strings.
 */
#include "tools/devserver/clienthello.h"

#include <cctype>
#include <cstdint>
#include <optional>

namespace devserver {

namespace {

constexpr unsigned char recordHandshake = 22;
constexpr unsigned char handshakeClientHello = 1;
constexpr std::size_t recordHeader = 5;
constexpr std::size_t maxRecord = 16384 + 2048;
constexpr std::uint16_t extServerName = 0;
constexpr std::uint16_t extALPN = 16;

// Bounds-checked reader over a byte range; every failed read leaves ok false.
class Reader {
 public:
  explicit Reader(std::string_view d) : d_(d) {}
  bool ok() const { return ok_; }
  std::size_t left() const { return d_.size() - pos_; }
  // Reads big-endian, so the bytes 01 2C give 300; n must be at most 4 to fit the result. A
  // failure is sticky and consumes nothing, which lets callers do several reads in a row and check
  // ok once.
  std::uint32_t num(std::size_t n) {
    if (!ok_ || left() < n) {
      ok_ = false;
      return 0;
    }
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(d_[pos_ + i]);
    pos_ += n;
    return v;
  }
  std::string_view bytes(std::size_t n) {
    if (!ok_ || left() < n) {
      ok_ = false;
      return {};
    }
    auto s = d_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  // A sub-reader over a length-prefixed vector.
  Reader vec(std::size_t lenBytes) {
    // If the length itself cannot be read, num gives 0 and bytes returns nothing, so the
    // sub-reader starts out failed and empty. Later failures inside the sub-reader do not reach
    // the parent and have to be checked separately.
    std::string_view inner = bytes(num(lenBytes));
    return Reader(inner, ok_);
  }

 private:
  Reader(std::string_view d, bool ok) : d_(d), ok_(ok) {}
  std::string_view d_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

HelloResult invalid(std::string why) {
  HelloResult r;
  r.status = HelloStatus::invalid;
  r.error = std::move(why);
  return r;
}

std::optional<std::string> hostName(std::string_view raw) {
  if (raw.empty() || raw.size() > 255) return std::nullopt;
  std::string s;
  for (char c : raw) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) return std::nullopt;
    s.push_back(static_cast<char>(std::tolower(u)));
  }
  // A name of just "." becomes empty here, which is why emptiness is tested again below.
  if (s.back() == '.') s.pop_back();
  if (s.empty()) return std::nullopt;
  return s;
}

HelloResult parseBody(std::string_view body) {
  Reader r(body);
  r.num(2);     // legacy version
  r.bytes(32);  // random
  Reader session = r.vec(1);
  Reader suites = r.vec(2);
  Reader compression = r.vec(1);
  if (!r.ok() || !session.ok() || session.left() > 32 || suites.left() < 2 ||
      suites.left() % 2 != 0 || compression.left() < 1) {
    return invalid("malformed client hello");
  }
  HelloResult out;
  out.status = HelloStatus::ok;
  if (r.left() == 0) return out;  // no extensions at all
  Reader exts = r.vec(2);
  // The extension block has to fill the rest of the body exactly.
  if (!r.ok() || r.left() != 0) return invalid("malformed extensions");
  bool seenSNI = false, seenALPN = false;
  while (exts.left() > 0) {
    std::uint32_t type = exts.num(2);
    Reader ext = exts.vec(2);
    if (!exts.ok()) return invalid("malformed extension");
    if (type == extServerName) {
      if (seenSNI) return invalid("duplicate server_name extension");
      seenSNI = true;
      Reader list = ext.vec(2);
      if (!ext.ok() || ext.left() != 0 || list.left() == 0) return invalid("malformed server_name");
      while (list.left() > 0) {
        std::uint32_t nameType = list.num(1);
        std::string_view name = list.bytes(list.num(2));
        if (!list.ok()) return invalid("malformed server_name");
        // The first host name wins. Entries of other types are skipped, but their lengths must
        // still fit the list.
        if (nameType == 0 && out.hello.sni.empty()) {
          auto h = hostName(name);
          if (!h) return invalid("server name is not a host name");
          out.hello.sni = *h;
        }
      }
    } else if (type == extALPN) {
      if (seenALPN) return invalid("duplicate alpn extension");
      seenALPN = true;
      Reader list = ext.vec(2);
      if (!ext.ok() || ext.left() != 0 || list.left() == 0) return invalid("malformed alpn");
      while (list.left() > 0) {
        std::string_view proto = list.bytes(list.num(1));
        if (!list.ok() || proto.empty()) return invalid("malformed alpn");
        out.hello.alpn.emplace_back(proto);
      }
    }
  }
  return out;
}

}  // namespace

HelloResult parseClientHello(std::string_view data) {
  // Gather the handshake bytes from as many records as the message needs.
  std::string handshake;
  std::size_t pos = 0;
  for (;;) {
    if (data.size() - pos < recordHeader) {
      // One byte is enough to rule TLS out, so the "G" of an HTTP request is refused at once
      // instead of waiting for a full record header.
      if (data.size() > pos && static_cast<unsigned char>(data[pos]) != recordHandshake) {
        return invalid("not a tls handshake record");
      }
      return {};
    }
    auto u = [&](std::size_t i) { return static_cast<unsigned char>(data[pos + i]); };
    if (u(0) != recordHandshake) return invalid("not a tls handshake record");
    if (u(1) != 3) return invalid("unsupported record version");
    std::size_t len = (static_cast<std::size_t>(u(3)) << 8) | u(4);
    if (len == 0 || len > maxRecord) return invalid("bad record length");
    if (data.size() - pos - recordHeader < len) return {};
    handshake.append(data.substr(pos + recordHeader, len));
    pos += recordHeader + len;
    // The message type and 3-byte length may themselves be split over records, so they are read
    // from the joined bytes.
    if (handshake.size() >= 4) {
      auto h = [&](std::size_t i) { return static_cast<unsigned char>(handshake[i]); };
      if (h(0) != handshakeClientHello)
        return invalid("first handshake message is not a client hello");
      std::size_t bodyLen =
          (static_cast<std::size_t>(h(1)) << 16) | (static_cast<std::size_t>(h(2)) << 8) | h(3);
      // Checked before the body has arrived: the length field can announce up to 16777215 bytes,
      // and waiting for them would make the caller buffer them all.
      if (bodyLen > maxClientHello) return invalid("client hello too large");
      if (handshake.size() - 4 >= bodyLen) {
        return parseBody(std::string_view(handshake).substr(4, bodyLen));
      }
    }
  }
}

}  // namespace devserver
