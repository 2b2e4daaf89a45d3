// A tunnel service for window tests: a run blocks until it is cancelled or told to end, and
// statuses are reported when the test says so, through the installed handler as the real
// service does (on whichever thread reports).
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include "internal/client/service/runnable.h"

namespace burrow::desktop::testing {

class FakeService : public service::Runnable {
 public:
  Error Run(const Context& ctx) override;
  service::Status CurrentStatus() const override;
  void SetStatusHandler(service::StatusHandler handler) override;
  void SetConfig(const config::Config& cfg) override;
  void SetRenewalFailureHandler(service::RenewalFailureHandler handler) override;
  void Redial() override;
  tunnel::ConnectionsSnapshot Connections() const override;

  // What Connections returns from now on.
  void setConnections(tunnel::ConnectionsSnapshot snap);
  int connectionsTaken() const;

  // Stores status as the current one and calls the handler with it.
  void report(const service::Status& status);
  // Calls the renewal failure handler with message, as a failed renewal check does.
  void failRenewal(const std::string& message);
  // Makes the current run (or the next one) return err.
  void finishRun(Error err);
  // On cancellation the run reports the empty status first, as the real service does when its
  // session closes.
  void setReportOnCancel(bool on);

  int runsStarted() const;
  int runsActive() const;
  int configsSet() const;
  int redials() const;
  std::optional<config::Config> lastConfig() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  service::Status status_;
  service::StatusHandler handler_;
  service::RenewalFailureHandler renewalHandler_;
  std::optional<Error> finish_;
  bool reportOnCancel_ = true;
  int runsStarted_ = 0;
  int runsActive_ = 0;
  int configsSet_ = 0;
  int redials_ = 0;
  std::optional<config::Config> lastConfig_;
  tunnel::ConnectionsSnapshot connections_;
  mutable int connectionsTaken_ = 0;
};

}  // namespace burrow::desktop::testing
