// The desktop program's start-up and lifetime: creates the toolkit application and the App,
// shows the window and runs the event loop until the window is closed (by its close button,
// SIGINT or SIGTERM). Returns the process's exit status.
#pragma once

#include <string>

namespace burrow::desktop {

int Run(const std::string& version, bool autostart);

}  // namespace burrow::desktop
