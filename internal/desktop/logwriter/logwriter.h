// The desktop's log sink: keeps the most recent lines in memory for the log pane and appends
// every line to burrow-desktop.log, which is never truncated. Qt-free; safe from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/client/common/logger.h"

namespace burrow::desktop {

inline constexpr std::size_t maxLogLines = 400;
inline constexpr std::string_view desktopLogName = "burrow-desktop.log";

class UILogWriter : public std::enable_shared_from_this<UILogWriter> {
 public:
  using Hook = std::function<void()>;

  // Use newUILogWriter. fd may be -1: the writer then works from memory only.
  explicit UILogWriter(int fd);
  ~UILogWriter();
  UILogWriter(const UILogWriter&) = delete;
  UILogWriter& operator=(const UILogWriter&) = delete;

  // One logger entry: the trailing line feeds are removed and the rest is appended. Always
  // reports the whole input as written.
  std::size_t Write(std::string_view bytes);
  // A sink for burrow::Logger that writes into this writer (and keeps it alive).
  Logger::Sink sink();

  // remember, then the line and one line feed to the file (also for an empty line).
  void append(std::string_view line);
  // Keeps a non-empty line in memory (the last 400 only) and then calls the hook, outside the
  // lock. An empty line is dropped without calling the hook.
  void remember(std::string_view line);
  // The last limit lines joined by line feeds.
  std::string text(std::size_t limit) const;
  std::vector<std::string> lines() const;

  // Called after every remembered line, on the logging thread: it must only post.
  void setOnAppend(Hook hook);
  Hook onAppend() const;

  bool hasFile() const { return fd_ >= 0; }

 private:
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
  Hook onAppend_;
  const int fd_;
};

// Creates dir (mode 0700, failures ignored) and opens dir/burrow-desktop.log for appending,
// creating it with mode 0600; an existing file is kept. When the file cannot be opened the
// writer has none and nothing is reported.
std::shared_ptr<UILogWriter> newUILogWriter(const std::string& dir);

}  // namespace burrow::desktop
