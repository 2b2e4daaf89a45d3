/*
 * Puts the local time before each message, makes sure a line feed closes it, and passes the whole
 * entry to the sink.
 */
#include "internal/client/common/logger.h"

#include <cstdio>

#include "internal/client/common/timefmt.h"

namespace burrow {

Logger::Logger(Sink sink) : sink_(std::move(sink)) {}

std::shared_ptr<Logger> Logger::standardError() {
  return std::make_shared<Logger>([](std::string_view entry) {
    std::fwrite(entry.data(), 1, entry.size(), stderr);
    std::fflush(stderr);
  });
}

void Logger::print(std::string_view message) {
  std::string entry = formatLocal(std::chrono::system_clock::now(), "%Y/%m/%d %H:%M:%S ");
  entry += message;
  if (entry.empty() || entry.back() != '\n') entry += '\n';
  // The sink runs under this lock, so it must not log to the same logger.
  std::lock_guard lock(mu_);
  if (sink_) sink_(entry);
}

}  // namespace burrow
