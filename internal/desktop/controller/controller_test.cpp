// The run controller with a scripted service: numbering, overlapping runs, completion posted to
// the owner's thread, cancellation, errors, the destructor and the bounded wait for runs.
#include "internal/desktop/controller/controller.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/desktop/controller/stop_signals.h"
#include "internal/desktop/controller/task_loop.h"
#include "tests/support/wait.h"

namespace burrow::desktop {
namespace {

using namespace std::chrono_literals;

// Generous bound for waiting on a cause; reached only when the code under test is broken.
using testsupport::patience;

// A service whose Run waits for its context to end, then (while held) for release(), and
// returns the context's error; or, with endWith, returns that error without waiting for the
// context (but still not while held).
class FakeService final : public service::Runnable {
 public:
  // Each stage is recorded under mu_ and announced, so a test can wait for "started", "saw the
  // cancel" and "returned" separately instead of sleeping.
  Error Run(const Context& ctx) override {
    std::unique_lock lock(mu_);
    ++started_;
    runThread_ = std::this_thread::get_id();
    changed_.notify_all();
    if (endWith_) {
      // This path does not look at the context: a held run set up with endWith() goes on through a
      // cancel until release().
      changed_.wait(lock, [&] { return !held_; });
      ++returned_;
      changed_.notify_all();
      return *endWith_;
    }
    // The callback takes mu_, so registering it with mu_ held would deadlock if the context called
    // it right away.
    lock.unlock();
    auto registration = ctx.onDone([this] {
      // Taking mu_ before notifying keeps the wake-up from falling between the wait's check of
      // ctx.done() and its sleep, where it would be lost.
      std::lock_guard l(mu_);
      changed_.notify_all();
    });
    lock.lock();
    changed_.wait(lock, [&] { return ctx.done(); });
    // Set before the wait on held_, so a test can catch the run in between: cancelled but not yet
    // returned.
    sawCancel_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    ++returned_;
    changed_.notify_all();
    // Released before the registration goes, because the callback may need mu_ at that moment.
    lock.unlock();
    registration.reset();
    return ctx.err().value_or(Error("context still live"));
  }
  service::Status CurrentStatus() const override { return service::Status{}; }
  void SetStatusHandler(service::StatusHandler) override {}
  void SetConfig(const config::Config&) override {}

  // Call it before start(): Run looks at endWith_ once, on entry.
  void endWith(Error err) {
    std::lock_guard lock(mu_);
    endWith_ = std::move(err);
  }
  // While held, Run does not return.
  void hold() {
    // No notification is needed, as setting held_ cannot satisfy any waiter.
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    held_ = false;
    changed_.notify_all();
  }
  bool waitStarted(int n = 1) {
    return waitFor([&] { return started_ >= n; });
  }
  bool waitSawCancel() {
    return waitFor([&] { return sawCancel_; });
  }
  int started() const {
    std::lock_guard lock(mu_);
    return started_;
  }
  int returned() const {
    std::lock_guard lock(mu_);
    return returned_;
  }
  bool sawCancel() const {
    std::lock_guard lock(mu_);
    return sawCancel_;
  }
  std::thread::id runThread() const {
    std::lock_guard lock(mu_);
    return runThread_;
  }

 private:
  // pred runs with mu_ held, so it reads the fields directly; calling started() or another locking
  // getter from it would lock mu_ twice. Returns false if patience runs out first.
  template <class P>
  bool waitFor(P pred) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, patience, pred);
  }

  mutable std::mutex mu_;
  // Shared by Run and the waiting test, which wait for different conditions, hence notify_all
  // throughout.
  std::condition_variable changed_;
  std::optional<Error> endWith_;
  bool held_ = false;
  int started_ = 0;
  int returned_ = 0;
  bool sawCancel_ = false;
  std::thread::id runThread_;
};

// Needs no lock: the completion that fills it runs on the test's thread, inside loop_.
struct Done {
  int calls = 0;
  std::optional<Error> err;
  bool cancelled = false;
  bool runningWhenCalled = false;
};

class RunControllerTest : public ::testing::Test {
 protected:
  // Keeps a reference to done, which must outlive the posted task. Calling isRunning() from the
  // completion records whether a run was current at that moment.
  RunController::DoneHandler recordInto(Done& done) {
    return [this, &done](const Error& err, bool cancelled) {
      ++done.calls;
      done.err = err;
      done.cancelled = cancelled;
      done.runningWhenCalled = ctl_.isRunning();
    };
  }
  // Runs posted tasks on this thread until done has been called.
  bool driveUntil(const Done& done) {
    // The loop runs in slices of at most 100 ms, so the deadline is checked again even when no
    // task arrives.
    const auto until = std::chrono::steady_clock::now() + patience;
    while (done.calls == 0 && std::chrono::steady_clock::now() < until) loop_.runFor(100ms);
    return done.calls > 0;
  }

