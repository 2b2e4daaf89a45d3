#include "tests/support/wait.h"

#include <thread>

namespace burrow::testsupport {

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    // A poll interval, not a synchronisation: pred decides.
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace burrow::testsupport
