/*
 * Compares each new error with the last dialog's text and visibility, then skips it or replaces
 * the dialog.
 */
#include "internal/desktop/app/error_gate.h"

#include <QMessageBox>

#include "internal/desktop/ui/messages.h"

namespace burrow::desktop {

bool ErrorGate::show(QWidget* parent, const QString& message) {
  // The QPointer becomes null when the box is deleted, so a deleted dialog counts as closed.
  const bool open = box_ && box_->isVisible();
  if (open && message == message_) return false;
  if (open) box_->done(QMessageBox::Ok);
  remember(showError(parent, message), message);
  return true;
}

void ErrorGate::remember(QMessageBox* box, const QString& message) {
  box_ = box;
  message_ = message;
}

}  // namespace burrow::desktop
