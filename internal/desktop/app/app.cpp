#include "internal/desktop/app/app.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTableView>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "internal/client/common/format.h"
#include "internal/client/common/fs.h"
#include "internal/client/service/service.h"
#include "internal/desktop/app/banner.h"
#include "internal/desktop/app/main_window.h"
#include "internal/desktop/app/status_card.h"
#include "internal/desktop/app/status_display.h"
#include "internal/desktop/app/toolbar.h"
#include "internal/desktop/connections/connections_view.h"
#include "internal/desktop/controller/controller.h"
#include "internal/desktop/dialogs/dialogs.h"
#include "internal/desktop/logpane/logpane.h"
#include "internal/desktop/logwriter/logwriter.h"
#include "internal/desktop/process/process_unix.h"
#include "internal/desktop/tray/tray_presence.h"
#include "internal/desktop/ui/form.h"
#include "internal/desktop/ui/guiqueue.h"
#include "internal/desktop/ui/icons.h"
#include "internal/desktop/ui/messages.h"

namespace burrow::desktop {

namespace {

QString qtext(const std::string& s) { return QString::fromStdString(s); }

Result<std::shared_ptr<service::Runnable>> newRealService(const std::string& configPath,
                                                          const std::string& version,
                                                          LoggerPtr log) {
  auto svc = service::NewService(configPath, version, std::move(log));
  if (!svc) return std::unexpected(svc.error());
  return std::shared_ptr<service::Runnable>(std::move(*svc));
}

QLabel* boldLabel(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  QFont f = l->font();
  f.setBold(true);
  l->setFont(f);
  return l;
}

}  // namespace

App::App(AppOptions options)
    : version_(std::move(options.version)),
      configPath_(options.configPath.empty() ? config::DefaultPath()
                                             : std::move(options.configPath)),
      paths_(config::ConfigPaths(configPath_)),
      newService_(options.newService ? std::move(options.newService) : newRealService),
      refreshPeriod_(options.refreshPeriod),
      routeChecks_(std::move(options.routeChecks)),
      connectionsPeriod_(options.connectionsPeriod),
      quit_(options.quit ? std::move(options.quit) : [] { QCoreApplication::quit(); }),
      clock_(options.clock ? *options.clock : systemClock()),
      newNetworkNotifier_(options.networkNotifier ? std::move(options.networkNotifier)
                                                  : systemNetworkNotifier),
      postTarget_(std::make_unique<GuiQueue>()),
      window_(std::make_unique<MainWindow>()),
      runs_(std::make_unique<RunController>(
          [this](RunController::Task task) { post(std::move(task)); })) {
  TrayPresence::Options tray;
  tray.trayAvailable = options.trayAvailable.value_or(QSystemTrayIcon::isSystemTrayAvailable());
  if (options.notifyClock) tray.clock = options.notifyClock;
  tray.notify = std::move(options.notify);
  TrayMenu::Actions actions;
  actions.toggle = [this] { toggleService(); };
  actions.showWindow = [this] {
    window_->show();
    window_->raise();
    window_->activateWindow();
  };
  actions.quit = [this] { quit(); };
  tray_ = std::make_unique<TrayPresence>(std::move(tray), std::move(actions),
                                         readDesktopSettings(*openDesktopSettings()));
}

App::~App() {
  // Nothing may post into the window once it starts going away.
  if (svc_) {
    svc_->SetStatusHandler(nullptr);
    svc_->SetRenewalFailureHandler(nullptr);
  }
  network_.reset();
  runs_.reset();
  if (logWriter_) logWriter_->setOnAppend(nullptr);
}

void App::post(std::function<void()> fn) { postTarget_->post(std::move(fn)); }

void App::startUp(bool autostart) {
  loadService();
  buildUI();
  refresh();
  readExistingLog();
  // The program is this one window: closing it ends the event loop, even with a dialog open,
  // unless the settings keep it in the tray.
  window_->setOnClosed([this] { windowClosed(); });
  window_->show();
  refreshTimer_ = new QTimer(window_.get());
  refreshTimer_->setObjectName(QStringLiteral("refreshTimer"));
  QObject::connect(refreshTimer_, &QTimer::timeout, window_.get(), [this] { refresh(); });
  refreshTimer_->start(refreshPeriod_);
  network_ = newNetworkNotifier_();
  // A run waiting out a back-off, or holding a bridge the old network took with it, dials now.
  network_->setOnChange([this] {
    if (svc_ && isRunning()) svc_->Redial();
  });
  if (autostart || cfg_.AutoConnect) start();
}

void App::loadService() {
  auto loaded = config::Load(configPath_);
  if (loaded) {
    cfg_ = **loaded;
  } else {
    showError(window_.get(), qtext(loaded.error().message()));
    cfg_ = config::Config{};
  }
  logWriter_ = newUILogWriter(paths_.Dir);
  log_ = std::make_shared<Logger>(logWriter_->sink());
  auto svc = newService_(configPath_, version_, log_);
  if (!svc) {
    svcError_ = svc.error().message();
    // The refresh that follows at start-up meets the same error; one dialog of it is enough.
    refreshErrors_.remember(showError(window_.get(), qtext(svcError_)), qtext(svcError_));
    return;
  }
  svc_ = std::move(*svc);
  // Runs on the run's thread: only post, and read the status again on the GUI thread.
  svc_->SetStatusHandler([this](const service::Status&) { post([this] { updateStatus(); }); });
  svc_->SetRenewalFailureHandler([this](const std::string& message) {
    post([this, message] {
      tray_->renewalFailed(message);
      if (statusCard_) statusCard_->showRenewalFailure(message);
    });
  });
}

void App::buildUI() {
  auto* content = window_->content();

  toolbar_ = new Toolbar(qtext(version_));
  QObject::connect(toolbar_->startButton(), &QPushButton::clicked, [this] { toggleService(); });
  QObject::connect(toolbar_->refreshButton(), &QPushButton::clicked, [this] { refresh(); });
  QObject::connect(toolbar_->settingsButton(), &QPushButton::clicked,
                   [this] { settingsDialog(*this); });
  QObject::connect(toolbar_->importButton(), &QPushButton::clicked,
                   [this] { importDialog(*this); });
  QObject::connect(toolbar_->openLogButton(), &QPushButton::clicked, [this] { openLog(); });
  QObject::connect(toolbar_->desktopButton(), &QPushButton::clicked, [this] {
    desktopSettingsDialog(window_.get(), tray_->trayAvailable(),
                          [this](const DesktopSettings& s) { tray_->setSettings(s); });
  });
  content->addWidget(toolbar_);

  statusCard_ = new StatusCard(qtext(configPath_), clock_);
  // The configuration loadService left (the empty one when the file failed to load), so that a
  // broken file still shows "(not set)" rather than blank rows.
  statusCard_->showConfig(cfg_);
  content->addWidget(statusCard_);

  banner_ = new CLIBanner;
  QObject::connect(banner_->stopButton(), &QPushButton::clicked, [this] { stopCLI(); });
  content->addWidget(banner_);

  auto* routeHeader = new QWidget;
  routeHeader->setObjectName(QStringLiteral("routeHeader"));
  auto* header = new QHBoxLayout(routeHeader);
  header->setContentsMargins(0, 0, 0, 0);
  header->addWidget(boldLabel(QStringLiteral("Routes"), routeHeader));
  header->addStretch(1);
  auto* checkNow = new QPushButton(QStringLiteral("Check &now"), routeHeader);
  checkNow->setObjectName(QStringLiteral("checkNow"));
  setThemeIcon(checkNow, IconName::viewRefresh);
  QObject::connect(checkNow, &QPushButton::clicked, [this] { routes_->checkRoutes(cfg_); });
  header->addWidget(checkNow);
  auto* addRoute = new QPushButton(QStringLiteral("&Add route"), routeHeader);
  addRoute->setObjectName(QStringLiteral("addRoute"));
  setThemeIcon(addRoute, IconName::contentAdd);
  QObject::connect(addRoute, &QPushButton::clicked, [this] { addRouteDialog(*this); });
  header->addWidget(addRoute);
  content->addWidget(routeHeader);

  // The route box and, under it, the check bar.
  routes_ =
      new RouteList([this](const std::string& name) { removeRoute(*this, name); }, routeChecks_);
  routes_->setObjectName(QStringLiteral("routeList"));
  // The checks compare what the public URLs serve with this configuration's certificate.
  routes_->setCertFile(paths_.Cert);
  content->addWidget(routes_);

  // Pulled from the service on the GUI thread; the route rows get its counters.
  ConnectionsView::Options conns;
  conns.source = [this] { return svc_ ? svc_->Connections() : tunnel::ConnectionsSnapshot{}; };
  conns.interval = connectionsPeriod_;
  connections_ = new ConnectionsView(std::move(conns));
  connections_->setObjectName(QStringLiteral("connections"));
  connections_->setOnSnapshot(
      [this](const tunnel::ConnectionsSnapshot& snap) { routes_->showCounters(snap.Routes); });
  content->addWidget(connections_, 1);

  content->addWidget(boldLabel(QStringLiteral("Log"), nullptr));
  logPane_ = new LogPane(logWriter_);
  logPane_->setObjectName(QStringLiteral("logScroll"));
  logPane_->installHook();
  content->addWidget(logPane_, 1);

  // Tab goes down the window: toolbar, Stop CLI, the route header, the rows, Details, the
  // Connections section, the log.
  QWidget* const order[] = {toolbar_->startButton(),
                            toolbar_->refreshButton(),
                            toolbar_->settingsButton(),
                            toolbar_->importButton(),
                            toolbar_->openLogButton(),
                            toolbar_->desktopButton(),
                            banner_->stopButton(),
                            checkNow,
                            addRoute,
                            routes_->detailsButton(),
                            connections_->toggle(),
                            connections_->table(),
                            logPane_->logText()};
  QWidget* prev = nullptr;
  for (QWidget* w : order) {
    if (prev) QWidget::setTabOrder(prev, w);
    prev = w;
  }
  logPane_->logText()->setAccessibleName(QStringLiteral("Log"));
  routes_->setFocusAnchor(addRoute);
}

void App::refresh() {
  if (!reloadConfig()) return;
  routes_->refreshRoutes(cfg_);
  updateStatus();
  if (svc_ && svc_->CurrentStatus().Connected) routes_->maybeCheck(cfg_);
}

bool App::reloadConfig() {
  auto loaded = config::Load(configPath_);
  if (!loaded) {
    refreshErrors_.show(window_.get(), qtext(loaded.error().message()));
    return false;
  }
  cfg_ = **loaded;
  if (svc_) svc_->SetConfig(cfg_);
  statusCard_->showConfig(cfg_);
  const int pid = readCLIpid(paths_.PID);
  banner_->setVisible(pid > 0 && processAlive(pid));
  return true;
}

void App::updateStatus() {
  const service::Status status = svc_ ? svc_->CurrentStatus() : service::Status{};
  // A session follows a provisioning that may just have saved the tunnel's hostname and
  // certificate: show them, and check the routes with them, now rather than at the next tick.
  if (status.Connected && !shownConnected_) reloadConfig();
  shownConnected_ = status.Connected;
  const StatusDisplay display = describeStatus(status, isRunning());
  statusCard_->showStatus(display);
  toolbar_->setOffersStop(display.stopButton);
  routes_->refreshRoutes(cfg_);
  if (status.Connected) routes_->maybeCheck(cfg_);
  tray_->status(status, isRunning(), cfg_);
}

void App::start() {
  if (cfg_.API.empty()) {
    settingsDialog(*this);
    return;
  }
  if (!svc_) {
    showError(window_.get(), qtext(format("cannot start the tunnel service: %s; restart the app "
                                          "once the configuration is fixed",
                                          svcError_)));
    return;
  }
  if (!runs_->start(svc_, [this](const Error& err, bool cancelled) { runEnded(err, cancelled); }))
    return;
  tray_->runStarted();
  statusCard_->showProvisioning();
}

void App::runEnded(const Error& err, bool cancelled) {
  toolbar_->startButton()->setEnabled(true);
  tray_->runEnded(err, cancelled);
  updateStatus();
  if (!cancelled) showError(window_.get(), qtext(err.message()));
}

void App::stop() {
  runs_->stop();
  updateStatus();
}

bool App::isRunning() const { return runs_->isRunning(); }

void App::windowClosed() {
  if (!quitting_ && tray_->keepsRunning()) {
    // Hidden, the window is no longer the last one open; only quit() ends the program now.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    return;
  }
  stop();
  quit_();
}

void App::quit() {
  quitting_ = true;
  if (window_->isVisible()) {
    window_->close();  // windowClosed stops and quits
  } else {
    windowClosed();
  }
}

void App::toggleService() {
  if (isRunning()) {
    stop();
  } else {
    start();
  }
}

std::string App::desktopLogPath() const { return JoinPath({paths_.Dir, "burrow-desktop.log"}); }

void App::openLog() {
  // The file:// URL of the path, with spaces, "#" and "?" in it escaped.
  const QUrl url = QUrl::fromLocalFile(qtext(desktopLogPath()));
  if (!url.isValid()) return;
  QDesktopServices::openUrl(url);
}

void App::stopCLI() {
  const int pid = readCLIpid(paths_.PID);
  if (pid > 0 && processAlive(pid)) {
    // PIDs are reused: the file may name a process that has nothing to do with the client.
    if (isBurrowCLI(pid)) {
      terminateProcess(pid);
    } else {
      showError(window_.get(),
                qtext(format("the PID file %s is stale: process %d is not the burrow client",
                             paths_.PID, pid)));
    }
  }
  banner_->hide();
}

void App::readExistingLog() { logPane_->readExistingLog(desktopLogPath()); }

void App::resetChecks() { routes_->resetChecks(); }

bool App::waitForRuns(std::chrono::milliseconds timeout) { return runs_->waitForRuns(timeout); }

QWidget* App::window() { return window_.get(); }

}  // namespace burrow::desktop
