// The owner's thread for programs without an event loop (the headless runner, tests): tasks
// posted from any thread run in order on the thread that calls run(). Qt-free.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace burrow::desktop {

class TaskLoop {
 public:
  using Task = std::function<void()>;

  // Queues the task and returns at once; any thread.
  void post(Task task);
  // Runs queued tasks on the calling thread, in order, until quit() has been called and the
  // queue is empty.
  void run();
  // Runs the tasks queued so far, waiting up to timeout for the first one; returns how many ran.
  int runFor(std::chrono::milliseconds timeout);
  // Makes run() return once the queue is empty; any thread.
  void quit();

 private:
  std::mutex mu_;  // guards tasks_ and quit_
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  bool quit_ = false;
};

}  // namespace burrow::desktop
