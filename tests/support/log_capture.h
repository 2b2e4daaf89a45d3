// Log lines of a burrow::Logger kept for assertions, from any thread, without the date stamp.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/client/common/logger.h"
#include "tests/support/wait.h"

namespace burrow::testsupport {

class LogCapture {
 public:
  LogCapture();
  // The logger writes here for as long as it lives, even after this object is gone.
  const LoggerPtr& logger() const { return logger_; }

  std::vector<std::string> lines() const;
  // Whether a line contains text.
  bool contains(std::string_view text) const;
  // Lines equal to text / beginning with prefix / containing text.
  int count(std::string_view text) const;
  int countPrefix(std::string_view prefix) const;
  int countContaining(std::string_view text) const;
  // Every line, each followed by a new line.
  std::string all() const;
  // Adds a line as if it had been logged.
  void add(std::string line) const;

  // Waits until a line contains text / begins with prefix.
  bool waitFor(std::string_view text, std::chrono::milliseconds timeout = patience) const;
  bool waitForPrefix(std::string_view prefix, std::chrono::milliseconds timeout = patience) const;

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_;
  LoggerPtr logger_;
};

}  // namespace burrow::testsupport
