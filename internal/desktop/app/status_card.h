// The "Status" card: the dot and the connection state, the API, tunnel, certificate, session
// and configuration rows, and the last error under them (hidden while there is none).
#pragma once

#include <QGroupBox>

#include "internal/client/common/clock.h"
#include "internal/client/config/config.h"
#include "internal/desktop/app/status_display.h"

class QLabel;

namespace burrow::desktop {

class StatusDot;

class StatusCard : public QGroupBox {
 public:
  // The certificate's countdown is taken on clock.
  StatusCard(const QString& configPath, const Clock& clock = systemClock(),
             QWidget* parent = nullptr);

  // The rows that come from the configuration file. A password in the API URL is never shown.
  // A recorded expiry other than the one a failed renewal saw means a renewal since: the
  // failure is cleared.
  void showConfig(const config::Config& cfg);
  // A renewal check failed with message: shown under the rows, and the certificate row turns
  // to danger, until the recorded expiry changes.
  void showRenewalFailure(const std::string& message);
  // The dot, the state, the session and the last error.
  void showStatus(const StatusDisplay& display);
  // A run was just launched; the next status report replaces this.
  void showProvisioning();

 private:
  // The dot's state as text: accessible name and tooltip.
  void describeDot(ConnectionState state);
  void showCertificate();

  const Clock& clock_;
  std::string expiry_;  // the recorded expiry shown
  // The failed renewal's message and the expiry recorded when it came; empty without one.
  std::string renewalError_;
  std::string renewalExpiry_;

  StatusDot* dot_;
  QLabel* state_;
  QLabel* api_;
  QLabel* tunnel_;
  QLabel* cert_;
  QLabel* session_;
  QLabel* config_;
  QLabel* lastError_;
  QLabel* stalled_;
  QLabel* renewal_;
};

}  // namespace burrow::desktop
