#include "internal/desktop/controller/stop_signals.h"

#include <pthread.h>

namespace burrow::desktop {

StopSignals::StopSignals(Handler onSignal) : onSignal_(std::move(onSignal)) {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  thread_ = std::thread([this] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set_, &sig) != 0) continue;
      if (closing_.load()) return;
      if (onSignal_) onSignal_(sig);
    }
  });
}

StopSignals::~StopSignals() {
  closing_.store(true);
  // Aimed at the signal thread alone, so nothing else sees it.
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

}  // namespace burrow::desktop
