/*
 * Turns the tunnel's status into a plain TrayView, then applies that view to a menu and, if one
 * was created, a tray icon. describeTray does the first half without touching a widget: the colour
 * follows from the state, while the toggle text follows from running alone. TrayMenu::show does
 * the second half and keeps the view, so that the next call can tell whether the routes or the
 * colour changed. Clicks leave through the Actions callbacks, which may be empty; copying a URL is
 * handled by the menu itself.
 */
#include "internal/desktop/tray/tray.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "internal/desktop/ui/dot.h"

namespace burrow::desktop {

namespace {

QString stateText(TrayState state) {
  switch (state) {
    case TrayState::Connected:
      return QStringLiteral("Connected");
    case TrayState::Connecting:
      return QStringLiteral("Connecting\u2026");
    case TrayState::Error:
      return QStringLiteral("Error");
    case TrayState::Stopped:
      break;
  }
  return QStringLiteral("Stopped");
}

}  // namespace

// The order decides: an old LastError does not turn a connected tunnel red, and a run that is
// retrying after an error shows Error, not Connecting.
TrayState trayState(const service::Status& status, bool running, bool runFailed) {
  if (status.Connected) return TrayState::Connected;
  if (!status.LastError.empty() || runFailed) return TrayState::Error;
  return running ? TrayState::Connecting : TrayState::Stopped;
}

QColor trayColor(TrayState state) {
  switch (state) {
    case TrayState::Connected:
      return dotGreen();
    case TrayState::Error:
      return QColor(218, 54, 51, 255);
    case TrayState::Stopped:
    case TrayState::Connecting:
      break;
  }
  return dotGray();
}

TrayView describeTray(const service::Status& status, bool running, bool runFailed,
                      const config::Config& cfg) {
  TrayView v;
  v.state = trayState(status, running, runFailed);
  v.color = trayColor(v.state);
  QString state = stateText(v.state);
  if (v.state == TrayState::Error && !status.LastError.empty())
    state += QStringLiteral(": ") + QString::fromStdString(status.LastError);
  const QString host = cfg.Hostname.empty() ? QStringLiteral("(no tunnel yet)")
                                            : QString::fromStdString(cfg.Hostname);
  v.toolTip = QStringLiteral("Burrow: ") + state + QLatin1Char('\n') + host;
  v.toggleText = running ? QStringLiteral("Stop") : QStringLiteral("Start");
  for (const auto& [name, route] : cfg.Routes) {
    const std::string url = cfg.RouteURL(name);
    if (!url.empty())
      v.routes.push_back({QString::fromStdString(name), QString::fromStdString(url)});
  }
  return v;
}

QIcon trayIcon(const QColor& color) {
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // Inset and pen grow with the size and keep the outline inside the pixmap. At 16 pixels the
    // inset is 2 and the pen 1.5 wide, so the outer edge stays 1.25 pixels from the border.
    const qreal inset = size / 8.0;
    p.setPen(QPen(color.darker(140), size / 16.0 + 0.5));
    p.setBrush(color);
    p.drawEllipse(QRectF(inset, inset, size - 2 * inset, size - 2 * inset));
    p.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

TrayMenu::TrayMenu(Actions actions, bool withIcon, QObject* parent)
    : QObject(parent), actions_(std::move(actions)), menu_(std::make_unique<QMenu>()) {
  menu_->setObjectName(QStringLiteral("trayMenu"));
  toggle_ = menu_->addAction(QStringLiteral("&Start"));
  toggle_->setObjectName(QStringLiteral("trayToggle"));
  connect(toggle_, &QAction::triggered, this, [this] {
    if (actions_.toggle) actions_.toggle();
  });
  auto* showWindow = menu_->addAction(QStringLiteral("Show &window"));
  showWindow->setObjectName(QStringLiteral("trayShowWindow"));
  connect(showWindow, &QAction::triggered, this, [this] {
    if (actions_.showWindow) actions_.showWindow();
  });
  menu_->addSeparator();
  // Route entries are later inserted before this separator, which keeps them between "Show window"
  // and "Quit".
  routesEnd_ = menu_->addSeparator();
  auto* quit = menu_->addAction(QStringLiteral("&Quit"));
  quit->setObjectName(QStringLiteral("trayQuit"));
  connect(quit, &QAction::triggered, this, [this] {
    if (actions_.quit) actions_.quit();
  });
  if (withIcon) {
    icon_ = new QSystemTrayIcon(this);
    icon_->setObjectName(QStringLiteral("trayIcon"));
    icon_->setContextMenu(menu_.get());
    // A click on the icon itself brings the window back.
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
      if (r == QSystemTrayIcon::Trigger && actions_.showWindow) actions_.showWindow();
    });
  }
  // shown_ is still false here, so the icon is drawn and made visible before any status has
  // arrived.
  show(TrayView{TrayState::Stopped,
                trayColor(TrayState::Stopped),
                QStringLiteral("Burrow"),
                QStringLiteral("Start"),
                {}});
}

TrayMenu::~TrayMenu() {
  // menu_ is destroyed with the members, but the icon, a QObject child, only afterwards by the
  // base class, so it must let go of the menu first.
  if (icon_) icon_->setContextMenu(nullptr);
}

void TrayMenu::show(const TrayView& view) {
  // Both comparisons have to run before view_ is overwritten.
  const bool routesChanged = !shown_ || view.routes != view_.routes;
  const bool colorChanged = !shown_ || view.color != view_.color;
  view_ = view;
  shown_ = true;
  QString toggle = view.toggleText;
  toggle.insert(0, QLatin1Char('&'));
  toggle_->setText(toggle);
  if (routesChanged) rebuildRoutes();
  if (icon_) {
    // Stopped to Connecting keeps the grey, so the six pixmaps are not drawn again, while the
    // tooltip can change without the colour.
    if (colorChanged) icon_->setIcon(trayIcon(view.color));
    icon_->setToolTip(view.toolTip);
    // Comes after setIcon, because Qt expects an icon to be set before the tray icon is shown.
    if (!icon_->isVisible()) icon_->show();
  }
}

void TrayMenu::rebuildRoutes() {
  for (QAction* a : routeActions_) {
    menu_->removeAction(a);
    delete a;
  }
  routeActions_.clear();
  for (const auto& route : view_.routes) {
    auto* a = new QAction(QStringLiteral("Copy URL: ") + route.name, menu_.get());
    a->setObjectName(QStringLiteral("trayCopy:") + route.name);
    a->setToolTip(route.url);
    // The lambda holds its own copy, since view_ is replaced by the next show.
    const QString url = route.url;
    connect(a, &QAction::triggered, this, [url] { QGuiApplication::clipboard()->setText(url); });
    menu_->insertAction(routesEnd_, a);
    routeActions_.push_back(a);
  }
}

void TrayMenu::notify(const QString& title, const QString& text) {
  if (icon_) icon_->showMessage(title, text, trayIcon(view_.color));
}

}  // namespace burrow::desktop
