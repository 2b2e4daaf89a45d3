#include "internal/client/common/timers.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace burrow {

struct Watchdog::State {
  explicit State(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  std::function<void()> fn;
  bool armed = false;
  bool fired = false;
  std::chrono::steady_clock::time_point deadline;
};

Watchdog::Watchdog(asio::any_io_executor ex, std::function<void()> fn)
    : state_(std::make_shared<State>(ex)) {
  state_->fn = std::move(fn);
}

Watchdog::~Watchdog() {
  state_->armed = false;
  state_->fn = nullptr;
  state_->timer.cancel();
}

void Watchdog::arm(std::chrono::steady_clock::duration d) {
  state_->armed = true;
  state_->deadline = std::chrono::steady_clock::now() + d;
  state_->timer.expires_at(state_->deadline);
  state_->timer.async_wait([s = std::weak_ptr<State>(state_)](boost::system::error_code) {
    auto st = s.lock();
    // A cancelled wait, a moved deadline or a disarmed dog does nothing.
    if (!st || !st->armed || std::chrono::steady_clock::now() < st->deadline) return;
    st->armed = false;
    st->fired = true;
    if (st->fn) st->fn();
  });
}

void Watchdog::disarm() {
  state_->armed = false;
  state_->timer.cancel();
}

bool Watchdog::fired() const { return state_->fired; }

struct Ticker::State {
  State(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  std::chrono::steady_clock::duration period{};
  std::chrono::steady_clock::time_point next;
};

Ticker::Ticker(asio::any_io_executor ex, std::chrono::steady_clock::duration period)
    : state_(std::make_unique<State>(ex)) {
  using namespace std::chrono_literals;
  state_->period = std::max<std::chrono::steady_clock::duration>(period, 1ms);
  state_->next = std::chrono::steady_clock::now() + state_->period;
}

Ticker::~Ticker() = default;

asio::awaitable<bool> Ticker::tick() {
  State& st = *state_;
  st.timer.expires_at(st.next);
  auto [ec] = co_await st.timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return false;
  const auto now = std::chrono::steady_clock::now();
  while (st.next <= now) st.next += st.period;
  co_return true;
}

void Ticker::cancel() { state_->timer.cancel(); }

}  // namespace burrow
