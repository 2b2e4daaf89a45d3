/*
 * Bridges contexts, which may end on any thread, to coroutines running on one executor. Each wait
 * arms a timer and then a DoneGuard, whose callback posts the cancel to the executor, so the timer
 * is touched only there.
 */
#include "internal/client/common/asio_context.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace burrow {

DoneGuard::DoneGuard(const Context& ctx, asio::any_io_executor ex, std::function<void()> fn)
    : alive_(std::make_shared<std::atomic<bool>>(true)) {
  auto shared = std::make_shared<std::function<void()>>(std::move(fn));
  // Posting matters even on the executor's own thread: if the context ends just before async_wait,
  // the cancel runs after the coroutine has suspended and so finds the wait pending.
  reg_ = ctx.onDone([alive = alive_, ex, shared] {
    asio::post(ex, [alive, shared] {
      if (alive->load()) (*shared)();
    });
  });
}

DoneGuard::~DoneGuard() {
  alive_->store(false);
  reg_.reset();
}

asio::awaitable<bool> sleepFor(const Context& ctx, std::chrono::nanoseconds d, const Clock& clock) {
  if (ctx.done()) co_return false;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, clock.realDuration(d));
  DoneGuard guard(ctx, ex, [&timer] { timer.cancel(); });
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // Also false when the timer expired but the context ended before the coroutine resumed.
  co_return !ec && !ctx.done();
}

asio::awaitable<void> waitDone(const Context& ctx) {
  if (ctx.done()) co_return;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, asio::steady_timer::time_point::max());
  DoneGuard guard(ctx, ex, [&timer] { timer.cancel(); });
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace burrow
