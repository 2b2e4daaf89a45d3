/*
 * Prints a duration as text, choosing the unit by magnitude: whole nanoseconds, then fractional
 * microseconds or milliseconds, and from one second up hours, minutes and seconds.
 */
#include <cstdint>
#include <string>

#include "internal/client/common/format.h"

namespace burrow {

namespace {

// Appends v / 10^prec with trailing zeros of the fraction dropped.
void appendFraction(std::string& out, std::uint64_t v, int prec) {
  std::uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  out += std::to_string(v / scale);
  std::uint64_t frac = v % scale;
  if (frac == 0) return;
  std::string digits = std::to_string(frac);
  // Restores the leading zeros that to_string drops: 1050 with prec 3 leaves 50, padded to "050"
  // and trimmed to "05", giving "1.05".
  digits.insert(0, static_cast<std::size_t>(prec) - digits.size(), '0');
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

}  // namespace

std::string formatDuration(Duration d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  std::string out;
  // Magnitude as unsigned so that the most negative value still prints.
  std::uint64_t u = n < 0 ? ~static_cast<std::uint64_t>(n) + 1 : static_cast<std::uint64_t>(n);
  if (n < 0) out += '-';
  if (u < 1000) {
    out += std::to_string(u);
    out += "ns";
  } else if (u < 1000000) {
    appendFraction(out, u, 3);
    out += "\xC2\xB5s";  // µs
  } else if (u < 1000000000) {
    appendFraction(out, u, 6);
    out += "ms";
  } else {
    // 3661.5 s splits into 61 minutes and 1.5 s of nanoseconds, printed as "1h1m1.5s".
    std::uint64_t secondsNs = u % 60000000000ULL;
    std::uint64_t minutes = u / 60000000000ULL;
    if (minutes > 0) {
      std::uint64_t hours = minutes / 60;
      if (hours > 0) {
        out += std::to_string(hours);
        out += 'h';
      }
      // Once there are hours, zero minutes and seconds are still printed: one hour is "1h0m0s".
      out += std::to_string(minutes % 60);
      out += 'm';
    }
    appendFraction(out, secondsNs, 9);
    out += 's';
  }
  return out;
}

}  // namespace burrow
