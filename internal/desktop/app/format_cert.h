// The text of the certificate row of the status card.
#pragma once

#include <string>
#include <string_view>

#include "internal/client/common/timefmt.h"
#include "internal/desktop/ui/emphasis.h"

namespace burrow::desktop {

// "(no certificate)" for an empty value, the value itself when it is not an RFC 3339 time
// stamp, else the local time as "2025-06-01 14:03 CEST".
std::string formatCert(std::string_view value);

// What is left of a certificate's validity at now: "expires in 23 days", "expires in 5 hours",
// "expires in less than an hour" or "expired".
std::string expiresIn(Time expiry, Time now);

// Days left below which the row warns, and below which it reads as danger.
inline constexpr int certWarningDays = 14;
inline constexpr int certDangerDays = 3;

struct CertificateView {
  std::string text;
  Emphasis level = Emphasis::Normal;

  bool operator==(const CertificateView&) const = default;
};

// The row for the recorded expiry at now: formatCert's text with the time left in brackets;
// warning under 14 days, danger under 3 days, once expired, or after a failed renewal.
CertificateView describeCertificate(std::string_view value, Time now, bool renewalFailed);

}  // namespace burrow::desktop