  // loop_ and posts_ are declared before ctl_ and so destroyed after it: the controller's
  // destructor joins run threads that may still be posting to them.
  TaskLoop loop_;
  // Atomic because the post function runs on the run threads while the tests read the count.
  std::atomic<int> posts_{0};
  RunController ctl_{[this](RunController::Task task) {
    ++posts_;
    loop_.post(std::move(task));
  }};
};

TEST_F(RunControllerTest, StopCancelsTheRunOnItsOwnThreadAndPostsTheCompletion) {
  auto svc = std::make_shared<FakeService>();
  Done done;
  ASSERT_TRUE(ctl_.start(svc, recordInto(done)));
  EXPECT_TRUE(ctl_.isRunning());
  EXPECT_EQ(ctl_.currentRun(), 1u);
  ASSERT_TRUE(svc->waitStarted());
  EXPECT_NE(svc->runThread(), std::this_thread::get_id());

  EXPECT_TRUE(ctl_.stop());
  EXPECT_FALSE(ctl_.isRunning());
  EXPECT_EQ(ctl_.currentRun(), 0u);
  // A run counts as ended only after its completion was posted, so the two checks on calls and
  // posts below cannot race with the run thread.
  ASSERT_TRUE(ctl_.waitForRuns(patience));
  EXPECT_TRUE(svc->sawCancel());
  // The run is over, but its completion waits for the owner's thread.
  EXPECT_EQ(done.calls, 0);
  EXPECT_EQ(posts_.load(), 1);

  ASSERT_TRUE(driveUntil(done));
  EXPECT_EQ(done.calls, 1);
  EXPECT_TRUE(done.cancelled);
  ASSERT_TRUE(done.err);
  EXPECT_TRUE(done.err->is(Context::canceled()));
  EXPECT_FALSE(done.runningWhenCalled);
}

TEST_F(RunControllerTest, StopWhenIdleDoesNothing) {
  EXPECT_FALSE(ctl_.stop());
  EXPECT_FALSE(ctl_.isRunning());
  EXPECT_EQ(ctl_.currentRun(), 0u);
  // With no runs the condition holds at once, so even a zero timeout gives true.
  EXPECT_TRUE(ctl_.waitForRuns(0ms));
  EXPECT_EQ(posts_.load(), 0);
}

TEST_F(RunControllerTest, StartWithoutAServiceStartsNothing) {
  Done done;
  EXPECT_FALSE(ctl_.start(nullptr, recordInto(done)));
  EXPECT_FALSE(ctl_.isRunning());
  EXPECT_EQ(posts_.load(), 0);
}

TEST_F(RunControllerTest, SecondStartWhileRunningStartsNothing) {
  auto svc = std::make_shared<FakeService>();
  Done first, second;
  ASSERT_TRUE(ctl_.start(svc, recordInto(first)));
  EXPECT_FALSE(ctl_.start(svc, recordInto(second)));
  EXPECT_EQ(ctl_.currentRun(), 1u);
  ASSERT_TRUE(svc->waitStarted());

  ASSERT_TRUE(ctl_.stop());
  ASSERT_TRUE(ctl_.waitForRuns(patience));
  ASSERT_TRUE(driveUntil(first));
  // Drains whatever else was posted, so a stray completion for the refused start would show in
  // second.calls.
  loop_.runFor(0ms);
  EXPECT_EQ(svc->started(), 1);
  EXPECT_EQ(second.calls, 0);
  EXPECT_EQ(posts_.load(), 1);
}

TEST_F(RunControllerTest, OldRunEndingAfterANewStartLeavesTheNewRunCurrent) {
  auto oldSvc = std::make_shared<FakeService>();
  auto newSvc = std::make_shared<FakeService>();
  // Keeps the old run from returning after its cancel, which fixes the order: the new run starts
  // first, then the old one ends.
  oldSvc->hold();
  Done oldDone, newDone;
  ASSERT_TRUE(ctl_.start(oldSvc, recordInto(oldDone)));
  ASSERT_TRUE(oldSvc->waitStarted());
  ASSERT_TRUE(ctl_.stop());
  ASSERT_TRUE(oldSvc->waitSawCancel());

  // The old run is still winding down while the new one starts.
  ASSERT_TRUE(ctl_.start(newSvc, recordInto(newDone)));
  EXPECT_EQ(ctl_.currentRun(), 2u);
  ASSERT_TRUE(newSvc->waitStarted());
  EXPECT_EQ(oldSvc->returned(), 0);

  oldSvc->release();
  ASSERT_TRUE(driveUntil(oldDone));
  EXPECT_TRUE(oldDone.cancelled);
  // The old run's completion already found the new run current, so its end did not clear the
  // controller.
  EXPECT_TRUE(oldDone.runningWhenCalled);
  EXPECT_TRUE(ctl_.isRunning());
  EXPECT_EQ(ctl_.currentRun(), 2u);
  EXPECT_FALSE(newSvc->sawCancel());

  // The stop button still stops the new run.
  ASSERT_TRUE(ctl_.stop());
  ASSERT_TRUE(driveUntil(newDone));
  EXPECT_TRUE(newDone.cancelled);
  EXPECT_FALSE(ctl_.isRunning());
}

