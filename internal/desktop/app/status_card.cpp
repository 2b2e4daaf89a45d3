/*
 * Shows the tunnel's state, configuration and certificate in a group box. Three inputs feed it
 * independently: showConfig() for the configuration, showStatus() for the connection and
 * showRenewalFailure() for a failed renewal. The certificate row depends on two of them, so both
 * go through showCertificate(), which combines the stored expiry with the remembered failure. Time
 * left is worked out only on those calls, so the row ages correctly only if they are repeated.
 */
#include "internal/desktop/app/status_card.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "internal/desktop/app/format_cert.h"
#include "internal/desktop/ui/dot.h"
#include "internal/desktop/ui/emphasis.h"
#include "internal/desktop/ui/form.h"

namespace burrow::desktop {

namespace {

// The object name lets other code find the label with findChild().
QLabel* label(QWidget* parent, const char* name) {
  auto* l = new QLabel(parent);
  l->setObjectName(QLatin1String(name));
  return l;
}

// QLabel wraps only at word boundaries; a zero-width space after every character lets a long
// path break anywhere.
QString breakAnywhere(const QString& text) {
  // Every character is followed by a break point, so a path of 40 characters takes 80.
  QString out;
  out.reserve(text.size() * 2);
  for (QChar c : text) {
    out += c;
    out += QChar(0x200B);
  }
  return out;
}

}  // namespace

StatusCard::StatusCard(const QString& configPath, const Clock& clock, QWidget* parent)
    : QGroupBox(QStringLiteral("Status"), parent), clock_(clock) {
  setObjectName(QStringLiteral("statusCard"));
  auto* rows = new QVBoxLayout(this);

  auto* stateRow = new QHBoxLayout;
  auto* dotCell = new QWidget(this);
  dotCell->setFixedSize(14, 14);
  auto* dotGrid = new QGridLayout(dotCell);
  dotGrid->setContentsMargins(0, 0, 0, 0);
  dot_ = new StatusDot(dotCell);
  dot_->setObjectName(QStringLiteral("dot"));
  dot_->setColor(dotGray());
  // Needs dot_ to exist, as it writes the accessible name and tool tip to it.
  describeDot(ConnectionState::Stopped);
  dotGrid->addWidget(dot_, 0, 0, Qt::AlignCenter);
  stateRow->addWidget(dotCell);
  state_ = label(this, "stateLabel");
  QFont bold = state_->font();
  bold.setBold(true);
  state_->setFont(bold);
  state_->setText(QStringLiteral("Stopped"));
  stateRow->addWidget(state_);
  stalled_ = label(this, "stalledLabel");
  setEmphasis(stalled_, Emphasis::Warning);
  stalled_->hide();
  stateRow->addWidget(stalled_);
  stateRow->addStretch(1);
  rows->addLayout(stateRow);

  api_ = label(this, "apiLabel");
  tunnel_ = label(this, "tunnelLabel");
  cert_ = label(this, "certLabel");
  session_ = label(this, "sessionLabel");
  config_ = label(this, "configLabel");
  config_->setWordWrap(true);
  config_->setText(breakAnywhere(configPath));
  // The label's text now contains invisible characters; the property keeps the exact path for
  // anything that has to read it back.
  config_->setProperty("path", configPath);
  rows->addWidget(formRow(QStringLiteral("API"), api_));
  rows->addWidget(formRow(QStringLiteral("Tunnel"), tunnel_));
  rows->addWidget(formRow(QStringLiteral("Certificate"), cert_));
  rows->addWidget(formRow(QStringLiteral("Session"), session_));
  rows->addWidget(formRow(QStringLiteral("Config"), config_));

  lastError_ = label(this, "lastError");
  lastError_->setWordWrap(true);
  lastError_->hide();
  rows->addWidget(lastError_);

  renewal_ = label(this, "renewalError");
  renewal_->setWordWrap(true);
  setEmphasis(renewal_, Emphasis::Danger);
  renewal_->hide();
  rows->addWidget(renewal_);
}

void StatusCard::showConfig(const config::Config& cfg) {
  api_->setText(valueOr(config::RedactAPI(cfg.API), QStringLiteral("(not set)")));
  tunnel_->setText(valueOr(cfg.Hostname, QStringLiteral("(no tunnel yet)")));
  expiry_ = cfg.CertificateExpiry;
  // A renewal failure stays visible while the expiry is the one it was reported for. A different
  // expiry means the certificate was replaced, so the message goes away; reloading an unchanged
  // configuration keeps it.
  if (!renewalError_.empty() && expiry_ != renewalExpiry_) {
    renewalError_.clear();
    renewal_->clear();
    renewal_->hide();
  }
  showCertificate();
}

void StatusCard::showRenewalFailure(const std::string& message) {
  // A non-empty renewalError_ is what marks a failure, so an empty message needs a substitute or
  // the row would not turn to danger.
  renewalError_ = message.empty() ? std::string("unknown reason") : message;
  // Remembers which expiry the failure belongs to, for the comparison in showConfig().
  renewalExpiry_ = expiry_;
  renewal_->setText(QStringLiteral("Certificate not renewed: ") +
                    QString::fromStdString(renewalError_));
  renewal_->show();
  showCertificate();
}

// Reads the clock on each call, so level and time left match the moment of the call.
void StatusCard::showCertificate() {
  const CertificateView view = describeCertificate(expiry_, clock_.now(), !renewalError_.empty());
  cert_->setText(QString::fromStdString(view.text));
  setEmphasis(cert_, view.level);
}

void StatusCard::showStatus(const StatusDisplay& display) {
  // Only a live connection is green; connecting and stopped share gray and differ in the state
  // text and the dot's description.
  dot_->setColor(display.state == ConnectionState::Connected ? dotGreen() : dotGray());
  describeDot(display.state);
  state_->setText(QString::fromStdString(display.stateText));
  session_->setText(QString::fromStdString(display.sessionText));
  lastError_->setText(QString::fromStdString(display.lastError));
  // The error and stalled labels are hidden when empty, so they leave no gap in the card.
  lastError_->setVisible(!display.lastError.empty());
  stalled_->setText(QString::fromStdString(display.stalledText));
  stalled_->setVisible(!display.stalledText.empty());
}

// Replaces the state text until the next showStatus(). The dot keeps its colour but is described
// as connecting, since provisioning has no connection state of its own.
void StatusCard::showProvisioning() {
  state_->setText(QStringLiteral("Provisioning\u2026"));
  describeDot(ConnectionState::Connecting);
  dot_->update();
}

void StatusCard::describeDot(ConnectionState state) {
  // The colour alone says nothing to a screen reader or to a reader who cannot tell it apart.
  QString text;
  switch (state) {
    case ConnectionState::Connected:
      text = QStringLiteral("Connected");
      break;
    case ConnectionState::Connecting:
      text = QStringLiteral("Connecting");
      break;
    case ConnectionState::Stopped:
      text = QStringLiteral("Stopped");
      break;
  }
  dot_->setAccessibleName(text);
  dot_->setAccessibleDescription(QStringLiteral("Connection state"));
  dot_->setToolTip(text);
}

}  // namespace burrow::desktop
