// Decides which desktop notifications the tunnel's life is worth: a reconnection after a drop, a
// drop after a connection that lasted, a refused attach that ends the run and a failed
// certificate renewal. Events go in, notifications come out; each kind is shown at most once a
// minute. Qt-free, on the owner's thread only.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/client/common/clock.h"
#include "internal/client/common/error.h"
#include "internal/client/service/runnable.h"

namespace burrow::desktop {

enum class NotificationKind { Reconnected, Dropped, FatalAttach, RenewalFailed };

struct Notification {
  NotificationKind kind;
  std::string title;
  std::string text;

  bool operator==(const Notification&) const = default;
};

class Notifier {
 public:
  // A drop is worth telling about only after a connection that lasted longer than this.
  static constexpr std::chrono::seconds dropAfter{10};
  // At most one notification of a kind per this period.
  static constexpr std::chrono::seconds perKindPeriod{60};

  explicit Notifier(const Clock& clock = systemClock());

  // Turned off, nothing is shown; the state is still followed, so that turning it on again
  // does not announce old news.
  void setEnabled(bool on) { enabled_ = on; }
  bool enabled() const { return enabled_; }

  // A run was started by the owner: its first connection is no reconnection.
  void runStarted();
  // The status as the owner last read it, and whether a run is current. A status that is not
  // connected while no run is current is a stop, not a drop. A drop and a reconnection seen in
  // one read give both, the drop first.
  std::vector<Notification> status(const service::Status& status, bool running);
  // A run returned err; cancelled when the owner stopped it.
  std::optional<Notification> runEnded(const Error& err, bool cancelled);
  // A certificate renewal check failed with message.
  std::optional<Notification> renewalFailed(const std::string& message);

 private:
  std::optional<Notification> offer(NotificationKind kind, std::string title, std::string text);

  const Clock& clock_;
  bool enabled_ = true;
  bool connected_ = false;
  std::string session_;
  Time connectedAt_{};
  // A drop happened in the current run since its last connection.
  bool dropped_ = false;
  std::array<std::optional<Time>, 4> lastShown_{};
};

}  // namespace burrow::desktop
