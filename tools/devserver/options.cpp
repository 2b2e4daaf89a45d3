/*
 * Turns the command line into an Options value, or into an error that names the offending flag or
 * text. parseOptions walks the arguments once and leaves durations to parseDuration, while
 * splitHostPort checks both listen addresses after the walk. Number parsing must consume the whole
 * text, so trailing characters are refused rather than ignored. threadCount is separate: it
 * settles the number of threads from finished options.
 */
#include "tools/devserver/options.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <thread>

#include "internal/client/common/format.h"

namespace devserver {

const char* const usageText =
    "usage: burrow-devserver [flags]\n"
    "  --api-listen HOST:PORT     API and bridge listener (default 127.0.0.1:8080; port 0 picks "
    "one)\n"
    "  --public-listen HOST:PORT  visitor TLS listener (default 127.0.0.1:8443)\n"
    "  --api-prefix /PATH         serve the HTTP operations under PATH/api/tunnel (bridge stays at "
    "the root)\n"
    "  --data-dir DIR             CA, tunnels and certificates (default ./devserver-data)\n"
    "  --domain NAME              tunnels get <label>.NAME (default localhost)\n"
    "  --heartbeat DURATION       heartbeat_ms sent to clients, and the server's ping period "
    "(default 15s)\n"
    "  --idle-timeout DURATION    idle_timeout_ms sent to clients, and the server's idle limit "
    "(default 45s)\n"
    "  --leaf-validity DURATION   validity of issued tunnel certificates (default 90d)\n"
    "  --max-message BYTES        largest bridge message accepted after attach (default 262148)\n"
    "  --max-conns N              cap on live visitor connections per bridge (default 1024)\n"
    "  --ignore-client-max-conns  forward visitors beyond the client's announced max_conns (up "
    "to --max-conns)\n"
    "  --visitor-queue BYTES      client data that may wait for one visitor before it is reset "
    "(default 16777216)\n"
    "  --visitor-stall DURATION   a visitor whose socket write takes longer is reset (default "
    "30s)\n"
    "  --threads N                threads moving bytes (default: cores, at most 8)\n"
    "  --receive-ahead-from BYTES over wss, a bridge socket read this large moves receiving to a "
    "thread of its own until the socket falls quiet (default 131072; 0 never)\n"
    "  --api-tls                  serve the API and the bridge over TLS (certificate from the "
    "CA)\n";

// Adds up number and unit pairs, so "1m30s" is 60000 + 30000 = 90000 ms and "1.5h" is 5400000 ms.
// No spaces or signs are accepted.
burrow::Result<std::chrono::milliseconds> parseDuration(std::string_view text) {
  if (text.empty()) return burrow::fail("empty duration");
  double totalMs = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.'))
      ++i;
    if (start == i) return burrow::fail(burrow::format("invalid duration %q", text));
    double value = 0;
    auto [p, ec] = std::from_chars(text.data() + start, text.data() + i, value);
    // The scan above takes any run of digits and dots; from_chars stops at the second dot of
    // "1.2.3", so p falls short of the end and the text is refused.
    if (ec != std::errc() || p != text.data() + i)
      return burrow::fail(burrow::format("invalid duration %q", text));
    std::size_t ustart = i;
    while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
    // A bare number such as "15" leaves the unit empty and ends in the error branch, so there is
    // no default unit.
    std::string_view unit = text.substr(ustart, i - ustart);
    double scale;
    if (unit == "ms")
      scale = 1;
    else if (unit == "s")
      scale = 1000;
    else if (unit == "m")
      scale = 60e3;
    else if (unit == "h")
      scale = 3600e3;
    else if (unit == "d")
      scale = 86400e3;
    else
      return burrow::fail(
          burrow::format("invalid duration %q: unit must be ms, s, m, h or d", text));
    totalMs += value * scale;
  }
  // The cast drops fractions of a millisecond: "0.5ms" becomes 0, which parseOptions then refuses
  // as not positive.
  return std::chrono::milliseconds(static_cast<long long>(totalMs));
}

// Brackets let an IPv6 host carry its own colons and are not part of the result: "[::1]:8080"
// gives "::1" and 8080.
burrow::Result<std::pair<std::string, unsigned short>> splitHostPort(std::string_view text) {
  std::string host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The size test must come before text[close + 1] is read, since the bracket may be the last
    // character.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return burrow::fail(burrow::format("address %q: want [HOST]:PORT", text));
    }
    host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    // Splits at the last colon, so an unbracketed "::1:80" still gives host "::1" and port 80.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
      return burrow::fail(burrow::format("address %q: want HOST:PORT", text));
    host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Parsing into an unsigned refuses a minus sign, and the wider type lets 65536 be seen and
  // refused before the cast to unsigned short. Port 0 passes.
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || value > 65535) {
    return burrow::fail(burrow::format("address %q: invalid port", text));
  }
  // ":8080" therefore means loopback, not every interface.
  if (host.empty()) host = "127.0.0.1";
  return std::pair{host, static_cast<unsigned short>(value)};
}

