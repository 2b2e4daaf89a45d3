// How a run deals out its threads: connections get the other threads' executors in turn, one
// thread's stall leaves the others running, and the home context outlives every holder.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/client/service/core.h"
#include "tests/support/wait.h"

namespace burrow::service {
namespace {

namespace asio = boost::asio;

asio::io_context* contextOf(const asio::any_io_executor& ex) {
  auto* target = ex.target<asio::io_context::executor_type>();
  return target ? &target->context() : nullptr;
}

TEST(ConnectionExecutors, DealsOutEachExecutorInTurn) {
  asio::io_context home(1), a(1), b(1), c(1);
  auto next = connectionExecutors(home.get_executor(),
                                  {a.get_executor(), b.get_executor(), c.get_executor()});
  std::vector<asio::io_context*> got;
  for (int i = 0; i < 7; ++i) got.push_back(contextOf(next()));
  EXPECT_EQ(got, (std::vector<asio::io_context*>{&a, &b, &c, &a, &b, &c, &a}));
}

TEST(ConnectionExecutors, WithNothingToDealOutEverythingStaysHome) {
  asio::io_context home(1);
  auto next = connectionExecutors(home.get_executor(), {});
  EXPECT_EQ(contextOf(next()), &home);
  EXPECT_EQ(contextOf(next()), &home);
}

TEST(ConnectionExecutors, HomeRunsOutOfWorkOnlyOnceEveryCopyIsGone) {
  asio::io_context home(1), other(1);
  auto next = connectionExecutors(home.get_executor(), {other.get_executor()});
  auto copy = next;  // as a session holds one
  next = nullptr;
  home.poll();  // stops the context when it has no work left
  EXPECT_FALSE(home.stopped());
  copy = nullptr;
  home.poll();
  EXPECT_TRUE(home.stopped());
}

TEST(ConnectionExecutors, AStalledThreadDoesNotHoldUpAnother) {
  asio::io_context home(1), a(1), b(1);
  auto next = connectionExecutors(home.get_executor(), {a.get_executor(), b.get_executor()});
  auto onA = next();
  auto onB = next();
  ASSERT_NE(onA, onB);
  std::promise<void> stalled, servedOnB, servedOnA;
  std::vector<std::jthread> threads;
  // Destroyed before the threads are joined, also when a check fails: a promise that goes
  // unfulfilled still ends the stall's wait, and the threads run out of work.
  std::promise<void> release;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> workA(a.get_executor()),
      workB(b.get_executor());
  std::shared_future<void> released = release.get_future().share();
  threads.emplace_back([&a] { a.run(); });
  threads.emplace_back([&b] { b.run(); });

  auto isStalled = stalled.get_future();
  auto laterOnA = servedOnA.get_future();
  auto laterOnB = servedOnB.get_future();
  // A handler that never yields holds its thread until the test lets it go.
  asio::post(onA, [&stalled, released] {
    stalled.set_value();
    released.wait();
  });
  ASSERT_EQ(isStalled.wait_for(testsupport::patience), std::future_status::ready);
  asio::post(onA, [&] { servedOnA.set_value(); });
  asio::post(onB, [&] { servedOnB.set_value(); });
  EXPECT_EQ(laterOnB.wait_for(testsupport::patience), std::future_status::ready);
  // Still stalled: what was queued behind the stall waits for it.
  EXPECT_EQ(laterOnA.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(laterOnA.wait_for(testsupport::patience), std::future_status::ready);
  workA.reset();
  workB.reset();
}

// Work for every thread runs once on each, and the last step once, after all of them.
TEST(OnEachThread, RunsOnEveryThreadThenLastOnce) {
  asio::io_context a(1), b(1), c(1);
  auto onThreads = onEachThread({a.get_executor(), b.get_executor(), c.get_executor()});
  std::mutex mu;
  std::vector<std::thread::id> ran;
  std::promise<std::size_t> lastSaw;
  onThreads(
      [&] {
        std::lock_guard lock(mu);
        ran.push_back(std::this_thread::get_id());
      },
      [&] {
        std::lock_guard lock(mu);
        lastSaw.set_value(ran.size());
      });
  auto done = lastSaw.get_future();
  std::vector<std::thread::id> ids;
  {
    std::vector<std::jthread> threads;
    for (auto* io : {&a, &b, &c}) threads.emplace_back([io] { io->run(); });
    ASSERT_EQ(done.wait_for(testsupport::patience), std::future_status::ready);
    EXPECT_EQ(done.get(), 3u);
    for (auto& t : threads) ids.push_back(t.get_id());
  }  // each context ran out of work: nothing else was posted
  std::sort(ran.begin(), ran.end());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ran, ids);
}

TEST(OnEachThread, WithNoThreadsOnlyTheLastRuns) {
  int each = 0, last = 0;
  onEachThread({})([&] { ++each; }, [&] { ++last; });
  EXPECT_EQ(each, 0);
  EXPECT_EQ(last, 1);
}

}  // namespace
}  // namespace burrow::service
