// The application's tray side: the tray menu and icon following the tunnel's state, the
// notifications the notifier decides on, and the desktop settings that switch both. The app
// feeds it the same events its window sees; everything runs on the GUI thread.
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/client/common/clock.h"
#include "internal/client/common/error.h"
#include "internal/client/config/config.h"
#include "internal/client/service/runnable.h"
#include "internal/desktop/tray/desktop_settings.h"
#include "internal/desktop/tray/notifier.h"
#include "internal/desktop/tray/tray.h"

namespace burrow::desktop {

class TrayPresence {
 public:
  using Notify = std::function<void(const QString& title, const QString& text)>;
  struct Options {
    // Whether the desktop offers a tray; without one there is no icon and no notification.
    bool trayAvailable = false;
    // The clock of the notifications' rate limit.
    const Clock* clock = &systemClock();
    // Where notifications go; empty: the tray icon's message balloon.
    Notify notify;
  };

  TrayPresence(Options options, TrayMenu::Actions actions, DesktopSettings settings);

  bool trayAvailable() const { return trayAvailable_; }
  const DesktopSettings& settings() const { return settings_; }
  void setSettings(const DesktopSettings& settings);
  // Closing the window hides it and leaves the tunnel running.
  bool keepsRunning() const { return trayAvailable_ && settings_.keepInTray; }

  void runStarted();
  void runEnded(const Error& err, bool cancelled);
  // The state as the window shows it: the icon, the tooltip and the menu follow it.
  void status(const service::Status& status, bool running, const config::Config& cfg);
  void renewalFailed(const std::string& message);

  TrayMenu& menu() { return menu_; }

 private:
  void show(const std::optional<Notification>& n);

  const bool trayAvailable_;
  Notify notify_;
  DesktopSettings settings_;
  Notifier notifier_;
  TrayMenu menu_;
  // The last run ended with an error; cleared by the next start.
  bool runFailed_ = false;
};

}  // namespace burrow::desktop
