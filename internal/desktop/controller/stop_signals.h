// SIGINT and SIGTERM turned into a callback, for programs that stop on them (the desktop window,
// the headless runner). Qt-free.
//
// Construct it first thing in main, before any other thread exists: it blocks both signals in
// the calling thread, so every thread started afterwards inherits the mask, and one thread of its
// own takes them with sigwait. The callback runs on that thread once per signal, so it must only
// hand the work to the owner's thread (post it, cancel a context) and return.
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

namespace burrow::desktop {

class StopSignals {
 public:
  using Handler = std::function<void(int signal)>;

  explicit StopSignals(Handler onSignal);
  // Ends the signal thread; the signals stay blocked.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  sigset_t set_;
  Handler onSignal_;
  std::atomic<bool> closing_{false};
  std::thread thread_;
};

}  // namespace burrow::desktop
