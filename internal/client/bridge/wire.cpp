/*
 * Turns the bridge's control messages into JSON text and back, and trims close reasons to size.
 * Encoding leaves out empty fields and decoding starts from a default-constructed message, so an
 * absent key and an empty field come to the same thing. Decoding stops at the first value of the
 * wrong type and returns an error instead of a half-filled message.
 */
#include "internal/client/bridge/wire.h"

#include <boost/json.hpp>

#include "internal/client/common/format.h"
#include "internal/client/common/strings.h"

namespace json = boost::json;

namespace burrow::bridge {

namespace {

Result<std::string> asString(const json::value& v, std::string_view key) {
  if (v.is_string()) return std::string(v.get_string());
  return fail(errorf("json: cannot decode %s into a string", key));
}

// Boost.JSON parses a whole number as int64 when it fits and as uint64 only above that, so
// 9223372036854775808 fails here. A number written 1.0 is a double and fails too.
Result<std::int64_t> asInt(const json::value& v, std::string_view key) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v.get_uint64());
  return fail(errorf("json: cannot decode %s into an integer", key));
}

}  // namespace

std::string encodeControl(const serverControl& m) {
  json::object o;
  o["type"] = m.Type;
  if (!m.Session.empty()) o["session"] = m.Session;
  if (!m.Routes.empty()) {
    json::array a;
    for (const auto& r : m.Routes) a.emplace_back(r);
    o["routes"] = std::move(a);
  }
  if (m.HeartbeatMs != 0) o["heartbeat_ms"] = m.HeartbeatMs;
  if (m.IdleTimeoutMs != 0) o["idle_timeout_ms"] = m.IdleTimeoutMs;
  // Tests presence, not value: connection 0 is written as "conn":0, whereas a zero heartbeat is
  // dropped.
  if (m.Conn) o["conn"] = *m.Conn;
  if (!m.Peer.empty()) o["peer"] = m.Peer;
  if (!m.SNI.empty()) o["sni"] = m.SNI;
  if (!m.ALPN.empty()) o["alpn"] = m.ALPN;
  if (!m.Code.empty()) o["code"] = m.Code;
  if (m.TimeSent != 0) o["time_sent"] = m.TimeSent;
  if (!m.Reason.empty()) o["reason"] = m.Reason;
  return json::serialize(o);
}

Result<serverControl> decodeControl(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return fail(Error::fromErrorCode("json", ec));
  if (!v.is_object()) return fail("json: message is not an object");
  serverControl m;
  // Members come in the order they were inserted. Keys differing only in case, such as "Type" and
  // "type", are separate members here, and the later one overwrites the earlier.
  for (const auto& [k, val] : v.get_object()) {
    std::string_view key = k;
    if (val.is_null()) continue;  // null leaves the field empty
    auto str = [&](std::string& out) -> Result<void> {
      auto s = asString(val, key);
      if (!s) return fail(s.error());
      out = std::move(*s);
      return {};
    };
    auto num = [&](std::int64_t& out) -> Result<void> {
      auto n = asInt(val, key);
      if (!n) return fail(n.error());
      out = *n;
      return {};
    };
    // Starts as success, so a key that matches no branch passes the check after the chain.
    Result<void> r;
    if (EqualFoldASCII(key, "type")) {
      r = str(m.Type);
    } else if (EqualFoldASCII(key, "session")) {
      r = str(m.Session);
    } else if (EqualFoldASCII(key, "routes")) {
      if (!val.is_array()) return fail("json: cannot decode routes into a list");
      // A second spelling of the key replaces the list rather than adding to it.
      m.Routes.clear();
      for (const auto& e : val.get_array()) {
        auto s = asString(e, key);
        if (!s) return fail(s.error());
        m.Routes.push_back(std::move(*s));
      }
    } else if (EqualFoldASCII(key, "heartbeat_ms")) {
      r = num(m.HeartbeatMs);
    } else if (EqualFoldASCII(key, "idle_timeout_ms")) {
      r = num(m.IdleTimeoutMs);
    } else if (EqualFoldASCII(key, "conn")) {
      std::int64_t n = 0;
      if (val.is_uint64()) {
        if (val.get_uint64() > UINT32_MAX) return fail("json: conn out of range");
        n = static_cast<std::int64_t>(val.get_uint64());
      } else if (val.is_int64()) {
        n = val.get_int64();
        // The parser delivers ordinary ids as int64, so this is the usual range check: 4294967295
        // passes, while 4294967296 and -1 fail. Without it the cast to 32 bits would wrap
        // 4294967296 to 0, a valid id.
        if (n < 0 || n > static_cast<std::int64_t>(UINT32_MAX))
          return fail("json: conn out of range");
      } else {
        return fail("json: cannot decode conn into an integer");
      }
      m.Conn = static_cast<std::uint32_t>(n);
    } else if (EqualFoldASCII(key, "peer")) {
      r = str(m.Peer);
    } else if (EqualFoldASCII(key, "sni")) {
      r = str(m.SNI);
    } else if (EqualFoldASCII(key, "alpn")) {
      r = str(m.ALPN);
    } else if (EqualFoldASCII(key, "code")) {
      r = str(m.Code);
    } else if (EqualFoldASCII(key, "time_sent")) {
      r = num(m.TimeSent);
    } else if (EqualFoldASCII(key, "reason")) {
      r = str(m.Reason);
    }
    if (!r) return fail(r.error());
  }
  return m;
}

// Unlike encodeControl, writes every key whatever its value: no routes gives an empty array, not a
// missing key.
std::string encodeAttach(const attachOut& a) {
  json::object o;
  o["type"] = "attach";
  o["token"] = a.Token;
  o["transport"] = "ws";
  json::array routes;
  for (const auto& r : a.Routes) routes.emplace_back(r);
  o["routes"] = std::move(routes);
  json::object client;
  client["version"] = a.Version;
  client["max_conns"] = a.MaxConns;
  o["client"] = std::move(client);
  return json::serialize(o);
}

std::string closeReason(std::string_view reason) {
  constexpr std::size_t kMax = 123;
  if (reason.size() <= kMax) return std::string(reason);
  // reason[n] is the first byte left out, and exists because the text is longer than kMax. With
  // 122 ASCII bytes and then a two-byte character, byte 123 is a continuation, so n drops to 122
  // and the whole character goes.
  std::size_t n = kMax;
  // Step back over continuation bytes so that no character is cut in two.
  while (n > 0 && (static_cast<unsigned char>(reason[n]) & 0xC0) == 0x80) --n;
  return std::string(reason.substr(0, n));
}

}  // namespace burrow::bridge
