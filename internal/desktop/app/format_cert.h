// The text of the certificate row of the status card.
#pragma once

#include <string>
#include <string_view>

namespace burrow::desktop {

// "(no certificate)" for an empty value, the value itself when it is not an RFC 3339 time
// stamp, else the local time as "2025-06-01 14:03 CEST".
std::string formatCert(std::string_view value);

}  // namespace burrow::desktop
