/*
 * Turns control messages into JSON text and back, and puts connection ids in front of binary
 * payloads and takes them off again. Nothing here keeps state between calls. Decoding parses the
 * whole text first, then walks its keys and stops at the first bad value, so a caller gets a
 * filled Control or an error. The two directions are not mirror images: the token, transport and
 * client keys are read but never written.
 */
#include "tools/devserver/wire.h"

#include <boost/json.hpp>
#include <cctype>

#include "internal/client/common/format.h"

namespace devserver {

namespace json = boost::json;

// A json::object keeps insertion order, so the order of these assignments is the key order on the
// wire.
std::string encodeControl(const Control& msg) {
  json::object o;
  o["type"] = msg.type;
  if (!msg.session.empty()) o["session"] = msg.session;
  if (!msg.routes.empty()) {
    json::array a;
    for (const auto& r : msg.routes) a.emplace_back(r);
    o["routes"] = std::move(a);
  }
  // Zero stands for absent in both intervals.
  if (msg.heartbeatMs != 0) o["heartbeat_ms"] = msg.heartbeatMs;
  if (msg.idleTimeoutMs != 0) o["idle_timeout_ms"] = msg.idleTimeoutMs;
  // Tested for presence, not value: 0 is a valid connection id and goes out as "conn":0.
  if (msg.conn) o["conn"] = *msg.conn;
  if (!msg.peer.empty()) o["peer"] = msg.peer;
  if (!msg.sni.empty()) o["sni"] = msg.sni;
  if (!msg.alpn.empty()) o["alpn"] = msg.alpn;
  if (!msg.code.empty()) o["code"] = msg.code;
  if (msg.timeSent) o["time_sent"] = *msg.timeSent;
  if (!msg.reason.empty()) o["reason"] = msg.reason;
  return json::serialize(o);
}

namespace {

// A null counts as an absent key: it succeeds and leaves out untouched. The key appears in the
// error as the caller passed it.
burrow::Result<void> takeString(const json::value& v, std::string_view key, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return burrow::fail(burrow::format("%s is not a string", key));
  out = std::string(v.get_string());
  return {};
}

// Accepts whole numbers only: 1.5 is parsed as a double and refused. An unsigned value above
// INT64_MAX, such as 9223372036854775808, is refused too, since the cast would turn it negative.
burrow::Result<void> takeInt(const json::value& v, std::string_view key, std::int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_int64()) {
    out = v.get_int64();
  } else if (v.is_uint64() && v.get_uint64() <= INT64_MAX) {
    out = static_cast<std::int64_t>(v.get_uint64());
  } else {
    return burrow::fail(burrow::format("%s is not an integer", key));
  }
  return {};
}

}  // namespace

burrow::Result<Control> decodeControl(std::string_view text) {
  boost::system::error_code ec;
  json::value root = json::parse(text, ec);
  if (ec) return burrow::fail(burrow::format("invalid json: %s", ec.message()));
  if (!root.is_object()) return burrow::fail("control message is not a json object");
  Control msg;
  for (const auto& kv : root.get_object()) {
    std::string_view key = kv.key();
    const json::value& v = kv.value();
    burrow::Result<void> r;
    if (equalFold(key, "type")) {
      r = takeString(v, key, msg.type);
    } else if (equalFold(key, "session")) {
      r = takeString(v, key, msg.session);
    } else if (equalFold(key, "token")) {
      r = takeString(v, key, msg.token);
    } else if (equalFold(key, "transport")) {
      r = takeString(v, key, msg.transport);
    } else if (equalFold(key, "peer")) {
      r = takeString(v, key, msg.peer);
    } else if (equalFold(key, "sni")) {
      r = takeString(v, key, msg.sni);
    } else if (equalFold(key, "alpn")) {
      r = takeString(v, key, msg.alpn);
    } else if (equalFold(key, "code")) {
      r = takeString(v, key, msg.code);
    } else if (equalFold(key, "reason")) {
      r = takeString(v, key, msg.reason);
    } else if (equalFold(key, "heartbeat_ms")) {
      r = takeInt(v, key, msg.heartbeatMs);
    } else if (equalFold(key, "idle_timeout_ms")) {
      r = takeInt(v, key, msg.idleTimeoutMs);
    } else if (equalFold(key, "time_sent")) {
      // takeInt accepts null, so without this test a null would set timeSent to 0 instead of
      // leaving it empty.
      if (!v.is_null()) {
        std::int64_t t = 0;
        r = takeInt(v, key, t);
        if (r) msg.timeSent = t;
      }
    } else if (equalFold(key, "conn")) {
      // A null has to be skipped here: takeInt would leave c at -1, which the range check refuses.
      if (!v.is_null()) {
        std::int64_t c = -1;
        r = takeInt(v, key, c);
        // Checked before the cast, which would wrap 4294967296 to 0, another connection's id.
        // Testing r first keeps takeInt's own error.
        if (r && (c < 0 || c > 0xFFFFFFFFll)) r = burrow::fail("conn is out of range");
        if (r) msg.conn = static_cast<std::uint32_t>(c);
      }
    } else if (equalFold(key, "routes")) {
      if (v.is_array()) {
        for (const auto& item : v.get_array()) {
          if (!item.is_string()) {
            r = burrow::fail("routes holds a value that is not a string");
            break;
          }
          msg.routes.emplace_back(item.get_string());
        }
      } else if (!v.is_null()) {
        r = burrow::fail("routes is not an array");
      }
    } else if (equalFold(key, "client")) {
      if (v.is_object()) {
        for (const auto& ckv : v.get_object()) {
          if (equalFold(ckv.key(), "version")) {
            r = takeString(ckv.value(), "client.version", msg.clientVersion);
          } else if (equalFold(ckv.key(), "max_conns")) {
            r = takeInt(ckv.value(), "client.max_conns", msg.maxConns);
          }
          // Stops at once, or the next good key would overwrite the error in r.
          if (!r) break;
        }
      } else if (!v.is_null()) {
        r = burrow::fail("client is not an object");
      }
    }
    if (!r) return burrow::fail(r.error());
  }
  return msg;
}

// Most significant byte first: 0x01020304 becomes 01 02 03 04. The caller provides room for four
// bytes at out.
void putConnID(char* out, std::uint32_t conn) {
  out[0] = static_cast<char>((conn >> 24) & 0xFF);
  out[1] = static_cast<char>((conn >> 16) & 0xFF);
  out[2] = static_cast<char>((conn >> 8) & 0xFF);
  out[3] = static_cast<char>(conn & 0xFF);
}

// The payload's length is not written; the receiver takes it from the message's size. An empty
// payload gives a frame of just the header.
std::string encodeFrame(std::uint32_t conn, std::string_view payload) {
  std::string out(frameHeader + payload.size(), '\0');
  putConnID(out.data(), conn);
  payload.copy(out.data() + frameHeader, payload.size());
  return out;
}

std::optional<Frame> decodeFrame(std::string_view message) {
  if (message.size() < frameHeader) return std::nullopt;
  auto b = [&](std::size_t i) {
    // Through unsigned char first: where char is signed, a byte of 0xFF would otherwise widen to
    // 0xFFFFFFFF and swamp the other bytes of the id.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(message[i]));
  };
  Frame f;
  f.conn = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
  // A view into message, not a copy, so the caller keeps those bytes alive while it uses the
  // frame.
  f.payload = message.substr(frameHeader);
  return f;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, hence the casts for bytes above
    // 0x7F.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace devserver
