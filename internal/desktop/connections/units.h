// Texts of connection figures shared by the Connections table and the route rows. Qt-free.
#pragma once

#include <cstdint>
#include <string>

#include "internal/client/tunnel/connections.h"

namespace burrow::desktop {

// Decimal units with one decimal from a kilobyte on: "0 B", "999 B", "1.0 kB", "3.4 MB".
std::string humanBytes(std::uint64_t n);

// "12 conn · 3.4 MB ↑ · 1.2 MB ↓ · 1 error"; the error part only when there are errors, and the
// empty text for a route that has had no connection.
std::string routeCountersText(const tunnel::RouteCounters& c);

}  // namespace burrow::desktop
