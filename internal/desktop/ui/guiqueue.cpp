#include "internal/desktop/ui/guiqueue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QMetaObject>
#include <QSocketNotifier>
#include <cstdint>

namespace burrow::desktop {

GuiQueue::GuiQueue(QObject* parent)
    : QObject(parent), wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (wakeFd_ >= 0) {
    notifier_ = new QSocketNotifier(wakeFd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { drain(); });
  }
}

GuiQueue::~GuiQueue() {
  delete notifier_;
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void GuiQueue::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(fn));
  }
  if (wakeFd_ >= 0) {
    const std::uint64_t one = 1;
    // Only fails when the counter is saturated, and then a wake-up is pending anyway.
    (void)!::write(wakeFd_, &one, sizeof one);
  } else {
    QMetaObject::invokeMethod(
        this, [this] { drain(); }, Qt::QueuedConnection);
  }
}

void GuiQueue::drain() {
  // Reset the counter before taking the batch: a post after this point wakes us again.
  if (wakeFd_ >= 0) {
    std::uint64_t count = 0;
    (void)!::read(wakeFd_, &count, sizeof count);
  }
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(pending_);
  }
  for (auto& fn : batch) fn();
}

}  // namespace burrow::desktop
