#include "internal/desktop/app/format_cert.h"

#include "internal/client/common/timefmt.h"

namespace burrow::desktop {

std::string formatCert(std::string_view value) {
  if (value.empty()) return "(no certificate)";
  auto t = parseRFC3339(value);
  if (!t) return std::string(value);
  return formatLocal(*t, "%Y-%m-%d %H:%M %Z");
}

}  // namespace burrow::desktop
