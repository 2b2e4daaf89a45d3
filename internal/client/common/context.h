// Cancellation contexts: a cancel signal with an optional deadline. Deriving a context links it
// to its parent, so cancelling (or the deadline of) a parent ends every context derived from it.
// Thread-safe: any thread may cancel; callbacks run on the thread that ends the context.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "internal/client/common/error.h"

namespace burrow {

class Context {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // The background context: never done, no deadline.
  Context();

  bool done() const;
  // Why the context ended: canceled() or deadlineExceeded(); empty while it runs.
  std::optional<Error> err() const;
  std::optional<Deadline> deadline() const;

  // Sentinels, found with Error::is anywhere in a chain.
  static const Error& canceled();          // "context canceled"
  static const Error& deadlineExceeded();  // "context deadline exceeded"

  // fn runs once when the context ends (at once, on this thread, if it already has). Destroying
  // the registration unregisters fn and waits for it if it is running on another thread.
  using Registration = std::unique_ptr<std::stop_callback<std::function<void()>>>;
  [[nodiscard]] Registration onDone(std::function<void()> fn) const;

  std::stop_token stopToken() const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;

  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> withCancel(const Context& parent);
  friend std::pair<Context, class CancelFunc> withDeadline(const Context& parent, Deadline at);
};

// Cancels the context it came with (and everything derived from it). Idempotent, thread-safe.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend std::pair<Context, CancelFunc> withCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> withDeadline(const Context& parent, Context::Deadline at);
  explicit CancelFunc(std::weak_ptr<Context::State> s) : state_(std::move(s)) {}
  std::weak_ptr<Context::State> state_;
};

std::pair<Context, CancelFunc> withCancel(const Context& parent);
// The earlier of at and the parent's deadline applies.
std::pair<Context, CancelFunc> withDeadline(const Context& parent, Context::Deadline at);
std::pair<Context, CancelFunc> withTimeout(const Context& parent, std::chrono::nanoseconds d);

}  // namespace burrow
