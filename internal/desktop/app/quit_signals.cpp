/*
 * Carries a signal from an asynchronous handler to the GUI thread through a socket pair. The
 * handler finds the write end in a global, and the notifier drains the read end and runs the
 * callback.
 */
#include "internal/desktop/app/quit_signals.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>

namespace burrow::desktop {

namespace {

// A signal handler gets no object pointer, hence the global; -1 means there is nothing to write
// to.
std::atomic<int> writeEnd{-1};

extern "C" void onQuitSignal(int) {
  // The handler may interrupt code that is about to read errno, so the write must not change it.
  const int saved = errno;
  const int fd = writeEnd.load();
  if (fd >= 0) {
    const char byte = 1;
    // A full socket already holds a wake-up; the write may then fail, which is fine.
    [[maybe_unused]] auto n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

QuitSignals::QuitSignals(std::function<void()> onSignal, QObject* parent)
    : QObject(parent), onSignal_(std::move(onSignal)) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds_) != 0) {
    fds_[0] = fds_[1] = -1;
    return;
  }
  // The descriptor and the notifier are in place before the handlers, so an early signal is not
  // lost.
  writeEnd.store(fds_[1]);
  notifier_ = new QSocketNotifier(fds_[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { drain(); });
  struct sigaction sa {};
  sa.sa_handler = onQuitSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

QuitSignals::~QuitSignals() {
  if (fds_[0] < 0) return;
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  writeEnd.store(-1);
  delete notifier_;
  ::close(fds_[0]);
  ::close(fds_[1]);
}

// Several signals before this turn give one call. The socket is non-blocking, so the loop ends
// once it is empty.
void QuitSignals::drain() {
  char buf[64];
  bool any = false;
  while (::read(fds_[0], buf, sizeof buf) > 0) any = true;
  if (any && onSignal_) onSignal_();
}

}  // namespace burrow::desktop
