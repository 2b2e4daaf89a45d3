// The portalwire route file: a routes section of name = value lines, and its quoted strings.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/client/common/format.h"
#include "internal/client/common/fs.h"
#include "internal/client/common/strings.h"
#include "internal/client/import/import.h"

namespace burrow::importer {
namespace {

// Lines longer than this (without the line feed) fail the read.
constexpr std::size_t maxLineBytes = 65535;

Error syntaxError() { return Error("invalid syntax"); }

// Accepts both letter cases and gives 0 to 15; nullopt makes unquoteChar reject the whole escape.
std::optional<unsigned> hexDigit(char c) {
  if (c >= '0' && c <= '9') return unsigned(c - '0');
  if (c >= 'a' && c <= 'f') return unsigned(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return unsigned(c - 'A' + 10);
  return std::nullopt;
}

// Decodes one character (possibly an escape) at the start of s inside a string quoted with
// quote, appends it to out and removes it from s.
bool unquoteChar(std::string_view& s, char quote, std::string& out) {
  if (s.empty()) return false;
  const unsigned char c = static_cast<unsigned char>(s[0]);
  // The caller has already cut off the outer quotes, so a quote found here is a bare one inside
  // the text: "a"b" fails at its middle quote. A raw line feed is refused too and has to be
  // written as \n.
  if (c == static_cast<unsigned char>(quote) || c == '\n') return false;
  // A whole multi-byte sequence is copied at once, so its later bytes are never examined on their
  // own. An invalid byte still consumes one byte, which keeps the caller's loop moving.
  if (c >= 0x80) {
    std::size_t n = UTF8Length(s);
    if (n == 0) {
      AppendUTF8(out, 0xFFFD);  // an invalid byte stands for the replacement character
      n = 1;
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
    return true;
  }
  if (c != '\\') {
    out.push_back(char(c));
    s.remove_prefix(1);
    return true;
  }
  if (s.size() < 2) return false;
  const char e = s[1];
  // From here on a failure leaves s already shortened, so after false the caller has to give up,
  // as unquote does, and not retry.
  s.remove_prefix(2);
  switch (e) {
    case 'a':
      out.push_back('\a');
      return true;
    case 'b':
      out.push_back('\b');
      return true;
    case 'f':
      out.push_back('\f');
      return true;
    case 'n':
      out.push_back('\n');
      return true;
    case 'r':
      out.push_back('\r');
      return true;
    case 't':
      out.push_back('\t');
      return true;
    case 'v':
      out.push_back('\v');
      return true;
    case '\\':
      out.push_back('\\');
      return true;
    case 'x':
    case 'u':
    case 'U': {
      const std::size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (s.size() < n) return false;
      char32_t v = 0;
      for (std::size_t j = 0; j < n; ++j) {
        auto d = hexDigit(s[j]);
        if (!d) return false;
        v = (v << 4) | *d;
      }
      s.remove_prefix(n);
      if (e == 'x') {
        out.push_back(char(v));  // one byte, not necessarily UTF-8
        return true;
      }
      // Surrogate halves and values above the last code point have no valid UTF-8 form.
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
      AppendUTF8(out, v);
      return true;
    }
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7': {
      // The escape letter is itself the first of exactly three octal digits: \101 goes 1, 8, 65,
      // which is 'A'. Three digits can exceed a byte, so \400 (256) is refused below.
      unsigned v = unsigned(e - '0');
      if (s.size() < 2) return false;
      for (std::size_t j = 0; j < 2; ++j) {
        if (s[j] < '0' || s[j] > '7') return false;
        v = (v << 3) | unsigned(s[j] - '0');
      }
      s.remove_prefix(2);
      if (v > 255) return false;
      out.push_back(char(v));
      return true;
    }
    case '\'':
    case '"':
      // Only the quote in use may be escaped: \' is an error inside double quotes, and \" inside
      // single ones.
      if (e != quote) return false;
      out.push_back(e);
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<std::string> unquote(std::string_view s) {
  // Without this check a lone quote character would count as both the opening and the closing one.
  if (s.size() < 2) return fail(syntaxError());
  const char quote = s.front();
  if (s.back() != quote) return fail(syntaxError());
  std::string_view body = s.substr(1, s.size() - 2);
  std::string out;
  switch (quote) {
    case '`':
      if (body.find('`') != std::string_view::npos) return fail(syntaxError());
      for (char c : body) {
        if (c != '\r') out.push_back(c);  // raw strings drop carriage returns
      }
      return out;
    case '"':
      // Every successful call removes at least one byte from body, so the loop ends.
      while (!body.empty()) {
        if (!unquoteChar(body, quote, out)) return fail(syntaxError());
      }
      return out;
    case '\'':
      // Single quotes hold exactly one character: '' fails because unquoteChar refuses empty
      // input, and 'ab' fails because b is left over.
      if (!unquoteChar(body, quote, out) || !body.empty()) return fail(syntaxError());
      return out;
    default:
      return fail(syntaxError());
  }
}

Result<config::Route> parseRouteValue(std::string_view value) {
  if (value.starts_with('"')) {
    auto target = unquote(value);
    if (!target) return fail(target.error());
    return config::Route{std::move(*target), ""};
  }
  // The two braces differ, so a match means at least two bytes and the length below cannot wrap
  // around.
  if (value.starts_with('{') && value.ends_with('}')) {
    std::string_view inner = TrimSpace(value.substr(1, value.size() - 2));
    config::Route route;
    for (;;) {
      std::size_t comma = inner.find(',');
      std::string_view part = TrimSpace(inner.substr(0, comma));
      std::size_t eq = part.find('=');
      // A part without an equals sign is passed over, so an empty {} reaches the target check and
      // a trailing comma does no harm.
      if (eq != std::string_view::npos) {
        std::string_view key = TrimSpace(part.substr(0, eq));
        auto v = unquote(TrimSpace(part.substr(eq + 1)));
        if (!v) return fail(v.error());
        // A key other than these two is dropped, but only after its value has unquoted without
        // error. When a key repeats, the last value wins.
        if (key == "target") {
          route.Target = std::move(*v);
        } else if (key == "proxy_protocol") {
          route.ProxyProtocol = std::move(*v);
        }
      }
      if (comma == std::string_view::npos) break;
      inner.remove_prefix(comma + 1);
    }
    if (route.Target.empty()) return fail("inline route has no target");
    return route;
  }
  return fail(errorf("unsupported route value %q", value));
}

Result<std::map<std::string, config::Route>> readOfficialRoutes(const std::string& path) {
  std::map<std::string, config::Route> routes;
  auto file = ReadFile(path);
  if (!file) {
    // A missing file means no routes, not an error; any other read failure is reported.
    if (IsNotExist(file.error())) return routes;
    return fail(file.error());
  }
  std::string_view rest = *file;
  bool inRoutes = false;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view raw = rest.substr(0, nl);
    // The last line may lack a line feed; taking all of rest then ends the loop.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (raw.size() > maxLineBytes) return fail(format("%s: line too long", path));
    if (raw.ends_with('\r')) raw.remove_suffix(1);

    std::string_view line = TrimSpace(raw);
    if (line.empty() || line.starts_with('#')) continue;
    if (line.starts_with('[') && line.ends_with(']')) {
      // Any bracketed line switches the state, so a different section ends the routes and a later
      // [routes] resumes them. The match is exact: [ routes ] does not count.
      inRoutes = line == "[routes]";
      continue;
    }
    if (!inRoutes) continue;

    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return fail(errorf("%s: bad route line %q", path, line));
    std::string_view rawName = TrimSpace(line.substr(0, eq));
    // A bare name fails to unquote and is then used as written, so both app and "app" give the key
    // app.
    auto unquoted = unquote(rawName);
    std::string name = unquoted ? std::move(*unquoted) : std::string(rawName);
    auto route = parseRouteValue(TrimSpace(line.substr(eq + 1)));
    if (!route) return fail(errorf("%s: route %s: %w", path, name, route.error()));
    // A name that occurs twice keeps its last route.
    routes[name] = std::move(*route);
  }
  return routes;
}

}  // namespace burrow::importer
