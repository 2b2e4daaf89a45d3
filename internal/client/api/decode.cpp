/*
 * Turns the JSON answers of the API into its record structs. A decoder builds a table of Field
 * entries whose setters write straight into a local record, parses the body with parseJSON, and
 * lets decodeObject walk the members and call the matching setter. The first parse or type error
 * ends the decoding and the half-filled record is dropped. clipText stands apart: it shortens text
 * to a byte limit without splitting a UTF-8 sequence.
 */
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <span>

#include "internal/client/api/request.h"
#include "internal/client/common/format.h"
#include "internal/client/common/strings.h"

namespace json = boost::json;

namespace burrow::api {

namespace {

std::string_view kindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "value";
}

// One key of a record: its name and how a value is stored.
struct Field {
  std::string_view key;
  std::function<Result<void>(const json::value&)> set;
};

Field text(std::string_view key, std::string& out) {
  // The setter keeps a reference to out and a view of key, so the Field must not outlive the
  // record it fills or the characters of its key.
  return {key, [key, &out](const json::value& v) -> Result<void> {
            if (v.is_null()) return {};
            if (!v.is_string()) {
              return fail(
                  burrow::format("json: cannot decode %s into %q (want string)", kindName(v), key));
            }
            out = std::string(v.get_string());
            return {};
          }};
}

// A JSON object into fields; null leaves everything empty, as an absent record would.
Result<void> decodeObject(const json::value& v, std::string_view what,
                          std::span<const Field> fields) {
  if (v.is_null()) return {};
  if (!v.is_object()) {
    return fail(burrow::format("json: cannot decode %s into %s (want object)", kindName(v), what));
  }
  for (const auto& member : v.get_object()) {
    for (const Field& f : fields) {
      // Names that differ only in case reach the same field, in member order: {"id":"a","ID":"b"}
      // ends as "b", while {"id":"a","ID":null} stays "a", because text() returns on null without
      // touching the string.
      if (!EqualFoldASCII(member.key(), f.key)) continue;
      if (auto r = f.set(member.value()); !r) return r;
      break;
    }
  }
  return {};
}

Result<json::value> parseJSON(std::string_view body) {
  json::parse_options opts;
  // Without this, one malformed byte inside any string would fail the whole answer.
  opts.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  json::value v = json::parse(body, ec, json::storage_ptr(), opts);
  if (!ec) return v;
  // An empty or all-blank body gets its own message; a truncated one such as {"id": falls through
  // to the parser's text.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return fail("unexpected end of JSON input");
  }
  return fail(burrow::format("invalid JSON: %s", ec.message()));
}

Result<void> decodeTunnelValue(const json::value& v, TunnelInfo& t) {
  const Field fields[] = {text("id", t.ID), text("hostname", t.Hostname), text("state", t.State),
                          text("certificateID", t.CertificateID)};
  return decodeObject(v, "tunnel", fields);
}

}  // namespace

Result<TunnelInfo> decodeTunnel(std::string_view body) {
  auto v = parseJSON(body);
  if (!v) return fail(v.error());
  TunnelInfo t;
  if (auto r = decodeTunnelValue(*v, t); !r) return fail(r.error());
  return t;
}

Result<CreatedTunnel> decodeCreateAnswer(std::string_view body) {
  auto v = parseJSON(body);
  if (!v) return fail(v.error());
  CreatedTunnel c;
  const Field fields[] = {
      {"tunnel", [&c](const json::value& t) { return decodeTunnelValue(t, c.Tunnel); }},
      text("token", c.Token)};
  if (auto r = decodeObject(*v, "create answer", fields); !r) return fail(r.error());
  return c;
}

Result<CertificateInfo> decodeCertificate(std::string_view body) {
  auto v = parseJSON(body);
  if (!v) return fail(v.error());
  CertificateInfo c;
  CertState& s = c.State;
  // Must be declared before fields, whose "state" setter refers to this array while decodeObject
  // runs.
  const Field stateFields[] = {text("type", s.Type),    text("token", s.Token),
                               text("key", s.Key),      text("certificate", s.Certificate),
                               text("chain", s.Chain),  text("expiry", s.Expiry),
                               text("reason", s.Reason)};
  const Field fields[] = {text("id", c.ID), {"state", [&stateFields](const json::value& st) {
                                               return decodeObject(st, "certificate state",
                                                                   stateFields);
                                             }}};
  if (auto r = decodeObject(*v, "certificate", fields); !r) return fail(r.error());
  return c;
}

// With max 300, 299 letters and a three-byte character, s[300] is a continuation byte, so cut
// drops to 299, where the lead byte stops the loop. Reading s[cut] stays in range because s is
// longer than max here. The ellipsis comes on top, so a result can have max + 3 bytes.
std::string clipText(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  std::size_t cut = max;
  // Back over continuation bytes to the start of the sequence that would be split; a valid
  // sequence has at most three of them.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80; ++i) {
    --cut;
  }
  std::string out(s.substr(0, cut));
  out += "\u2026";
  return out;
}

std::optional<std::pair<std::string, std::string>> decodeErrorBody(std::string_view body) {
  auto v = parseJSON(body);
  if (!v) return std::nullopt;
  std::pair<std::string, std::string> out;
  const Field fields[] = {text("_tag", out.first), text("message", out.second)};
  // One wrongly typed field discards both, even if the tag was already stored. A body of null
  // counts as an object without keys and gives a pair of empty strings.
  if (!decodeObject(*v, "error body", fields)) return std::nullopt;
  return out;
}

}  // namespace burrow::api
