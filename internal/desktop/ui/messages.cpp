/*
 * Opens error and information boxes and, while a recorder exists, notes each one in it. The public
 * functions go through openMessage, which builds the box, records it and opens it without waiting
 * for an answer. The recorder is reached through one plain global pointer, set by its constructor
 * and cleared by its destructor.
 */
#include "internal/desktop/ui/messages.h"

#include <QLabel>
#include <QMessageBox>

namespace burrow::desktop {

// Declared outside the unnamed namespace so that it is the very function MessageRecorder names as
// a friend, and ahead of openMessage, which calls it.
void recordMessage(MessageKind kind, const QString& title, const QString& text, QMessageBox* box);

namespace {

MessageRecorder* activeRecorder = nullptr;

QMessageBox* openMessage(QWidget* parent, MessageKind kind, const QString& text,
                         const QString& more = {}) {
  const bool error = kind == MessageKind::Error;
  const QString title = error ? QStringLiteral("Error") : QStringLiteral("Burrow");
  auto* box = new QMessageBox(error ? QMessageBox::Critical : QMessageBox::Information, title, text,
                              QMessageBox::Ok, parent);
  box->setObjectName(error ? QStringLiteral("errorDialog") : QStringLiteral("infoDialog"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
  if (!more.isEmpty()) {
    // Set before the box opens, which sizes it for both texts.
    box->setInformativeText(more);
    const auto selectable = Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard;
    box->setTextInteractionFlags(selectable);
    // The label is found by Qt's internal object name, so a null result is tolerated. The lookup
    // has to follow setInformativeText, which creates the label.
    if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
      label->setTextInteractionFlags(selectable);
    }
  }
  recordMessage(kind, title, text, box);
  box->open();
  return box;
}

}  // namespace

void recordMessage(MessageKind kind, const QString& title, const QString& text, QMessageBox* box) {
  if (activeRecorder != nullptr) activeRecorder->messages_.push_back({kind, title, text, box});
}

QMessageBox* showError(QWidget* parent, const QString& message) {
  return openMessage(parent, MessageKind::Error, message);
}

QMessageBox* showInfo(QWidget* parent, const QString& message) {
  return openMessage(parent, MessageKind::Info, message);
}

QMessageBox* showInfo(QWidget* parent, const QString& message, const QString& more) {
  return openMessage(parent, MessageKind::Info, message, more);
}

MessageRecorder::MessageRecorder() { activeRecorder = this; }

MessageRecorder::~MessageRecorder() {
  closeAll();
  if (activeRecorder == this) activeRecorder = nullptr;
}

QStringList MessageRecorder::texts() const {
  QStringList out;
  for (const auto& m : messages_) out << m.text;
  return out;
}

void MessageRecorder::closeAll() {
  for (auto& m : messages_) {
    // done() leaves the deletion to the event loop, so the pointer can still be set right after
    // this call.
    if (m.box) m.box->done(QMessageBox::Ok);
  }
}

void MessageRecorder::clear() {
  closeAll();
  messages_.clear();
}

}  // namespace burrow::desktop
