// The run controller: starts and stops runs of the tunnel service for an owner with its own
// thread (the GUI thread, or the headless runner's main thread). Qt-free.
//
// Every run gets a number and a thread of its own, under a context of its own. stop() cancels
// that context and returns at once; the run winds down in the background while a new run may
// already be current. A run's completion clears the controller only when that run is still the
// current one, so a cancelled run that ends late never touches a newer run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/client/common/context.h"
#include "internal/client/common/error.h"
#include "internal/client/service/runnable.h"

namespace burrow::desktop {

class RunController {
 public:
  using Task = std::function<void()>;
  // Runs the task later on the owner's thread and never waits for it.
  using Post = std::function<void(Task)>;
  // err is what the run returned; cancelled is true when the run ended because its context was
  // cancelled (by stop() or by the destructor).
  using DoneHandler = std::function<void(const Error& err, bool cancelled)>;

  explicit RunController(Post post);
  // Cancels every run and joins their threads.
  ~RunController();
  RunController(const RunController&) = delete;
  RunController& operator=(const RunController&) = delete;

  // Starts a run of svc on its own thread unless one is current (or svc is empty). When that
  // run's Run returns, the controller clears it if it is still the current one and then posts
  // onDone. Returns false and does nothing when no run was started.
  bool start(std::shared_ptr<service::Runnable> svc, DoneHandler onDone);
  // Cancels the current run without waiting for it; returns whether there was one.
  bool stop();
  bool isRunning() const;
  // The current run's number (runs are numbered from 1 in start order), or 0 when idle.
  std::uint64_t currentRun() const;
  // Waits up to timeout for every run thread (the current and the cancelled ones) to end;
  // true when all have ended.
  bool waitForRuns(std::chrono::milliseconds timeout);

 private:
  struct Run {
    std::uint64_t number = 0;
    std::thread thread;
    CancelFunc cancel;
    bool ended = false;  // the thread's work is over; only joining is left
  };

  void runThread(Run& run, Context ctx, std::shared_ptr<service::Runnable> svc, DoneHandler onDone);
  // Joins and forgets the threads that have ended; called with mu_ not held.
  void reapEnded();

  const Post post_;
  mutable std::mutex mu_;  // guards runs_, current_, nextNumber_; never held across a call out
  std::condition_variable ended_;
  std::list<Run> runs_;     // every run whose thread has not been joined yet
  Run* current_ = nullptr;  // the current run, an element of runs_
  std::uint64_t nextNumber_ = 1;
};

}  // namespace burrow::desktop
