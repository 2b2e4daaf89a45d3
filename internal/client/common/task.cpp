#include "internal/client/common/task.h"

namespace burrow {

std::string exceptionText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

std::function<void(std::exception_ptr)> taskEnded(LoggerPtr log, std::string name,
                                                  std::function<void()> cleanup) {
  return [log = std::move(log), name = std::move(name),
          cleanup = std::move(cleanup)](std::exception_ptr e) {
    if (!e) return;
    if (log) {
      // The handler runs inside io_context::run(); nothing may escape from it.
      try {
        log->printf("%s failed: %s", name, exceptionText(e));
      } catch (...) {
      }
    }
    if (cleanup) cleanup();
  };
}

}  // namespace burrow
