// The "Status" card: the dot and the connection state, the API, tunnel, certificate, session
// and configuration rows, and the last error under them (hidden while there is none).
#pragma once

#include <QGroupBox>

#include "internal/client/config/config.h"
#include "internal/desktop/app/status_display.h"

class QLabel;

namespace burrow::desktop {

class StatusDot;

class StatusCard : public QGroupBox {
 public:
  StatusCard(const QString& configPath, QWidget* parent = nullptr);

  // The rows that come from the configuration file. A password in the API URL is never shown.
  void showConfig(const config::Config& cfg);
  // The dot, the state, the session and the last error.
  void showStatus(const StatusDisplay& display);
  // A run was just launched; the next status report replaces this.
  void showProvisioning();

 private:
  // The dot's state as text: accessible name and tooltip.
  void describeDot(ConnectionState state);

  StatusDot* dot_;
  QLabel* state_;
  QLabel* api_;
  QLabel* tunnel_;
  QLabel* cert_;
  QLabel* session_;
  QLabel* config_;
  QLabel* lastError_;
};

}  // namespace burrow::desktop
