// Normalisation of API URLs, route names and targets, and the route operations of Config.
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "internal/client/common/format.h"
#include "internal/client/common/hostport.h"
#include "internal/client/common/strings.h"
#include "internal/client/config/config.h"

namespace burrow::config {
namespace {

// A decimal integer with an optional sign that fits 64 bits, as a port or a bare target.
std::optional<std::int64_t> parseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const std::uint64_t limit = negative ? std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1
                                       : std::uint64_t(std::numeric_limits<std::int64_t>::max());
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = std::uint64_t(c - '0');
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (negative) return v == limit ? std::numeric_limits<std::int64_t>::min() : -std::int64_t(v);
  return std::int64_t(v);
}

bool validProxyProtocol(std::string_view p) { return p.empty() || p == "v1" || p == "v2"; }

// What a URL may hold literally after its authority: unreserved and sub-delimiter characters,
// ":", "@", "/", "?" and the "%" of an escape.
bool literalInURL(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=:@/?%").find(char(c)) != std::string_view::npos;
}

// Percent-encodes the characters after the authority that a URL cannot hold literally (white
// space, quotes, non-ASCII text), so that "https://h/my api" has the path "/my%20api". Control
// characters are left for the parser to refuse.
std::string escapeAfterAuthority(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::size_t scheme = text.find("://");
  std::size_t start = text.find_first_of("/?#", scheme + 3);
  if (start == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start));
  bool inFragment = false;
  for (char ch : text.substr(start)) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '#' && !inFragment) {
      inFragment = true;
      out.push_back(ch);
    } else if (c < 0x20 || c == 0x7f || literalInURL(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace

// Checked by hand rather than with a regular expression: the bridge asks for every visitor's
// server name, and a regex match costs far more than one pass over at most 63 bytes.
bool IsDNSLabel(std::string_view name) {
  auto letterOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (name.empty() || name.size() > 63) return false;
  if (!letterOrDigit(name.front()) || !letterOrDigit(name.back())) return false;
  for (char c : name) {
    if (!letterOrDigit(c) && c != '-') return false;
  }
  return true;
}

bool IsHostname(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  for (;;) {
    std::size_t dot = name.find('.');
    if (!IsDNSLabel(name.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    name.remove_prefix(dot + 1);
  }
}

bool ValidRouteName(std::string_view name) { return name == "@" || IsDNSLabel(name); }

Result<std::string> NormalizeAPI(std::string_view raw) {
  std::string text(TrimSpace(raw));
  if (text.empty()) return fail("api is required");
  if (text.find("://") == std::string::npos) text = "https://" + text;
  const std::string escaped = escapeAfterAuthority(text);
  auto parsed = boost::urls::parse_uri(escaped);
  // After an authority the path is empty or begins with "/". Boost.URL also takes
  // "https://h:8a" as host "h", port "8" and path "a"; that is a malformed port, not a path.
  if (!parsed || parsed->encoded_host().empty() ||
      (!parsed->encoded_path().empty() && !parsed->encoded_path().starts_with('/'))) {
    return fail(errorf("invalid api URL %q", RedactAPI(text)));
  }
  const boost::urls::url_view& u = *parsed;
  std::string scheme = LowerASCII(u.scheme());
  if (scheme != "http" && scheme != "https") {
    return fail(errorf("api scheme must be http or https, got %q", scheme));
  }
  std::string_view path = u.encoded_path();
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string out = scheme + "://";
  if (u.has_userinfo()) {
    out += u.encoded_userinfo();
    out += '@';
  }
  out += u.encoded_host_and_port();
  out += path;
  return out;
}

std::string RedactAPI(std::string_view url) {
  // Textual, so that a URL the parser refuses is redacted too and everything else stays byte for
  // byte; without a scheme the text is taken to start with the authority, as NormalizeAPI does.
  std::size_t scheme = url.find("://");
  std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::string_view authority =
      url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  // The last "@" ends the user information, so a password with a stray "@" is hidden whole.
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "***";
  out += url.substr(start + at);
  return out;
}

Result<std::string> NormalizeTarget(std::string_view raw) {
  std::string text(TrimSpace(raw));
  if (text.empty()) return fail("target is required");
  if (parseInt(text)) {
    text = "127.0.0.1:" + text;
  } else if (text[0] == ':') {
    text = "127.0.0.1" + text;
  }
  auto hp = SplitHostPort(text);
  if (!hp) return fail(errorf("target %q is not host:port or a port", text));
  auto port = parseInt(hp->port);
  if (!port || *port < 1 || *port > 65535) {
    return fail(errorf("target %q has an invalid port", text));
  }
  // A bracketed host keeps white space that the unbracketed result would lose when read again;
  // trimmed here, the result normalises to itself.
  std::string_view hostText = TrimSpace(hp->host);
  std::string host = hostText.empty() ? std::string("127.0.0.1") : std::string(hostText);
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::string(hp->port);
  return host + ":" + std::string(hp->port);
}

Result<void> Config::Normalize() {
  if (!API.empty()) {
    auto api = NormalizeAPI(API);
    if (!api) return fail(api.error());
    API = std::move(*api);
  }
  for (auto& [name, route] : Routes) {
    if (!ValidRouteName(name)) return fail(errorf("invalid route name %q", name));
    auto target = NormalizeTarget(route.Target);
    if (!target) return fail(errorf("route %q: %w", name, target.error()));
    if (!validProxyProtocol(route.ProxyProtocol)) {
      return fail(errorf("route %q: invalid proxy_protocol %q", name, route.ProxyProtocol));
    }
    route.Target = std::move(*target);
  }
  return {};
}

Result<void> Config::AddRoute(std::string_view name, std::string_view target,
                              std::string_view proxy) {
  if (!ValidRouteName(name)) {
    return fail(errorf("invalid route name %q (use @ or one lowercase DNS label)", name));
  }
  auto normalized = NormalizeTarget(target);
  if (!normalized) return fail(normalized.error());
  if (!validProxyProtocol(proxy)) return fail(errorf("invalid proxy protocol %q", proxy));
  Routes[std::string(name)] = Route{std::move(*normalized), std::string(proxy)};
  return {};
}

bool Config::RemoveRoute(std::string_view name) {
  auto it = Routes.find(std::string(name));
  if (it == Routes.end()) return false;
  Routes.erase(it);
  return true;
}

std::string Config::RouteURL(std::string_view name) const {
  if (Hostname.empty()) return "";
  if (name == "@") return "https://" + Hostname;
  return "https://" + std::string(name) + "." + Hostname;
}

}  // namespace burrow::config
