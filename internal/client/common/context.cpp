/*
 * Contexts are handles to shared State objects that form a tree: a child owns its parent, while
 * the parent reaches the child through a stop callback holding weak pointers. Every ending goes
 * through State::end, which records the reason and then fires the stop source, running the
 * callbacks, and through them the children's endings, on the calling thread. Deadlines wait in one
 * ordered map served by a single thread, which calls end on the states that are still alive.
 */
#include "internal/client/common/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace burrow {

namespace {

enum Reason : int { kRunning = 0, kCanceled = 1, kDeadline = 2 };

}  // namespace

struct Context::State {
  std::stop_source source;
  std::atomic<int> reason{kRunning};
  std::optional<Deadline> deadline;
  std::shared_ptr<State> parent;
  Registration parentLink;
  std::function<void()> unscheduleDeadline;

  ~State() {
    if (unscheduleDeadline) unscheduleDeadline();
  }

  // The first reason wins: a cancel after the deadline changes nothing. The reason is stored
  // before request_stop because callbacks read it, both through err() and when a parent passes it
  // on to a child.
  void end(int why) {
    int expected = kRunning;
    if (reason.compare_exchange_strong(expected, why)) source.request_stop();
  }
};

namespace {

// One thread for every deadline in the process; it ends contexts whose deadline has passed.
class DeadlineService {
 public:
  using Key = std::pair<Context::Deadline, std::uint64_t>;
  using Entries = std::map<Key, std::weak_ptr<void>>;

  static DeadlineService& instance() {
    static DeadlineService service;
    return service;
  }

  // The thread starts with the first deadline, and the fire function of that call serves all later
  // ones, so callers must pass equivalent functions.
  Key schedule(Context::Deadline at, std::weak_ptr<void> state,
               std::function<void(const std::shared_ptr<void>&)> fire) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) {
      fire_ = std::move(fire);
      thread_ = std::thread([this] { loop(); });
    }
    // The id keeps two entries with the same deadline apart; without it the second emplace would
    // be dropped.
    Key key{at, nextId_++};
    entries_.emplace(key, std::move(state));
    // The thread sleeps until the earliest deadline: only a new earliest one changes its wait.
    // (Most deadlines come later than one already waited for, and a wake costs a system call.)
    if (entries_.begin()->first == key) cv_.notify_one();
    return key;
  }

  // A no-op when the entry has already fired.
  void unschedule(const Key& key) {
    std::lock_guard lock(mu_);
    entries_.erase(key);
  }

  ~DeadlineService() {
    {
      std::lock_guard lock(mu_);
      // Set under the lock, so the loop cannot miss it between testing stopping_ and starting to
      // wait.
      stopping_ = true;
      cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      if (first->first.first > std::chrono::steady_clock::now()) {
        // A copy: the entry may be erased while the lock is released.
        const Context::Deadline at = first->first.first;
        // Whatever ended the wait, the loop looks at the map afresh, since an earlier entry may
        // have come in or this one may be gone.
        cv_.wait_until(lock, at);
        continue;
      }
      std::shared_ptr<void> state = first->second.lock();
      entries_.erase(first);
      if (!state) continue;
      // Firing runs user callbacks, which may create or drop contexts with deadlines; schedule and
      // unschedule take mu_, so holding it here would deadlock.
      lock.unlock();
      fire_(state);
      state.reset();  // a last reference may unschedule, which takes the lock
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Entries entries_;
  std::function<void(const std::shared_ptr<void>&)> fire_;
  std::uint64_t nextId_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

Context::Context() = default;

bool Context::done() const { return state_ && state_->reason.load() != kRunning; }

std::optional<Error> Context::err() const {
  if (!state_) return std::nullopt;
  switch (state_->reason.load()) {
    case kCanceled:
      return canceled();
    case kDeadline:
      return deadlineExceeded();
    default:
      return std::nullopt;
  }
}

std::optional<Context::Deadline> Context::deadline() const {
  return state_ ? state_->deadline : std::nullopt;
}

const Error& Context::canceled() {
  static const Error e = Error::sentinel("context canceled");
  return e;
}

const Error& Context::deadlineExceeded() {
  static const Error e = Error::sentinel("context deadline exceeded");
  return e;
}

Context::Registration Context::onDone(std::function<void()> fn) const {
  if (!state_) return nullptr;  // the background context never ends
  return std::make_unique<std::stop_callback<std::function<void()>>>(state_->source.get_token(),
                                                                     std::move(fn));
}

std::stop_token Context::stopToken() const {
  return state_ ? state_->source.get_token() : std::stop_token();
}

void CancelFunc::operator()() const {
  // The weak pointer makes a cancel that outlives its context a no-op.
  if (auto s = state_.lock()) s->end(kCanceled);
}

std::pair<Context, CancelFunc> withCancel(const Context& parent) {
  auto state = std::make_shared<Context::State>();
  if (parent.state_) {
    state->parent = parent.state_;
    // The inherited deadline is only recorded, not scheduled: the parent's own ending arrives
    // through the link below.
    state->deadline = parent.state_->deadline;
    std::weak_ptr<Context::State> weak = state;
    std::weak_ptr<Context::State> weakParent = parent.state_;
    // A strong pointer to the child would form a cycle, as the state owns parentLink and
    // parentLink owns this lambda. If the parent has already ended, the lambda runs right here and
    // the child is returned ended.
    state->parentLink = parent.onDone([weak, weakParent] {
      auto child = weak.lock();
      auto p = weakParent.lock();
      if (child && p) child->end(p->reason.load());
    });
  }
  CancelFunc cancel{std::weak_ptr<Context::State>(state)};
  return {Context(std::move(state)), std::move(cancel)};
}

std::pair<Context, CancelFunc> withDeadline(const Context& parent, Context::Deadline at) {
  auto [ctx, cancel] = withCancel(parent);
  auto& state = ctx.state_;
  // With a parent due in 50 ms and at an hour away, the child keeps the 50 ms and needs no entry
  // of its own.
  if (state->deadline && *state->deadline <= at) return {ctx, cancel};
  state->deadline = at;
  if (at <= std::chrono::steady_clock::now()) {
    // Has no effect if the parent had already ended the state, so the parent's reason stays.
    state->end(kDeadline);
    return {ctx, cancel};
  }
  auto& service = DeadlineService::instance();
  // Context::State is private, so the service handles it as void and this lambda, inside a friend,
  // casts it back.
  auto key = service.schedule(at, std::weak_ptr<void>(state), [](const std::shared_ptr<void>& s) {
    static_cast<Context::State*>(s.get())->end(kDeadline);
  });
  state->unscheduleDeadline = [&service, key] { service.unschedule(key); };
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> withTimeout(const Context& parent, std::chrono::nanoseconds d) {
  return withDeadline(parent,
                      std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

}  // namespace burrow
