// Keeps a repeated error from stacking dialogs: the periodic refresh meets the same broken
// configuration every few seconds, and the user should see one dialog for it, not one per tick.
#pragma once

#include <QPointer>
#include <QString>

class QMessageBox;
class QWidget;

namespace burrow::desktop {

class ErrorGate {
 public:
  // Opens the error dialog unless a dialog with the same message is still open. A different
  // message replaces an open dialog. Returns whether a dialog was opened.
  bool show(QWidget* parent, const QString& message);
  // Counts an already opened dialog as the last one shown.
  void remember(QMessageBox* box, const QString& message);

 private:
  QString message_;
  QPointer<QMessageBox> box_;
};

}  // namespace burrow::desktop
