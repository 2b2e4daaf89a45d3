/*
 * Turns successive status reads and run results into notifications by comparing each with the
 * remembered connection, session and drop. Call runStarted() before a run so nothing carries over
 * from the last one; offer() then applies the on/off switch and a limit per kind.
 */
#include "internal/desktop/tray/notifier.h"

#include "internal/client/tunnel/errors.h"

namespace burrow::desktop {

Notifier::Notifier(const Clock& clock) : clock_(clock) {}

void Notifier::runStarted() {
  connected_ = false;
  session_.clear();
  dropped_ = false;
}

std::vector<Notification> Notifier::status(const service::Status& status, bool running) {
  const Time now = clock_.now();
  std::vector<Notification> out;
  // A new session without a disconnected report in between is a drop and a reconnection that
  // both happened between two reads.
  const bool replaced = connected_ && status.Connected && status.Session != session_;
  if (connected_ && (!status.Connected || replaced)) {
    connected_ = false;
    if (running) {
      dropped_ = true;
      // A connection no older than dropAfter ends silently, but dropped_ is already set, so the
      // reconnection is still offered.
      if (now - connectedAt_ > dropAfter) {
        auto n = offer(NotificationKind::Dropped, "Burrow: connection lost",
                       status.LastError.empty() ? "The tunnel dropped; reconnecting."
                                                : "The tunnel dropped: " + status.LastError);
        if (n) out.push_back(std::move(*n));
      }
    }
  }
  // After a replaced session connected_ was just cleared, so one call can yield both a drop and a
  // reconnection.
  if (status.Connected && !connected_) {
    connected_ = true;
    session_ = status.Session;
    connectedAt_ = now;
    if (dropped_) {
      dropped_ = false;
      auto again = offer(NotificationKind::Reconnected, "Burrow: connected again",
                         "The tunnel is attached again (session " + status.Session + ").");
      if (again) out.push_back(std::move(*again));
    }
  }
  if (!running && !status.Connected) dropped_ = false;
  return out;
}

std::optional<Notification> Notifier::runEnded(const Error& err, bool cancelled) {
  connected_ = false;
  dropped_ = false;
  // Cancelled runs and errors other than a fatal attach stay silent.
  if (cancelled || !err.is(tunnel::errFatalAttach())) return std::nullopt;
  return offer(NotificationKind::FatalAttach, "Burrow: tunnel stopped", err.message());
}

std::optional<Notification> Notifier::renewalFailed(const std::string& message) {
  return offer(NotificationKind::RenewalFailed, "Burrow: certificate renewal failed", message);
}

std::optional<Notification> Notifier::offer(NotificationKind kind, std::string title,
                                            std::string text) {
  if (!enabled_) return std::nullopt;
  const Time now = clock_.now();
  auto& last = lastShown_[static_cast<std::size_t>(kind)];
  // A suppressed offer leaves the time unchanged, so repeated events cannot extend the quiet
  // period.
  if (last && now - *last < perKindPeriod) return std::nullopt;
  last = now;
  return Notification{kind, std::move(title), std::move(text)};
}

}  // namespace burrow::desktop
