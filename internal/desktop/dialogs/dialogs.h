// The window's configuration dialogs and the route deletion. Each dialog is built anew from the
// host's current configuration, is window-modal over host.window(), opens with open() (the event
// loop keeps running) and deletes itself when closed. Every change goes through the host: it is
// saved to host.configPath() and the window redrawn with host.refresh().
//
// Object names for tests and tools: the dialogs are "settingsDialog", "importDialog" and
// "addRouteDialog"; their buttons "confirm" and "dismiss"; their inputs "api", "autoConnect",
// "profile", "target", "name" and "proxy".
#pragma once

#include <QString>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/desktop/ui/host.h"

class QDialog;

namespace burrow::desktop {

// The placeholder of the API entries.
inline constexpr std::string_view exampleAPI = "https://tunnel.example.com";

// API and "Connect on launch"; saving restarts a current run.
QDialog* settingsDialog(AppHost& host);
// Takes over an official client profile; a current run is stopped and not started again.
QDialog* importDialog(AppHost& host);
// Adds (or replaces) a route; starts the service when it is stopped and an API is configured.
QDialog* addRouteDialog(AppHost& host);
// Deletes the route at once, without a question; the run is left alone.
void removeRoute(AppHost& host, const std::string& name);

// Fills the buffer from a cryptographically secure source; false when that fails.
using RandomSource = std::function<bool(std::span<unsigned char>)>;
// 16 characters of a-z and 2-7 (10 random bytes in lower-case base32), or "route" when the
// random source fails.
std::string randomRouteName();
std::string randomRouteName(const RandomSource& source);
// RFC 4648 base32 in lower case, without padding.
std::string base32Lower(std::span<const unsigned char> bytes);

}  // namespace burrow::desktop
