// SIGINT and SIGTERM (Ctrl-C, a logout, kill) reach the GUI thread as a call of onSignal, so
// the window can close as its close button does. The handler only writes one byte to a socket
// pair; a QSocketNotifier on the other end runs onSignal in the event loop. One instance per
// process; destroying it puts the default dispositions back.
#pragma once

#include <QObject>
#include <functional>

class QSocketNotifier;

namespace burrow::desktop {

class QuitSignals : public QObject {
 public:
  explicit QuitSignals(std::function<void()> onSignal, QObject* parent = nullptr);
  ~QuitSignals() override;
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

  // Whether the handlers are installed (a failed socketpair leaves the defaults).
  bool installed() const { return notifier_ != nullptr; }

 private:
  void drain();

  std::function<void()> onSignal_;
  int fds_[2] = {-1, -1};
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace burrow::desktop
