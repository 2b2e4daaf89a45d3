// The log pane at the bottom of the window: the last 300 lines of the log sink in a read-only
// monospace text grid that scrolls both ways, at least 220 high.
#pragma once

#include <QWidget>
#include <cstddef>
#include <memory>
#include <string>

#include "internal/desktop/logwriter/logwriter.h"

class QPlainTextEdit;

namespace burrow::desktop {

inline constexpr std::size_t shownLogLines = 300;

class LogPane : public QWidget {
  Q_OBJECT
 public:
  explicit LogPane(std::shared_ptr<UILogWriter> writer, QWidget* parent = nullptr);
  // Detaches the hook so a thread still logging never reaches the destroyed pane.
  ~LogPane() override;

  // Sets the writer's append hook to post refreshLog to the GUI thread. Call on the GUI thread
  // before the service can log (the window's build step).
  void installHook();
  // Shows the writer's last 300 lines (GUI thread).
  void refreshLog();
  // Loads the existing log file into the writer (last 400 non-empty lines) without a redraw per
  // line, then refreshLog. An unreadable or missing file changes nothing.
  void readExistingLog(const std::string& path);

  // The text grid (objectName "logText").
  QPlainTextEdit* logText() const { return logText_; }

 private:
  struct Relay;
  std::shared_ptr<UILogWriter> writer_;
  std::shared_ptr<Relay> relay_;
  QPlainTextEdit* logText_;
};

}  // namespace burrow::desktop
