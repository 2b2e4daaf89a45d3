// Builds TLS ClientHello bytes for tests: chosen server name, offered protocols, record split,
// padding and raw extra extensions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace devserver::test {

struct HelloSpec {
  std::string sni;
  std::vector<std::string> alpn;
  // Must be at least 1, as buildClientHello() advances by it; a value below the message size
  // splits the hello over several records.
  std::size_t recordSize = 16384;  // largest record payload
  std::size_t padding = 0;         // bytes of a padding extension
  std::string extraExtensions;     // raw bytes appended to the extension list
  unsigned char handshakeType = 1;
};

inline HelloSpec hello(std::string sni, std::vector<std::string> alpn = {},
                       std::size_t recordSize = 16384, std::size_t padding = 0,
                       std::string extraExtensions = {}, unsigned char handshakeType = 1) {
  HelloSpec s;
  s.sni = std::move(sni);
  s.alpn = std::move(alpn);
  s.recordSize = recordSize;
  s.padding = padding;
  s.extraExtensions = std::move(extraExtensions);
  s.handshakeType = handshakeType;
  return s;
}

// High byte first, as TLS wants: 16384 becomes 40 00. Values over 65535 lose their upper bits.
inline void put16(std::string& out, std::size_t v) {
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}

inline std::string extension(std::uint16_t type, std::string_view body) {
  std::string out;
  put16(out, type);
  put16(out, body.size());
  out.append(body);
  return out;
}

// Works from the inside out, because each length goes in front of the bytes it counts.
inline std::string buildClientHello(const HelloSpec& spec) {
  std::string exts;
  if (!spec.sni.empty()) {
    // Three lengths nest here: the 6 bytes of "a.test" make an entry of 9, a list of 11 and an
    // extension of 15.
    std::string entry;
    entry.push_back(0);
    put16(entry, spec.sni.size());
    entry += spec.sni;
    std::string list;
    put16(list, entry.size());
    list += entry;
    exts += extension(0, list);
  }
  if (!spec.alpn.empty()) {
    std::string protos;
    for (const auto& p : spec.alpn) {
      // One length byte per name, so at most 255 bytes: "h2" becomes 02 68 32.
      protos.push_back(static_cast<char>(p.size()));
      protos += p;
    }
    std::string list;
    put16(list, protos.size());
    list += protos;
    exts += extension(16, list);
  }
  if (spec.padding > 0) exts += extension(21, std::string(spec.padding, '\0'));
  exts += spec.extraExtensions;

  std::string body;
  body += "\x03\x03";
  body += std::string(32, '\x11');  // random
  body.push_back(0);                // session id
  // The explicit sizes keep the zero bytes, at which a plain literal would end.
  body += std::string("\x00\x02\x13\x01", 4);
  body += std::string("\x01\x00", 2);  // compression: null
  put16(body, exts.size());
  body += exts;

  std::string hs;
  hs.push_back(static_cast<char>(spec.handshakeType));
  // The handshake length takes three bytes: the top one here, the lower two from put16().
  hs.push_back(static_cast<char>((body.size() >> 16) & 0xFF));
  put16(hs, body.size() & 0xFFFF);
  hs += body;

  std::string out;
  // Cuts up the message with its 4-byte header: 100 bytes at recordSize 40 become records of 40,
  // 40 and 20.
  for (std::size_t off = 0; off < hs.size(); off += spec.recordSize) {
    std::string_view chunk = std::string_view(hs).substr(off, spec.recordSize);
    out += std::string("\x16\x03\x01", 3);
    put16(out, chunk.size());
    out += chunk;
  }
  return out;
}

}  // namespace devserver::test
