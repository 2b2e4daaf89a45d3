/*
 * Keeps a mutex-guarded queue that post() fills and run() or runFor() drains. Tasks leave the
 * queue under the lock but are called after it is released, so a task may itself call post() or
 * quit().
 */
#include "internal/desktop/controller/task_loop.h"

#include <utility>

namespace burrow::desktop {

void TaskLoop::post(Task task) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_all();
}

void TaskLoop::quit() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  wake_.notify_all();
}

void TaskLoop::run() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return quit_ || !tasks_.empty(); });
      // quit_ alone is not enough to return: tasks still queued run first.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

int TaskLoop::runFor(std::chrono::milliseconds timeout) {
  std::deque<Task> batch;
  {
    std::unique_lock lock(mu_);
    wake_.wait_for(lock, timeout, [this] { return !tasks_.empty(); });
    batch.swap(tasks_);
  }
  for (auto& task : batch) task();
  return static_cast<int>(batch.size());
}

}  // namespace burrow::desktop