TEST_F(RunControllerTest, RunEndingByItselfPassesItsErrorThrough) {
  struct Case {
    const char* name;
    Error err;
  };
  const std::vector<Case> cases = {
      {"provisioning failed", Error("create tunnel: server refused")},
      {"fatal attach", Error::wrap("fatal attach error", Error("bad_token"))},
      // A cancellation from inside the service is no stop by the owner.
      {"inner cancellation", Error::wrap("attach", Context::canceled())},
  };
  std::uint64_t number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto svc = std::make_shared<FakeService>();
    svc->endWith(c.err);
    // Without the hold the run could end before the isRunning() check below.
    svc->hold();
    Done done;
    ASSERT_TRUE(ctl_.start(svc, recordInto(done)));
    // The same controller serves all cases, so the numbers go on as 1, 2, 3 and are not reused
    // after a run ends.
    EXPECT_EQ(ctl_.currentRun(), ++number);
    ASSERT_TRUE(svc->waitStarted());
    EXPECT_TRUE(ctl_.isRunning());
    svc->release();
    ASSERT_TRUE(driveUntil(done));
    ASSERT_TRUE(done.err);
    EXPECT_EQ(done.err->message(), c.err.message());
    EXPECT_TRUE(done.err->is(c.err));
    EXPECT_FALSE(done.cancelled);
    // Cleared before the completion was posted: the owner may start again from it.
    EXPECT_FALSE(done.runningWhenCalled);
    EXPECT_FALSE(ctl_.isRunning());
  }
}

TEST_F(RunControllerTest, StopNeverWaitsAndWaitForRunsIsBounded) {
  auto svc = std::make_shared<FakeService>();
  svc->hold();
  Done done;
  ASSERT_TRUE(ctl_.start(svc, recordInto(done)));
  ASSERT_TRUE(svc->waitStarted());
  // Returns while the run cannot end yet.
  ASSERT_TRUE(ctl_.stop());
  ASSERT_TRUE(svc->waitSawCancel());
  EXPECT_EQ(svc->returned(), 0);

  // The held run has not ended, so the wait times out and its thread is left unjoined; joining it
  // here would block until release().
  EXPECT_FALSE(ctl_.waitForRuns(20ms));
  EXPECT_EQ(svc->returned(), 0);

  svc->release();
  EXPECT_TRUE(ctl_.waitForRuns(patience));
  EXPECT_EQ(svc->returned(), 1);
  ASSERT_TRUE(driveUntil(done));
  EXPECT_TRUE(done.cancelled);
}

TEST(RunControllerLifetime, DestructorCancelsEveryRunAndJoinsItsThread) {
  TaskLoop loop;
  auto stopped = std::make_shared<FakeService>();
  auto current = std::make_shared<FakeService>();
  {
    // The null handlers below mean that nothing is posted; only the threads themselves are under
    // test.
    RunController ctl([&loop](RunController::Task task) { loop.post(std::move(task)); });
    stopped->hold();
    ASSERT_TRUE(ctl.start(stopped, nullptr));
    ASSERT_TRUE(stopped->waitStarted());
    ASSERT_TRUE(ctl.stop());
    ASSERT_TRUE(stopped->waitSawCancel());
    ASSERT_TRUE(ctl.start(current, nullptr));
    ASSERT_TRUE(current->waitStarted());
    // The destructor joins this run as well, so leaving it held would block the end of the scope
    // for good.
    stopped->release();
  }
  // Both threads are joined by now, so these values are final and need no waiting.
  EXPECT_TRUE(current->sawCancel());
  EXPECT_EQ(current->returned(), 1);
  EXPECT_EQ(stopped->returned(), 1);
}

TEST(TaskLoop, RunsTasksFromOtherThreadsInOrderUntilQuit) {
  TaskLoop loop;
  std::vector<int> seen;
  std::thread poster([&] {
    // seen needs no lock, since the tasks run on this thread inside loop.run(). The quit is posted
    // last, behind all five.
    for (int i = 0; i < 5; ++i) loop.post([&seen, i] { seen.push_back(i); });
    loop.post([&loop] { loop.quit(); });
  });
  loop.run();
  poster.join();
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(loop.runFor(0ms), 0);
}

TEST(StopSignals, EachSignalReachesTheHandler) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> seen;
  StopSignals signals([&](int sig) {
    std::lock_guard lock(mu);
    seen.push_back(sig);
    cv.notify_all();
  });
  for (int sig : {SIGTERM, SIGINT}) {
    // signals must exist before this call, because the default action of either signal ends the
    // process.
    ASSERT_EQ(kill(getpid(), sig), 0);
    // Waiting for each signal before sending the next fixes the order checked at the end; two
    // pending at once could arrive either way round.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, patience, [&] { return !seen.empty() && seen.back() == sig; }));
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<int>{SIGTERM, SIGINT}));
}

}  // namespace
}  // namespace burrow::desktop
