/*
 * Builds a row with a warning text and a stop button, and leaves showing it and handling the click
 * to its user.
 */
#include "internal/desktop/app/banner.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "internal/desktop/ui/emphasis.h"
#include "internal/desktop/ui/icons.h"

namespace burrow::desktop {

CLIBanner::CLIBanner(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("banner"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  auto* text = new QLabel(QStringLiteral("The burrow CLI service is running and claims these "
                                         "routes. Stop it to use the app."),
                          this);
  text->setObjectName(QStringLiteral("bannerLabel"));
  text->setWordWrap(true);
  setEmphasis(text, Emphasis::Warning);
  // The stretch gives the label the spare width, so the button keeps its own size at the right.
  row->addWidget(text, 1);
  stop_ = new QPushButton(QStringLiteral("Stop &CLI"), this);
  stop_->setObjectName(QStringLiteral("stopCLI"));
  setThemeIcon(stop_, IconName::mediaStop);
  row->addWidget(stop_);
  // Starts hidden, so the warning takes no space until it is shown explicitly.
  hide();
}

}  // namespace burrow::desktop
