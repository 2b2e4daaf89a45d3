// The desktop's own settings, kept with QSettings under the application's organisation and
// name (never in the tunnel's config.json), and the small dialog that edits them.
#pragma once

#include <QSettings>
#include <functional>
#include <memory>

class QDialog;
class QWidget;

namespace burrow::desktop {

struct DesktopSettings {
  // Closing the window hides it and the tunnel keeps running, where there is a tray.
  bool keepInTray = false;
  bool notifications = true;

  bool operator==(const DesktopSettings&) const = default;
};

// The settings store of this application: the organisation name (or, when unset, the
// organisation domain) and the application name.
std::unique_ptr<QSettings> openDesktopSettings();
DesktopSettings readDesktopSettings(QSettings& store);
void writeDesktopSettings(QSettings& store, const DesktopSettings& settings);

// "Desktop settings", window-modal over parent and opened with open(); it deletes itself when
// closed. Save writes the check boxes (keepInTray, showNotifications) to the store and hands
// the new settings to onSaved. Without a tray the tray check box is disabled.
QDialog* desktopSettingsDialog(QWidget* parent, bool trayAvailable,
                               std::function<void(const DesktopSettings&)> onSaved);

}  // namespace burrow::desktop
