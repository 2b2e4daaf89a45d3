// Reads just enough of a visitor's TLS ClientHello to route it: the server name and the offered
// application protocols. The bytes are forwarded untouched; TLS is never terminated here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace devserver {

// Largest ClientHello handshake message accepted (it may span several records).
inline constexpr std::size_t maxClientHello = 65536;

struct ClientHello {
  std::string sni;  // lower case, one trailing dot removed; empty when not sent
  std::vector<std::string> alpn;
};

enum class HelloStatus { needMore, invalid, ok };

struct HelloResult {
  HelloStatus status = HelloStatus::needMore;
  ClientHello hello;
  std::string error;  // why it is invalid
};

// Parses the bytes received so far from the start of the connection.
HelloResult parseClientHello(std::string_view data);

}  // namespace devserver
