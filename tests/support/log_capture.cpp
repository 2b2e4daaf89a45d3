/*
 * Collects log messages in a shared, mutex-guarded list and wakes waiting tests on each new one.
 * The logger's callback and add() append to it, the counting methods work on a copy from lines(),
 * and the wait methods search the list in place under the lock.
 */
#include "tests/support/log_capture.h"

namespace burrow::testsupport {

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
  // The callback holds the shared state and not this, so it stays valid after the LogCapture is
  // destroyed.
  logger_ = std::make_shared<Logger>([state = state_](std::string_view entry) {
    // Entries begin with "YYYY/MM/DD HH:MM:SS " (20 characters); keep the message.
    std::string line(entry.size() > 20 ? entry.substr(20) : entry);
    // The new line goes so that count() can compare bare messages: a 23-character entry leaves 3
    // after the stamp and 2 here.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    {
      std::lock_guard lock(state->mu);
      state->lines.push_back(std::move(line));
    }
    state->cv.notify_all();
  });
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(state_->mu);
  return state_->lines;
}

bool LogCapture::contains(std::string_view text) const { return countContaining(text) > 0; }

int LogCapture::count(std::string_view text) const {
  int n = 0;
  for (const auto& l : lines()) n += l == text;
  return n;
}

int LogCapture::countPrefix(std::string_view prefix) const {
  int n = 0;
  for (const auto& l : lines()) n += l.starts_with(prefix);
  return n;
}

// Counts lines, not occurrences: a line that holds text twice adds 1.
int LogCapture::countContaining(std::string_view text) const {
  int n = 0;
  for (const auto& l : lines()) n += l.find(text) != std::string::npos;
  return n;
}

std::string LogCapture::all() const {
  std::string out;
  for (const auto& l : lines()) out += l + "\n";
  return out;
}

void LogCapture::add(std::string line) const {
  {
    std::lock_guard lock(state_->mu);
    state_->lines.push_back(std::move(line));
  }
  state_->cv.notify_all();
}

bool LogCapture::waitFor(std::string_view text, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // Searches the list directly, since lines() would lock the same non-recursive mutex again.
  return state_->cv.wait_for(lock, timeout, [&] {
    for (const auto& l : state_->lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  });
}

bool LogCapture::waitForPrefix(std::string_view prefix, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] {
    for (const auto& l : state_->lines)
      if (l.starts_with(prefix)) return true;
    return false;
  });
}

}  // namespace burrow::testsupport
