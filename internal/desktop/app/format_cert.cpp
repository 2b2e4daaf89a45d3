/*
 * Turns a recorded expiry into the text and emphasis of one row, with the current time passed in
 * by the caller.
 */
#include "internal/desktop/app/format_cert.h"

#include "internal/client/common/format.h"

namespace burrow::desktop {

std::string formatCert(std::string_view value) {
  if (value.empty()) return "(no certificate)";
  auto t = parseRFC3339(value);
  if (!t) return std::string(value);
  return formatLocal(*t, "%Y-%m-%d %H:%M %Z");
}

std::string expiresIn(Time expiry, Time now) {
  using std::chrono::hours;
  const auto left = expiry - now;
  if (left <= Time::duration::zero()) return "expired";
  if (left < hours(1)) return "expires in less than an hour";
  if (left < hours(48)) {
    // Hours and days are rounded down: 47 h 59 min reads "47 hours", and 71 h reads "2 days".
    const auto n = std::chrono::duration_cast<hours>(left).count();
    return format("expires in %d %s", n, n == 1 ? "hour" : "hours");
  }
  return format("expires in %d days", std::chrono::duration_cast<hours>(left).count() / 24);
}

CertificateView describeCertificate(std::string_view value, Time now, bool renewalFailed) {
  CertificateView view;
  view.text = formatCert(value);
  if (renewalFailed) view.level = Emphasis::Danger;
  if (value.empty()) return view;
  auto expiry = parseRFC3339(value);
  // An unreadable value is shown as it is, without time left, but keeps the danger level of a
  // failed renewal.
  if (!expiry) return view;
  view.text += " (" + expiresIn(*expiry, now) + ")";
  const auto left = *expiry - now;
  constexpr auto day = std::chrono::hours(24);
  // An expired certificate has negative time left and lands here too. The warning branch must not
  // lower an earlier danger: 10 days left after a failed renewal stays danger.
  if (left < certDangerDays * day) {
    view.level = Emphasis::Danger;
  } else if (left < certWarningDays * day && view.level != Emphasis::Danger) {
    view.level = Emphasis::Warning;
  }
  return view;
}

}  // namespace burrow::desktop
