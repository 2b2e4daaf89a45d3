/*
 * Maps a service status and the run flag to what the status card shows. The connected test comes
 * first, so a connected status wins even when running is false, and the last error is carried over
 * whichever state is chosen.
 */
#include "internal/desktop/app/status_display.h"

#include "internal/client/common/format.h"
#include "internal/client/common/timefmt.h"

namespace burrow::desktop {

StatusDisplay describeStatus(const service::Status& status, bool running) {
  StatusDisplay d;
  d.lastError = status.LastError;
  if (status.Connected) {
    d.state = ConnectionState::Connected;
    d.stateText = "Connected";
    // The connection time is taken on this machine's clock, so it reads in local time.
    d.sessionText = status.Session + " since " + formatLocal(status.LastConnectedAt, "%H:%M:%S");
    d.stopButton = true;
    // Zero means traffic is flowing and leaves the text empty.
    if (status.Stalled > std::chrono::seconds(0))
      d.stalledText = format("no traffic from the server for %d s", status.Stalled.count());
  } else if (running) {
    d.state = ConnectionState::Connecting;
    d.stateText = "Connecting\u2026";
    d.stopButton = true;
  } else {
    d.state = ConnectionState::Stopped;
    d.stateText = "Stopped";
  }
  return d;
}

}  // namespace burrow::desktop
