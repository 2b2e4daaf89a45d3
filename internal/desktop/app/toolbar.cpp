/*
 * Lays out one row: title, version, a stretch, then the buttons, each with an object name it can
 * be looked up by. Later only the first button changes, when setOffersStop switches it between its
 * two faces.
 */
#include "internal/desktop/app/toolbar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "internal/desktop/ui/icons.h"

namespace burrow::desktop {

namespace {

// The parent widget owns the button and deletes it.
QPushButton* button(QWidget* parent, const char* name, const QString& text, IconName icon) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(QLatin1String(name));
  setThemeIcon(b, icon);
  return b;
}

}  // namespace

Toolbar::Toolbar(const QString& version, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("toolbar"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  auto* title = new QLabel(QStringLiteral("Burrow"), this);
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  row->addWidget(title);
  auto* versionLabel = new QLabel(QStringLiteral("client ") + version, this);
  versionLabel->setObjectName(QStringLiteral("versionLabel"));
  row->addWidget(versionLabel);
  // The stretch takes up the spare width, which pushes the buttons to the right edge.
  row->addStretch(1);
  // The mnemonics are S, R, T, I, L and K. They must stay distinct, or one Alt shortcut would be
  // shared by two buttons.
  start_ = button(this, "startButton", QStringLiteral("&Start"), IconName::mediaPlay);
  refresh_ = button(this, "refreshButton", QStringLiteral("&Refresh"), IconName::viewRefresh);
  settings_ = button(this, "settingsButton", QStringLiteral("Se&ttings"), IconName::settings);
  import_ =
      button(this, "importButton", QStringLiteral("&Import official profile"), IconName::download);
  openLog_ = button(this, "openLogButton", QStringLiteral("Open &log"), IconName::document);
  desktop_ = button(this, "desktopButton", QStringLiteral("Des&ktop"), IconName::settings);
  desktop_->setToolTip(QStringLiteral("Tray and notification settings"));
  for (auto* b : {start_, refresh_, settings_, import_, openLog_, desktop_}) row->addWidget(b);
}

void Toolbar::setOffersStop(bool stop) {
  // Only the text and icon change: the object name stays startButton, and S remains the mnemonic
  // in both states.
  start_->setText(stop ? QStringLiteral("&Stop") : QStringLiteral("&Start"));
  setThemeIcon(start_, stop ? IconName::mediaStop : IconName::mediaPlay);
}

}  // namespace burrow::desktop
