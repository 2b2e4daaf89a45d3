// The process's logger: no prefix, no levels; every entry begins with the local date and time
// ("2026/12/21 23:40:50 ") and ends with one line feed. Safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/client/common/format.h"

namespace burrow {

class Logger {
 public:
  // Receives one whole entry per call, line feed included.
  using Sink = std::function<void(std::string_view entry)>;

  explicit Logger(Sink sink);

  // A logger that writes to standard error.
  static std::shared_ptr<Logger> standardError();

  void print(std::string_view message);

  template <class... Args>
  void printf(std::string_view fmt, const Args&... args) {
    print(format(fmt, args...));
  }

 private:
  std::mutex mu_;
  Sink sink_;
};

using LoggerPtr = std::shared_ptr<Logger>;

}  // namespace burrow
