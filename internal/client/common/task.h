// Tasks started with co_spawn end through a handler of their own: Asio's detached drops an
// exception without a word, so a task that throws would skip its clean-up (a slot that never
// frees, a reader that is gone while its session still looks alive).
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "internal/client/common/logger.h"

namespace burrow {

// A co_spawn completion handler: a task that ends by an exception logs "<name> failed: <what>"
// and then runs cleanup; a task that returns does nothing here.
std::function<void(std::exception_ptr)> taskEnded(LoggerPtr log, std::string name,
                                                  std::function<void()> cleanup = {});

// The text of a caught exception ("unknown failure" when it is no std::exception).
std::string exceptionText(const std::exception_ptr& e);

}  // namespace burrow
