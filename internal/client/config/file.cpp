// Reading, encoding and atomically writing config.json.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "internal/client/common/format.h"
#include "internal/client/common/fs.h"
#include "internal/client/common/strings.h"
#include "internal/client/config/config.h"

namespace burrow::config {
namespace {

// ---- encoding ----

void appendString(std::string& out, std::string_view s) {
  // Each pass consumes one ASCII byte or one whole UTF-8 sequence, so s shrinks every time and the
  // loop ends.
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  while (!s.empty()) {
    // Where char is signed, a byte such as 0xC3 would be negative and pass the ASCII test below;
    // the cast prevents that.
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      switch (c) {
        case '"':
        case '\\':
          out.push_back('\\');
          out.push_back(char(c));
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          // Controls, and the characters that would let the file pass as HTML.
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
          } else {
            out.push_back(char(c));
          }
      }
      s.remove_prefix(1);
      continue;
    }
    // A length of 0 gives up one byte only and resumes at the next, so a good character after a
    // bad byte is kept. The replacement is lossy: reading the file back yields U+FFFD, not the
    // original byte.
    std::size_t n = UTF8Length(s);
    if (n == 0) {
      out += "\\ufffd";
      s.remove_prefix(1);
      continue;
    }
    // Line and paragraph separators are escaped, as JavaScript would not take them literally.
    if (s.starts_with("\u2028")) {
      out += "\\u2028";
    } else if (s.starts_with("\u2029")) {
      out += "\\u2029";
    } else {
      out += s.substr(0, n);
    }
    s.remove_prefix(n);
  }
  out.push_back('"');
}

// Writes the members of one object, skipping those that are not present.
class ObjectWriter {
 public:
  // Holds a reference to the output, so the string must outlive the writer. Nested writers share
  // that one string, and their text lands in the order of the calls.
  ObjectWriter(std::string& out, int depth) : out_(out), depth_(depth) { out_.push_back('{'); }

  // Writes only the name and the colon; the caller must append exactly one value before the next
  // key or close.
  void key(std::string_view k) {
    // The separator goes before a member, not after it, so skipping optional members never leaves
    // a trailing comma.
    out_ += first_ ? "\n" : ",\n";
    first_ = false;
    // Members sit one level deeper than their braces: two spaces at depth 0, six at depth 2.
    out_.append(std::size_t(depth_ + 1) * 2, ' ');
    appendString(out_, k);
    out_ += ": ";
  }
  void string(std::string_view k, std::string_view v) {
    key(k);
    appendString(out_, v);
  }
  // Must be called by hand once the last value is written, as no destructor does it. An object
  // without members comes out as {} on one line.
  void close() {
    if (!first_) {
      out_.push_back('\n');
      out_.append(std::size_t(depth_) * 2, ' ');
    }
    out_.push_back('}');
  }

 private:
  std::string& out_;
  int depth_;
  bool first_ = true;
};

// ---- decoding ----

const char* kindName(const boost::json::value& v) {
  // The parser's three number kinds share one name, since the message is meant for whoever edits
  // the file.
  switch (v.kind()) {
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
    case boost::json::kind::null:
      break;
  }
  return "null";
}

Error typeError(const boost::json::value& v, std::string_view field, std::string_view type) {
  return Error(format("cannot unmarshal %s into field %s of type %s", kindName(v), field, type));
}

// A null leaves the field as it is.
Result<void> decodeString(const boost::json::value& v, std::string_view field, std::string& out) {
  if (v.is_null()) return {};
  const boost::json::string* s = v.if_string();
  if (s == nullptr) return fail(typeError(v, field, "string"));
  // Copied by length, so a zero byte within the JSON string survives.
  out.assign(s->data(), s->size());
  return {};
}

// Fills route from one entry of "routes". Unknown members leave r successful and are passed over.
// A target that is absent or null stays empty here and is refused later by Normalize.
Result<void> decodeRoute(const boost::json::value& v, std::string_view name, Route& route) {
  if (v.is_null()) return {};
  const boost::json::object* obj = v.if_object();
  if (obj == nullptr) return fail(typeError(v, format("routes.%s", name), "object"));
  for (const auto& member : *obj) {
    // Names match in any ASCII case, so "Target" and "target" both set the field, and the later
    // non-null one wins.
    std::string key = LowerASCII(std::string_view(member.key().data(), member.key().size()));
    Result<void> r;
    if (key == "target") {
      r = decodeString(member.value(), "routes.target", route.Target);
    } else if (key == "proxy_protocol") {
      r = decodeString(member.value(), "routes.proxy_protocol", route.ProxyProtocol);
    }
    if (!r) return r;
  }
  return {};
}

