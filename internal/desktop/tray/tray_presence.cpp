/*
 * Passes each tunnel event to the notifier and sends what it returns through one private show,
 * which drops it when there is no tray. A failed run is only remembered by runEnded; the icon
 * turns red at the next status call, so that call has to follow.
 */
#include "internal/desktop/tray/tray_presence.h"

namespace burrow::desktop {

// options.clock must not be null and must outlive this object, because the notifier keeps a
// reference to it.
TrayPresence::TrayPresence(Options options, TrayMenu::Actions actions, DesktopSettings settings)
    : trayAvailable_(options.trayAvailable),
      notify_(std::move(options.notify)),
      settings_(settings),
      notifier_(*options.clock),
      menu_(std::move(actions), options.trayAvailable) {
  notifier_.setEnabled(settings_.notifications);
  if (!notify_)
    notify_ = [this](const QString& title, const QString& text) { menu_.notify(title, text); };
}

void TrayPresence::setSettings(const DesktopSettings& settings) {
  settings_ = settings;
  notifier_.setEnabled(settings_.notifications);
}

void TrayPresence::runStarted() {
  runFailed_ = false;
  notifier_.runStarted();
}

void TrayPresence::runEnded(const Error& err, bool cancelled) {
  runFailed_ = !cancelled;
  show(notifier_.runEnded(err, cancelled));
}

void TrayPresence::status(const service::Status& status, bool running, const config::Config& cfg) {
  for (const auto& n : notifier_.status(status, running)) show(n);
  // A remembered failure counts only while no run is current.
  menu_.show(describeTray(status, running, runFailed_ && !running, cfg));
}

void TrayPresence::renewalFailed(const std::string& message) {
  show(notifier_.renewalFailed(message));
}

void TrayPresence::show(const std::optional<Notification>& n) {
  if (!n || !trayAvailable_) return;
  notify_(QString::fromStdString(n->title), QString::fromStdString(n->text));
}

}  // namespace burrow::desktop