std::size_t threadCount(const Options& o) {
  if (o.threads > 0) return o.threads;
  // hardware_concurrency may return 0 when the count is unknown, which the clamp raises to 1; 16
  // cores give 8. An explicit --threads isn't held to 8.
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
}

// Flags are applied in order, so a repeated flag keeps its last value, and the first error ends
// parsing.
burrow::Result<Options> parseOptions(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool hasValue = false;
    // Only the first '=' splits, so "--data-dir=a=b" keeps "a=b" as its value.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "-h" || name == "--help") {
      // Parsing goes on after help, so a bad flag elsewhere on the line still gives an error.
      o.help = true;
      continue;
    }
    if (name == "--exit-on-stdin-eof") {
      // The bare flag means true, as do "=true" and "=1"; any other value means false. Switches
      // must be handled before the code that takes the next argument as a value, or they would
      // swallow the flag after them.
      o.exitOnStdinEOF = !hasValue || value == "true" || value == "1";
      continue;
    }
    if (name == "--api-tls") {
      o.apiTLS = !hasValue || value == "true" || value == "1";
      continue;
    }
    if (name == "--ignore-client-max-conns") {
      o.ignoreClientMaxConns = !hasValue || value == "true" || value == "1";
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return burrow::fail(burrow::format("flag %s needs a value", name));
      // The next argument is taken as it stands, even if it begins with "--"; advancing i keeps it
      // from being read as a flag.
      value = args[++i];
    }
    if (name == "--api-listen") {
      o.apiListen = value;
    } else if (name == "--public-listen") {
      o.publicListen = value;
    } else if (name == "--api-prefix") {
      while (!value.empty() && value.back() == '/') value.pop_back();
      // Trailing slashes are already gone, so "/dev/" is stored as "/dev" and a lone "/" becomes
      // the empty prefix, which is allowed.
      if (!value.empty() && value.front() != '/')
        return burrow::fail("--api-prefix must begin with /");
      o.apiPrefix = value;
    } else if (name == "--data-dir") {
      o.dataDir = value;
    } else if (name == "--domain") {
      while (!value.empty() && value.back() == '.') value.pop_back();
      // The cast to unsigned char matters because tolower is undefined for negative values.
      // "Example.COM." ends up as "example.com".
      for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (value.empty()) return burrow::fail("--domain must not be empty");
      o.domain = value;
    } else if (name == "--heartbeat" || name == "--idle-timeout" || name == "--leaf-validity" ||
               name == "--visitor-stall") {
      auto d = parseDuration(value);
      if (!d) return burrow::fail(burrow::Error::wrap(name, d.error()));
      if (d->count() <= 0) return burrow::fail(burrow::format("%s must be positive", name));
      // Leaf validity is kept in whole seconds, so 1500ms becomes 1s; the other three keep
      // milliseconds.
      if (name == "--heartbeat")
        o.heartbeat = *d;
      else if (name == "--idle-timeout")
        o.idleTimeout = *d;
      else if (name == "--visitor-stall")
        o.visitorStall = *d;
      else
        o.leafValidity = std::chrono::duration_cast<std::chrono::seconds>(*d);
    } else if (name == "--max-message" || name == "--max-conns" || name == "--visitor-queue" ||
               name == "--threads" || name == "--receive-ahead-from") {
      std::size_t n = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // Zero is allowed only for --receive-ahead-from, where it means never. Signs and numbers too
      // large for size_t fail in from_chars.
      if (ec != std::errc() || p != value.data() + value.size() ||
          (n == 0 && name != "--receive-ahead-from")) {
        return burrow::fail(burrow::format("%s: invalid number %q", name, value));
      }
      if (name == "--max-message") {
        o.maxMessage = n;
      } else if (name == "--max-conns") {
        o.maxConns = n;
      } else if (name == "--visitor-queue") {
        // Whole frames must fit.
        if (n < 32768) return burrow::fail("--visitor-queue must be at least 32768");
        o.visitorQueue = n;
      } else if (name == "--receive-ahead-from") {
        o.receiveAheadFrom = n;
      } else {
        // This last branch is --threads by elimination, so a new numeric flag needs its own branch
        // above it.
        if (n > 256) return burrow::fail("--threads must be at most 256");
        o.threads = n;
      }
    } else {
      return burrow::fail(burrow::format("unknown flag %s", name));
    }
  }
  // Checking after the loop covers the defaults too, and only the last value given for each
  // address. The split result is dropped; the options keep the text.
  for (const auto* addr : {&o.apiListen, &o.publicListen}) {
    if (auto r = splitHostPort(*addr); !r) return burrow::fail(r.error());
  }
  return o;
}

}  // namespace devserver
