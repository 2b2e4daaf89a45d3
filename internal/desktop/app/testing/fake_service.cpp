/*
 * A scripted tunnel service whose run blocks on a condition variable until its context ends or
 * finishRun hands it a result. One mutex guards the recorded state, and handlers are copied under
 * it but called after it is released, so a handler may call back into the fake. Counters note
 * runs, configurations, redials and snapshots for tests to read.
 */
#include "internal/desktop/app/testing/fake_service.h"

namespace burrow::desktop::testing {

Error FakeService::Run(const Context& ctx) {
  // Registered before the lock is taken: it runs at once when ctx has already ended.
  auto wake = ctx.onDone([this] {
    // Locking before the notify keeps a cancellation from slipping between the waiter's test of
    // its condition and its sleep, where the wake-up would be lost.
    std::lock_guard inner(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  ++runsStarted_;
  ++runsActive_;
  cv_.wait(lock, [&] { return ctx.done() || finish_.has_value(); });
  --runsActive_;
  // A result set by finishRun wins over a cancellation, even when both are present. Taking it
  // clears it, so the next run blocks again.
  if (finish_) {
    Error err = std::move(*finish_);
    finish_.reset();
    return err;
  }
  const bool reportOnCancel = reportOnCancel_;
  // report takes mu_ itself, and a std::mutex must not be locked twice by one thread.
  lock.unlock();
  if (reportOnCancel) report(service::Status{});
  return *ctx.err();
}

service::Status FakeService::CurrentStatus() const {
  std::lock_guard lock(mu_);
  return status_;
}

void FakeService::SetStatusHandler(service::StatusHandler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void FakeService::SetConfig(const config::Config& cfg) {
  std::lock_guard lock(mu_);
  ++configsSet_;
  lastConfig_ = cfg;
}

void FakeService::SetRenewalFailureHandler(service::RenewalFailureHandler handler) {
  std::lock_guard lock(mu_);
  renewalHandler_ = std::move(handler);
}

tunnel::ConnectionsSnapshot FakeService::Connections() const {
  std::lock_guard lock(mu_);
  ++connectionsTaken_;
  return connections_;
}

void FakeService::setConnections(tunnel::ConnectionsSnapshot snap) {
  std::lock_guard lock(mu_);
  connections_ = std::move(snap);
}

int FakeService::connectionsTaken() const {
  std::lock_guard lock(mu_);
  return connectionsTaken_;
}

void FakeService::failRenewal(const std::string& message) {
  service::RenewalFailureHandler handler;
  {
    std::lock_guard lock(mu_);
    handler = renewalHandler_;
  }
  if (handler) handler(message);
}

void FakeService::report(const service::Status& status) {
  service::StatusHandler handler;
  {
    std::lock_guard lock(mu_);
    status_ = status;
    handler = handler_;
  }
  if (handler) handler(status);
}

void FakeService::finishRun(Error err) {
  std::lock_guard lock(mu_);
  // A second call before a run has taken the first result replaces it.
  finish_ = std::move(err);
  cv_.notify_all();
}

void FakeService::setReportOnCancel(bool on) {
  std::lock_guard lock(mu_);
  reportOnCancel_ = on;
}

int FakeService::runsStarted() const {
  std::lock_guard lock(mu_);
  return runsStarted_;
}

int FakeService::runsActive() const {
  std::lock_guard lock(mu_);
  return runsActive_;
}

void FakeService::Redial() {
  std::lock_guard lock(mu_);
  ++redials_;
}

int FakeService::redials() const {
  std::lock_guard lock(mu_);
  return redials_;
}

int FakeService::configsSet() const {
  std::lock_guard lock(mu_);
  return configsSet_;
}

std::optional<config::Config> FakeService::lastConfig() const {
  std::lock_guard lock(mu_);
  return lastConfig_;
}

}  // namespace burrow::desktop::testing
