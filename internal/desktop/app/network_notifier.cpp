/*
 * Listens to Qt's reachability and transport medium signals, drops those that leave the machine
 * offline, and merges the rest through a timer into one callback on the event loop.
 */
#include "internal/desktop/app/network_notifier.h"

#include <QNetworkInformation>
#include <QObject>
#include <QTimer>

namespace burrow::desktop {

namespace {

class QtNetworkNotifier final : public NetworkNotifier {
 public:
  QtNetworkNotifier() {
    coalesce_.setSingleShot(true);
    // A zero interval fires on the next pass of the event loop, after signals emitted together
    // have all been handled.
    coalesce_.setInterval(0);
    QObject::connect(&coalesce_, &QTimer::timeout, &context_, [this] {
      if (onChange_) onChange_();
    });
    // If neither attempt loads a backend, the object stays usable but no signal is connected, so
    // the callback never runs.
    if (!QNetworkInformation::loadDefaultBackend() &&
        !QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability))
      return;
    auto* info = QNetworkInformation::instance();
    if (info == nullptr) return;
    QObject::connect(info, &QNetworkInformation::reachabilityChanged, &context_,
                     [this](QNetworkInformation::Reachability r) {
                       // Going offline leaves nothing to dial; coming back is the change.
                       if (r != QNetworkInformation::Reachability::Disconnected) changed();
                     });
    QObject::connect(info, &QNetworkInformation::transportMediumChanged, &context_,
                     [this, info](QNetworkInformation::TransportMedium) {
                       // This signal carries only the medium, so reachability is asked for
                       // separately; a medium change while disconnected is ignored.
                       if (info->reachability() != QNetworkInformation::Reachability::Disconnected)
                         changed();
                     });
  }

  void setOnChange(std::function<void()> fn) override { onChange_ = std::move(fn); }

 private:
  // Reachability and medium often change together: one redial for both.
  void changed() {
    // Further changes while the timer is pending join the call already due.
    if (!coalesce_.isActive()) coalesce_.start();
  }

  QObject context_;  // disconnects the signals when the notifier goes
  QTimer coalesce_;
  std::function<void()> onChange_;
};

}  // namespace

std::unique_ptr<NetworkNotifier> systemNetworkNotifier() {
  return std::make_unique<QtNetworkNotifier>();
}

}  // namespace burrow::desktop
