// What the status card shows for a service status and the run flag: the first matching state of
// Connected, Connecting (a run is current but not attached) and Stopped.
#pragma once

#include <string>

#include "internal/client/service/runnable.h"

namespace burrow::desktop {

enum class ConnectionState { Stopped, Connecting, Connected };

struct StatusDisplay {
  ConnectionState state = ConnectionState::Stopped;
  std::string stateText;    // "Stopped", "Connecting…", "Connected"
  std::string sessionText;  // "<session> since HH:MM:SS" while connected, else empty
  bool stopButton = false;  // the Start/Stop control offers Stop
  std::string lastError;    // shown under the rows when non-empty
  // "no traffic from the server for N s" while connected to a server gone quiet, else empty.
  std::string stalledText;
};

StatusDisplay describeStatus(const service::Status& status, bool running);

}  // namespace burrow::desktop
