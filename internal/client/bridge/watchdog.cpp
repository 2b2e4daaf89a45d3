/*
 * Runs a callback once when a deadline passes without being moved or called off. The pending wait
 * holds only a weak pointer to the shared state, so it may outlast the object.
 */
#include <boost/asio/steady_timer.hpp>

#include "internal/client/bridge/ws.h"

namespace asio = boost::asio;

namespace burrow::bridge {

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
  // Setting a new expiry cancels the wait already pending; its handler still runs, but finds the
  // new deadline still ahead and returns.
  state_->timer.expires_at(state_->deadline);
  state_->timer.async_wait([s = std::weak_ptr<State>(state_)](boost::system::error_code) {
    auto st = s.lock();
    // A cancelled wait, a moved deadline or a disarmed dog does nothing.
    if (!st || !st->armed || std::chrono::steady_clock::now() < st->deadline) return;
    // Cleared before the callback runs, so that an arm() made inside it is not undone; fired is
    // never reset.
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

}  // namespace burrow::bridge
