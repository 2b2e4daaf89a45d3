// The error and information dialogs. Both are window-modal over parent and opened with open(),
// so they never block the event loop; each deletes itself when closed.
#pragma once

#include <QPointer>
#include <QString>
#include <cstddef>
#include <vector>

class QMessageBox;
class QWidget;

namespace burrow::desktop {

// Title "Error"; the text is the error's message.
QMessageBox* showError(QWidget* parent, const QString& message);
// Title "Burrow".
QMessageBox* showInfo(QWidget* parent, const QString& message);
// Title "Burrow", with more text under the message (plain, or rich text that Qt recognises as
// such); both texts can be selected and copied.
QMessageBox* showInfo(QWidget* parent, const QString& message, const QString& more);

enum class MessageKind { Error, Info };

struct ShownMessage {
  MessageKind kind;
  QString title;
  QString text;
  QPointer<QMessageBox> box;  // null once the dialog was closed and deleted
};

// Test hook: while one exists, every showError/showInfo is recorded (GUI thread only; one
// recorder at a time). The dialogs are still opened.
class MessageRecorder {
 public:
  MessageRecorder();
  ~MessageRecorder();
  MessageRecorder(const MessageRecorder&) = delete;
  MessageRecorder& operator=(const MessageRecorder&) = delete;

  const std::vector<ShownMessage>& messages() const { return messages_; }
  std::size_t count() const { return messages_.size(); }
  // The most recent message; there must be one.
  const ShownMessage& last() const { return messages_.back(); }
  // The texts shown so far, in order.
  QStringList texts() const;
  // Closes every recorded dialog that is still open, as its OK button would.
  void closeAll();
  // Closes them and forgets the record.
  void clear();

 private:
  friend void recordMessage(MessageKind, const QString&, const QString&, QMessageBox*);
  std::vector<ShownMessage> messages_;
};

}  // namespace burrow::desktop
