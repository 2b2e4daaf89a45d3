// Tells the window when the machine's network changed in a way worth dialling the bridge again
// for (it came back, or moved to another medium), so that the tunnel does not wait out a dead
// connection or a back-off. Behind an interface so that tests drive it by hand.
#pragma once

#include <functional>
#include <memory>

namespace burrow::desktop {

class NetworkNotifier {
 public:
  virtual ~NetworkNotifier() = default;
  // fn runs on the GUI thread once per change (a burst of signals in one turn of the event loop
  // is one change); it replaces the previous function.
  virtual void setOnChange(std::function<void()> fn) = 0;
};

// Qt's network information with its default backend; when none loads (no backend for this
// desktop), one that never reports a change.
std::unique_ptr<NetworkNotifier> systemNetworkNotifier();

}  // namespace burrow::desktop
