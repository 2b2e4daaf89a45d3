// The status the tunnel service reports to its owner. Header-only: the bridge and the desktop
// include it without linking the service.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "internal/client/common/timefmt.h"

namespace burrow::tunnel {

// The empty status means not connected and no error.
struct Status {
  bool Connected = false;
  std::string Session;              // session id from "attached"; empty when not connected
  std::vector<std::string> Routes;  // attached route names, ascending; empty when not connected
  std::string LastError;            // message of the last failure
  Time LastConnectedAt{};           // when the current session attached; zero when not connected
  // How long nothing has arrived from the server, in whole seconds, once that is two heartbeat
  // periods or more (a half-open bridge before the idle limit closes it); zero otherwise.
  std::chrono::seconds Stalled{};

  bool operator==(const Status&) const = default;
};

}  // namespace burrow::tunnel
