/*
 * Sets up an empty scrollable window whose sections are added from outside through the inner
 * layout, and reports each close to one callback.
 */
#include "internal/desktop/app/main_window.h"

#include <QCloseEvent>
#include <QScrollArea>
#include <QVBoxLayout>

namespace burrow::desktop {

MainWindow::MainWindow() {
  setObjectName(QStringLiteral("mainWindow"));
  setWindowTitle(QStringLiteral("Burrow"));
  resize(920, 680);
  auto* padded = new QVBoxLayout(this);
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("contentScroll"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  auto* inner = new QWidget(scroll);
  inner->setObjectName(QStringLiteral("content"));
  // This layout belongs to the scrolled widget, not the window, so added sections scroll.
  content_ = new QVBoxLayout(inner);
  scroll->setWidget(inner);
  padded->addWidget(scroll);
}

// The callback runs while the window is still open and cannot refuse the close, as the event is
// accepted regardless.
void MainWindow::closeEvent(QCloseEvent* event) {
  if (onClosed_) onClosed_();
  event->accept();
}

}  // namespace burrow::desktop
