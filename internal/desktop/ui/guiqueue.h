// Functions handed from any thread to the owner's thread (the GUI thread for widgets). The
// functions wait behind a std::mutex and the wake-up is an eventfd watched by a socket notifier,
// so no Qt object crosses threads; the thread sanitizer can follow every hand-off even though
// Debian's Qt is not instrumented.
#pragma once

#include <QObject>
#include <deque>
#include <functional>
#include <mutex>

class QSocketNotifier;

namespace burrow::desktop {

class GuiQueue : public QObject {
  Q_OBJECT
 public:
  // Lives in the thread that creates it; parent it to the widget whose work it runs.
  explicit GuiQueue(QObject* parent = nullptr);
  ~GuiQueue() override;

  // Runs fn later on this object's thread, in posting order; returns at once, from any thread.
  // The queue must be alive at the call; what is pending when it is destroyed is dropped.
  void post(std::function<void()> fn);

 private:
  void drain();

  int wakeFd_;  // eventfd; -1 when it could not be made (posts then go through Qt's queue)
  QSocketNotifier* notifier_ = nullptr;
  std::mutex mu_;
  std::deque<std::function<void()>> pending_;
};

}  // namespace burrow::desktop
