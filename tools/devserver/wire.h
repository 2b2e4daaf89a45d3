// The bridge's wire format as the server speaks it: JSON control messages and binary data
// frames. Written independently of the client's bridge code so that each checks the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/client/common/error.h"

namespace devserver {

// Largest payload of a data frame the server sends.
inline constexpr std::size_t maxPayload = 32768;
inline constexpr std::size_t frameHeader = 4;

// A control message in either direction. Absent keys leave fields empty.
struct Control {
  std::string type;
  std::string session;
  std::vector<std::string> routes;
  std::int64_t heartbeatMs = 0;
  std::int64_t idleTimeoutMs = 0;
  std::optional<std::uint32_t> conn;
  std::string peer;
  std::string sni;
  std::string alpn;
  std::string code;
  std::optional<std::int64_t> timeSent;
  std::string reason;
  // Only in the client's attach message.
  std::string token;
  std::string transport;
  std::string clientVersion;
  std::int64_t maxConns = 0;
};

// Keys in a fixed order; every key but "type" is left out when empty or absent.
std::string encodeControl(const Control& msg);

// Decodes any message a client sends (attach included). Keys match without regard to case,
// unknown keys are ignored; a "conn" outside 0..4294967295 or a key of the wrong JSON type makes
// the message undecodable.
burrow::Result<Control> decodeControl(std::string_view text);

// 4-byte big-endian connection id followed by the payload.
std::string encodeFrame(std::uint32_t conn, std::string_view payload);

struct Frame {
  std::uint32_t conn = 0;
  std::string_view payload;
};
// Empty for a message shorter than the header.
std::optional<Frame> decodeFrame(std::string_view message);

void putConnID(char* out, std::uint32_t conn);

// ASCII case-insensitive equality, for JSON keys and header values the server matches.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace devserver
