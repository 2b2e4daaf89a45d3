// What the dialogs and the route list need of the application. The app's window implements it;
// tests use a fake. Every call is made on the GUI thread.
#pragma once

#include <string>

#include "internal/client/config/config.h"

class QWidget;

namespace burrow::desktop {

class AppHost {
 public:
  virtual ~AppHost() = default;

  // The main window: the parent of every dialog.
  virtual QWidget* window() = 0;
  virtual const std::string& configPath() const = 0;
  // The configuration as the window last loaded it; dialogs edit and save this record.
  virtual config::Config& cfg() = 0;
  // Whether a run of the tunnel service is current.
  virtual bool isRunning() const = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
  // Reloads the configuration file and redraws the window.
  virtual void refresh() = 0;
  // Forgets all route check results.
  virtual void resetChecks() = 0;
};

}  // namespace burrow::desktop
