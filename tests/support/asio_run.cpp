/*
 * Drives an io_context on the calling thread, by timed slices or by polling.
 */
#include "tests/support/asio_run.h"

namespace burrow::testsupport {

bool runUntil(boost::asio::io_context& io, const std::function<bool()>& pred,
              std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  io.restart();
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    io.run_for(5ms);
    // Running out of work stops the context, and a stopped one runs no handlers.
    io.restart();
  }
  return true;
}

void runReady(boost::asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) io.restart();
  io.restart();
}

}  // namespace burrow::testsupport
