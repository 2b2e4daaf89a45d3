// The tray presence: what the tray shows for the tunnel's state (describeTray), the icon drawn
// in the state's colour, and the menu with its actions. The menu exists without a tray, so
// that it can be driven where the desktop offers none; the tray icon is created only where
// one is offered.
#pragma once

#include <QColor>
#include <QIcon>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/client/config/config.h"
#include "internal/client/service/runnable.h"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace burrow::desktop {

enum class TrayState { Stopped, Connecting, Connected, Error };

// The state for a status: Connected; else Error when the status carries an error or the last
// run ended with one (runFailed); else Connecting while a run is current; else Stopped.
TrayState trayState(const service::Status& status, bool running, bool runFailed);

// Stopped and Connecting share the grey of the status dot, Connected its green.
QColor trayColor(TrayState state);

struct TrayRoute {
  QString name;
  QString url;
  bool operator==(const TrayRoute&) const = default;
};

struct TrayView {
  TrayState state = TrayState::Stopped;
  QColor color;
  QString toolTip;                // "Burrow: <state>" and, on the next line, the tunnel's hostname
  QString toggleText;             // "Stop" while a run is current, else "Start"
  std::vector<TrayRoute> routes;  // one "Copy URL" entry each, in the configuration's order
};

TrayView describeTray(const service::Status& status, bool running, bool runFailed,
                      const config::Config& cfg);

// A round badge in color, for the tray.
QIcon trayIcon(const QColor& color);

class TrayMenu : public QObject {
 public:
  struct Actions {
    std::function<void()> toggle;      // Start/Stop
    std::function<void()> showWindow;  // "Show window"
    std::function<void()> quit;        // "Quit"
  };

  // withIcon: create the tray icon (only where QSystemTrayIcon::isSystemTrayAvailable()).
  TrayMenu(Actions actions, bool withIcon, QObject* parent = nullptr);
  ~TrayMenu() override;

  // Updates the icon, tooltip and entries; the "Copy URL" entries are rebuilt when the routes
  // changed.
  void show(const TrayView& view);
  // A desktop notification; nothing without a tray icon.
  void notify(const QString& title, const QString& text);

  // The menu: its actions carry the object names trayToggle, trayShowWindow, trayCopy:<route>
  // and trayQuit.
  QMenu* menu() const { return menu_.get(); }
  // Null without a tray.
  QSystemTrayIcon* icon() const { return icon_; }
  const TrayView& view() const { return view_; }

 private:
  void rebuildRoutes();

  Actions actions_;
  std::unique_ptr<QMenu> menu_;  // a top-level widget: not owned by a QObject parent
  QSystemTrayIcon* icon_ = nullptr;
  QAction* toggle_ = nullptr;
  QAction* routesEnd_ = nullptr;  // the separator before "Quit"; route entries go before it
  std::vector<QAction*> routeActions_;
  TrayView view_;
  bool shown_ = false;
};

}  // namespace burrow::desktop
