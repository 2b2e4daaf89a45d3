/*
 * Runs services on threads of their own and hands completions to the owner through post_. start()
 * adds a Run to runs_ and makes it current_, runThread() does the work on the new thread, and
 * stop() only cancels and lets go. These members are shared under mu_. Ended threads are joined by
 * reapEnded(), called from start() and waitForRuns(), or else by the destructor.
 */
#include "internal/desktop/controller/controller.h"

#include <exception>
#include <utility>
#include <vector>

#include "internal/client/common/format.h"

namespace burrow::desktop {

RunController::RunController(Post post) : post_(std::move(post)) {}

RunController::~RunController() {
  // Cancelling calls out of the class, so the functions are copied under mu_ and called after its
  // release.
  std::vector<CancelFunc> cancels;
  {
    std::lock_guard lock(mu_);
    for (auto& run : runs_) cancels.push_back(run.cancel);
    current_ = nullptr;
  }
  for (auto& cancel : cancels) cancel();
  // No start() can come any more, so runs_ keeps its shape; the run threads only write their
  // own `ended` under mu_.
  for (auto& run : runs_) {
    if (run.thread.joinable()) run.thread.join();
  }
}

bool RunController::start(std::shared_ptr<service::Runnable> svc, DoneHandler onDone) {
  if (!svc) return false;
  reapEnded();
  std::lock_guard lock(mu_);
  if (current_) return false;
  auto [ctx, cancel] = withCancel(Context());
  // A list element keeps its address while other runs come and go, which current_ and the thread's
  // reference rely on.
  Run& run = runs_.emplace_back();
  run.number = nextNumber_++;
  run.cancel = cancel;
  current_ = &run;
  // The new thread waits for mu_ before it touches run, so the record is complete by then.
  run.thread = std::thread(&RunController::runThread, this, std::ref(run), std::move(ctx),
                           std::move(svc), std::move(onDone));
  return true;
}

void RunController::runThread(Run& run, Context ctx, std::shared_ptr<service::Runnable> svc,
                              DoneHandler onDone) {
  Error err = [&] {
    try {
      return svc->Run(ctx);
    } catch (const std::exception& e) {
      return Error(format("run: %s", e.what()));
    } catch (...) {
      return Error("run: unknown failure");
    }
  }();
  // Both must hold: a service can return a cancellation error while its own context is still live.
  const bool cancelled = ctx.done() && err.is(Context::canceled());

  CancelFunc release;
  {
    std::lock_guard lock(mu_);
    if (current_ == &run) current_ = nullptr;
    release = run.cancel;
  }
  // Ends whatever the run left registered on its context.
  release();
  svc.reset();

  if (onDone) {
    post_(
        [onDone = std::move(onDone), err = std::move(err), cancelled] { onDone(err, cancelled); });
  }

  // Set after the post, so when waitForRuns() returns true the completions are already queued.
  std::lock_guard lock(mu_);
  run.ended = true;
  ended_.notify_all();
}

bool RunController::stop() {
  CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    if (!current_) return false;
    cancel = current_->cancel;
    current_ = nullptr;
  }
  cancel();
  return true;
}

bool RunController::isRunning() const {
  std::lock_guard lock(mu_);
  return current_ != nullptr;
}

std::uint64_t RunController::currentRun() const {
  std::lock_guard lock(mu_);
  return current_ ? current_->number : 0;
}

bool RunController::waitForRuns(std::chrono::milliseconds timeout) {
  bool all = false;
  {
    std::unique_lock lock(mu_);
    all = ended_.wait_for(lock, timeout, [this] {
      for (const auto& run : runs_) {
        if (!run.ended) return false;
      }
      return true;
    });
  }
  reapEnded();
  return all;
}

void RunController::reapEnded() {
  std::list<Run> done;
  {
    std::lock_guard lock(mu_);
    for (auto it = runs_.begin(); it != runs_.end();) {
      auto next = std::next(it);
      // Moves the node itself; next was taken first because the iterator then belongs to done.
      if (it->ended) done.splice(done.end(), runs_, it);
      it = next;
    }
  }
  for (auto& run : done) run.thread.join();
}

}  // namespace burrow::desktop
