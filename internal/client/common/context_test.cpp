/*
 * Checks how contexts end, pass their ending on and call back, first with plain contexts and then
 * with coroutines that sleep or wait under one. Cancels run their callbacks on the calling thread,
 * so those tests check results directly; deadlines fire on another thread and are polled for. The
 * coroutine tests bound the elapsed time, so a wait that is not cut short fails them.
 */
#include "internal/client/common/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "internal/client/common/asio_context.h"
#include "tests/support/wait.h"

using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace burrow {
namespace {

TEST(Context, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err());
  EXPECT_FALSE(bg.deadline());
}

TEST(Context, CancelEndsTheContextAndItsChildrenNotItsParent) {
  auto [parent, cancelParent] = withCancel(Context());
  auto [child, cancelChild] = withCancel(parent);
  auto [grandchild, cancelGrandchild] = withCancel(child);
  int fired = 0;
  // The registration must stay in scope, since destroying it would unregister the callback.
  auto reg = grandchild.onDone([&] { ++fired; });
  cancelChild();
  EXPECT_FALSE(parent.done());
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  ASSERT_TRUE(grandchild.err());
  EXPECT_TRUE(grandchild.err()->is(Context::canceled()));
  EXPECT_EQ(grandchild.err()->message(), "context canceled");
  EXPECT_EQ(fired, 1);
  cancelChild();
  cancelParent();
  // Neither the repeated cancel nor the parent's ending reaches the grandchild's callback again,
  // as the child already has its reason.
  EXPECT_EQ(fired, 1);
}

TEST(Context, DeadlineEndsWithDeadlineExceededAndIsInherited) {
  auto [parent, cancel] = withTimeout(Context(), 50ms);
  auto [child, cancelChild] = withTimeout(parent, 1h);
  ASSERT_TRUE(child.deadline());
  EXPECT_EQ(*child.deadline(), *parent.deadline());  // the earlier deadline applies
  // Atomic because the callback runs on the deadline thread while this one polls.
  std::atomic<bool> fired{false};
  auto reg = child.onDone([&] { fired = true; });
  EXPECT_TRUE(testsupport::waitUntil([&] { return fired.load(); }));
  ASSERT_TRUE(child.err());
  EXPECT_TRUE(child.err()->is(Context::deadlineExceeded()));
  EXPECT_EQ(parent.err()->message(), "context deadline exceeded");
}

TEST(Context, OnDoneOfAnEndedContextRunsAtOnceAndUnregisteredCallbacksNever) {
  auto [ctx, cancel] = withCancel(Context());
  // The first registration is destroyed before the cancel, so its callback is dropped; the second
  // is made after it and runs inside onDone.
  int late = 0, dropped = 0;
  {
    auto reg = ctx.onDone([&] { ++dropped; });
  }
  cancel();
  EXPECT_EQ(dropped, 0);
  auto reg = ctx.onDone([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(Context, SleepForStopsPromptlyWhenCancelledFromAnotherThread) {
  asio::io_context io;
  auto [ctx, cancel] = withCancel(Context());
  std::optional<bool> slept;
  auto started = std::chrono::steady_clock::now();
  asio::co_spawn(
      io, [&, c = ctx]() -> asio::awaitable<void> { slept = co_await sleepFor(c, 30s); },
      asio::detached);
  // Cancels from outside the io_context's thread, so the timer's cancel has to travel through the
  // executor to end the 30 s sleep.
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  io.run();
  canceller.join();
  ASSERT_TRUE(slept);
  EXPECT_FALSE(*slept);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(Context, SleepForWithAScaledClockAndWaitDoneInARace) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  ScaledClock fast(1000.0);
  std::optional<bool> slept;
  std::optional<std::size_t> winner;
  // The 30 ms start before the coroutine does, so the 10 ms sleep uses up part of them and
  // waitDone waits for the rest.
  auto [ctx, cancel] = withTimeout(Context(), 30ms);
  asio::co_spawn(
      io,
      [&, c = ctx]() -> asio::awaitable<void> {
        slept = co_await sleepFor(Context(), 10s, fast);  // 10 ms of real time
        // When waitDone completes, the operator cancels the one-hour sleep; io.run() could not
        // return while that timer was pending. Index 0 is the left operand.
        auto r = co_await (waitDone(c) || sleepFor(Context(), 1h));
        winner = r.index();
      },
      asio::detached);
  auto started = std::chrono::steady_clock::now();
  io.run();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(slept, true);
  EXPECT_EQ(winner, 0u);
}

}  // namespace
}  // namespace burrow
