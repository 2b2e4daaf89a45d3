/*
 * Turns byte counts and route counters into short display texts. routeCountersText() puts both
 * byte totals through humanBytes(), so they share its units and rounding.
 */
#include "internal/desktop/connections/units.h"

#include "internal/client/common/format.h"

namespace burrow::desktop {

std::string humanBytes(std::uint64_t n) {
  if (n < 1000) return format("%d B", n);
  static constexpr const char* units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  // v is in kB from here on and u indexes units: 3,400,000 bytes gives 3400.0, and one division
  // makes it 3.4 MB.
  double v = static_cast<double>(n) / 1000.0;
  std::size_t u = 0;
  // 999.95 kB would print as "1000.0 kB"; it is 1.0 MB.
  while (v >= 999.95 && u + 1 < std::size(units)) {
    v /= 1000.0;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  return buf;
}

std::string routeCountersText(const tunnel::RouteCounters& c) {
  if (c.Connections == 0) return "";
  std::string text = format("%d conn \u00b7 %s \u2191 \u00b7 %s \u2193", c.Connections,
                            humanBytes(c.BytesUp), humanBytes(c.BytesDown));
  if (c.Errors > 0) text += format(" \u00b7 %d %s", c.Errors, c.Errors == 1 ? "error" : "errors");
  return text;
}

}  // namespace burrow::desktop
