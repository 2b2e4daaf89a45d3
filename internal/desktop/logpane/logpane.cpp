/*
 * Shows the log writer's recent lines in a read-only text widget and keeps it current. A line
 * remembered on a logging thread fires the writer's hook, which goes through the shared relay to
 * the GUI queue; the queued call later redraws the whole text from the writer. The relay's mutex
 * makes posting and the pane's destruction exclude each other.
 */
#include "internal/desktop/logpane/logpane.h"

#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QVBoxLayout>
#include <mutex>

#include "internal/client/common/fs.h"
#include "internal/client/config/config.h"
#include "internal/desktop/ui/guiqueue.h"

namespace burrow::desktop {

// The hook runs on logging threads; it reaches the pane only through this relay, which the
// pane's destructor empties, so a late line never posts to a destroyed object.
struct LogPane::Relay {
  std::mutex mu;
  LogPane* pane = nullptr;
  GuiQueue* queue = nullptr;  // the pane's child

  void post() {
    std::lock_guard lock(mu);
    if (pane == nullptr) return;
    LogPane* target = pane;
    queue->post([target] { target->refreshLog(); });
  }
};

LogPane::LogPane(std::shared_ptr<UILogWriter> writer, QWidget* parent)
    : QWidget(parent),
      writer_(std::move(writer)),
      relay_(std::make_shared<Relay>()),
      logText_(new QPlainTextEdit(this)) {
  relay_->pane = this;
  relay_->queue = new GuiQueue(this);
  setObjectName(QStringLiteral("logScroll"));
  logText_->setObjectName(QStringLiteral("logText"));
  logText_->setReadOnly(true);
  logText_->setLineWrapMode(QPlainTextEdit::NoWrap);
  logText_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  logText_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  logText_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(logText_);
  setMinimumSize(0, 220);
}

LogPane::~LogPane() {
  // Waits for a post already under way, since the queue it uses is destroyed with the pane's
  // children after this body.
  std::lock_guard lock(relay_->mu);
  relay_->pane = nullptr;
}

void LogPane::installHook() {
  // The hook owns the relay rather than pointing at the pane, so the writer may keep calling it
  // after the pane is gone.
  writer_->setOnAppend([relay = relay_] { relay->post(); });
}

void LogPane::refreshLog() {
  QScrollBar* bar = logText_->verticalScrollBar();
  // Read before setPlainText, which replaces the document and loses the scroll position.
  const bool atEnd = bar->value() == bar->maximum();
  const int oldValue = bar->value();
  logText_->setPlainText(QString::fromStdString(writer_->text(shownLogLines)));
  // Follow new lines unless the user has scrolled up to read.
  bar->setValue(atEnd ? bar->maximum() : oldValue);
}

void LogPane::readExistingLog(const std::string& path) {
  auto content = ReadFile(path);
  if (!content) return;
  std::string_view rest = *content;
  while (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);

  const UILogWriter::Hook saved = writer_->onAppend();
  writer_->setOnAppend(nullptr);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    // Without a further line feed, end is npos and substr takes all that is left; empty lines are
    // dropped by remember.
    writer_->remember(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  writer_->setOnAppend(saved);
  refreshLog();
}

}  // namespace burrow::desktop
