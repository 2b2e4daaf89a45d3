// The desktop application: the window, the tunnel service and the run controller that starts
// and stops it. Everything here runs on the GUI thread; other threads reach it only through
// posted calls.
#pragma once

#include <QPointer>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/client/common/clock.h"
#include "internal/client/common/error.h"
#include "internal/client/common/logger.h"
#include "internal/client/config/config.h"
#include "internal/client/service/runnable.h"
#include "internal/desktop/app/error_gate.h"
#include "internal/desktop/app/network_notifier.h"
#include "internal/desktop/routes/routelist.h"
#include "internal/desktop/ui/host.h"

class QTimer;

namespace burrow::desktop {

class CLIBanner;
class ConnectionsView;
class GuiQueue;
class LogPane;
class MainWindow;
class RunController;
class StatusCard;
class Toolbar;
class TrayPresence;
class UILogWriter;

struct AppOptions {
  std::string version = "0.2.1";
  // Empty: config::DefaultPath().
  std::string configPath;
  using ServiceFactory = std::function<Result<std::shared_ptr<service::Runnable>>(
      const std::string& configPath, const std::string& version, LoggerPtr log)>;
  // Creates the tunnel service; empty: service::NewService. Tests hand in a fake.
  ServiceFactory newService;
  // Period of the display refresh.
  std::chrono::milliseconds refreshPeriod{5000};
  // The route checks' engine and clock; the defaults are the real ones.
  RouteList::Options routeChecks;
  // Whether the desktop offers a tray; empty: QSystemTrayIcon::isSystemTrayAvailable().
  std::optional<bool> trayAvailable;
  // The notifications' rate-limit clock; null: the system clock.
  const Clock* notifyClock = nullptr;
  // Where notifications go; empty: the tray icon. Tests record them.
  std::function<void(const QString& title, const QString& text)> notify;
  // Period of the Connections table's refresh.
  std::chrono::milliseconds connectionsPeriod{250};
  // Ends the event loop; empty: QCoreApplication::quit.
  std::function<void()> quit;
  // The clock of the certificate's countdown; null: the system clock.
  const Clock* clock = nullptr;
  // Tells of network changes, on which a run dials the bridge again; empty:
  // systemNetworkNotifier(). Tests hand in a fake.
  std::function<std::unique_ptr<NetworkNotifier>()> networkNotifier;
};

class App : public AppHost {
 public:
  // Needs the QApplication to exist.
  explicit App(AppOptions options = {});
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Everything between creating the window and the event loop: loadService, buildUI, refresh,
  // readExistingLog, stop on close, show, the periodic refresh, and start when autostart or the
  // configuration's AutoConnect asks for it.
  void startUp(bool autostart);

  // Loads the configuration, creates the log sink, the logger and the service, and installs
  // the status handler. Errors are shown; the service stays absent when it cannot be created.
  void loadService();
  void buildUI();
  void refresh() override;
  void updateStatus();

  void start() override;
  void stop() override;
  bool isRunning() const override;
  void toggleService();
  // Stops the tunnel and ends the event loop, whether the window is open or in the tray.
  void quit();

  // Hands "file://" + desktopLogPath() to the desktop's default application.
  void openLog();
  // Sends SIGTERM to the command-line client named by its PID file, when that process is alive
  // and is the client; a live process that is not the client means the PID file is stale.
  void stopCLI();
  void readExistingLog();
  std::string desktopLogPath() const;

  // For quitting: waits up to timeout for every run, the cancelled ones too, to end.
  bool waitForRuns(std::chrono::milliseconds timeout);

  // AppHost
  QWidget* window() override;
  const std::string& configPath() const override { return configPath_; }
  config::Config& cfg() override { return cfg_; }
  void resetChecks() override;

  const config::Paths& paths() const { return paths_; }
  // Absent when its creation failed.
  const std::shared_ptr<service::Runnable>& service() const { return svc_; }
  const std::shared_ptr<UILogWriter>& logWriter() const { return logWriter_; }
  MainWindow* mainWindow() const { return window_.get(); }
  ConnectionsView* connections() const { return connections_; }
  TrayPresence& tray() const { return *tray_; }

 private:
  // Load, SetConfig, the configuration rows and the banner; false (after the error dialog) when
  // the file does not load.
  bool reloadConfig();
  void runEnded(const Error& err, bool cancelled);
  void post(std::function<void()> fn);
  // The window's close: quits, or hides it in the tray when the settings ask for that.
  void windowClosed();

  const std::string version_;
  const std::string configPath_;
  const config::Paths paths_;
  AppOptions::ServiceFactory newService_;
  const std::chrono::milliseconds refreshPeriod_;
  const RouteList::Options routeChecks_;
  const std::chrono::milliseconds connectionsPeriod_;
  const std::function<void()> quit_;
  const Clock& clock_;
  std::function<std::unique_ptr<NetworkNotifier>()> newNetworkNotifier_;
  bool quitting_ = false;

  // Target of the calls posted from other threads; outlives everything that posts.
  std::unique_ptr<GuiQueue> postTarget_;
  config::Config cfg_;
  std::shared_ptr<UILogWriter> logWriter_;
  LoggerPtr log_;
  std::shared_ptr<service::Runnable> svc_;
  std::string svcError_;
  ErrorGate refreshErrors_;
  bool shownConnected_ = false;

  std::unique_ptr<MainWindow> window_;
  Toolbar* toolbar_ = nullptr;
  StatusCard* statusCard_ = nullptr;
  CLIBanner* banner_ = nullptr;
  RouteList* routes_ = nullptr;
  ConnectionsView* connections_ = nullptr;
  LogPane* logPane_ = nullptr;
  QTimer* refreshTimer_ = nullptr;
  std::unique_ptr<TrayPresence> tray_;
  std::unique_ptr<NetworkNotifier> network_;

  // Declared last: destroyed first, so every run has ended before the rest goes away.
  std::unique_ptr<RunController> runs_;
};

}  // namespace burrow::desktop
