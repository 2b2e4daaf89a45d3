// The bridge's control messages: the attach and every other control message, as JSON text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/client/common/error.h"

namespace burrow::bridge {

struct serverControl {
  std::string Type;
  std::string Session;
  std::vector<std::string> Routes;
  std::int64_t HeartbeatMs = 0;
  std::int64_t IdleTimeoutMs = 0;
  std::optional<std::uint32_t> Conn;  // 0 is a valid id
  std::string Peer;
  std::string SNI;
  std::string ALPN;
  std::string Code;
  std::int64_t TimeSent = 0;
  std::string Reason;
};

struct attachOut {
  std::string Token;
  std::vector<std::string> Routes;  // sorted
  std::string Version;
  int MaxConns = 0;
};

// Every key but "type" is left out when empty.
std::string encodeControl(const serverControl& m);
// Keys matched without regard to case, unknown keys ignored; a wrong type fails the message.
Result<serverControl> decodeControl(std::string_view text);
std::string encodeAttach(const attachOut& a);

// A close reason that fits a close frame (123 bytes), cut at a UTF-8 character boundary.
std::string closeReason(std::string_view reason);

}  // namespace burrow::bridge