// Stops at the first member of the wrong type, with cfg filled up to that point; Load then drops
// cfg and returns the error. A null document leaves cfg untouched.
Result<void> decodeConfig(const boost::json::value& v, Config& cfg) {
  if (v.is_null()) return {};
  const boost::json::object* obj = v.if_object();
  if (obj == nullptr) {
    return fail(Error(format("cannot unmarshal %s into a configuration object", kindName(v))));
  }
  for (const auto& member : *obj) {
    std::string key = LowerASCII(std::string_view(member.key().data(), member.key().size()));
    const boost::json::value& val = member.value();
    Result<void> r;
    if (key == "api") {
      r = decodeString(val, "api", cfg.API);
    } else if (key == "tunnel_id") {
      r = decodeString(val, "tunnel_id", cfg.TunnelID);
    } else if (key == "hostname") {
      r = decodeString(val, "hostname", cfg.Hostname);
    } else if (key == "token") {
      r = decodeString(val, "token", cfg.Token);
    } else if (key == "certificate_expiry") {
      r = decodeString(val, "certificate_expiry", cfg.CertificateExpiry);
    } else if (key == "auto_connect") {
      if (val.is_bool()) {
        cfg.AutoConnect = val.get_bool();
      } else if (!val.is_null()) {
        r = fail(typeError(val, "auto_connect", "bool"));
      }
    } else if (key == "routes") {
      if (val.is_null()) continue;
      const boost::json::object* routes = val.if_object();
      if (routes == nullptr) {
        r = fail(typeError(val, "routes", "object"));
      } else {
        for (const auto& rm : *routes) {
          std::string name(rm.key().data(), rm.key().size());
          Route route;  // a repeated name replaces the whole route
          r = decodeRoute(rm.value(), name, route);
          // Leaves only the inner loop; the check after the branches returns the error.
          if (!r) break;
          cfg.Routes[name] = std::move(route);
        }
      }
    }
    if (!r) return r;
  }
  return {};
}

}  // namespace

// Members come in a fixed order and empty ones are left out, so equal configurations encode to the
// same text. The exception is "api", which is written even when empty.
std::string Encode(const Config& cfg) {
  std::string out;
  ObjectWriter top(out, 0);
  top.string("api", cfg.API);
  if (!cfg.TunnelID.empty()) top.string("tunnel_id", cfg.TunnelID);
  if (!cfg.Hostname.empty()) top.string("hostname", cfg.Hostname);
  if (!cfg.Token.empty()) top.string("token", cfg.Token);
  if (!cfg.CertificateExpiry.empty()) top.string("certificate_expiry", cfg.CertificateExpiry);
  if (cfg.AutoConnect) {
    top.key("auto_connect");
    // The bare literal goes straight to out, which is the same string that top writes to.
    out += "true";
  }
  if (!cfg.Routes.empty()) {
    top.key("routes");
    // Must be closed before top writes again, or the braces would not nest; the same holds for r
    // inside routes.
    ObjectWriter routes(out, 1);
    for (const auto& [name, route] : cfg.Routes) {
      routes.key(name);
      ObjectWriter r(out, 2);
      r.string("target", route.Target);
      if (!route.ProxyProtocol.empty()) r.string("proxy_protocol", route.ProxyProtocol);
      r.close();
    }
    routes.close();
  }
  top.close();
  out.push_back('\n');
  return out;
}

// A missing file succeeds with an empty configuration, while an unreadable, malformed or invalid
// one is an error. What was read is normalised before it is returned, so callers see the same form
// that Save writes.
Result<std::shared_ptr<Config>> Load(const std::string& path) {
  auto cfg = std::make_shared<Config>();
  auto file = ReadFile(path);
  if (!file && IsNotExist(file.error())) return cfg;  // no file yet: the empty configuration
  if (!file) return fail(file.error());

  // With an error code passed in, a syntax error is reported through ec instead of being thrown.
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(*file, ec);
  if (ec) return fail(errorf("config %s: %w", path, Error::fromErrorCode(ec)));
  if (auto r = decodeConfig(doc, *cfg); !r) return fail(errorf("config %s: %w", path, r.error()));
  if (auto r = cfg->Normalize(); !r) return fail(errorf("config %s: %w", path, r.error()));
  return cfg;
}

// Normalises this object in place first, so the caller's copy matches the file and an invalid
// configuration never touches the disk. When a route is refused, the API field may already have
// been rewritten.
Result<void> Config::Save(const std::string& path) {
  if (auto r = Normalize(); !r) return r;

  const std::string dir = DirName(path);
  if (auto r = MkdirAll(dir, 0700); !r) return r;
  // Sets the mode explicitly, because a directory that already existed may have had a wider one.
  if (::chmod(dir.c_str(), 0700) != 0) return fail(Error::fromErrno("chmod", dir, errno));

  // The file can hold the token, hence a mode for the owner alone.
  return WriteFileAtomic(path, Encode(*this), 0600, ".config-");
}

}  // namespace burrow::config
