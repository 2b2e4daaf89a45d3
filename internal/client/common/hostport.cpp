#include "internal/client/common/hostport.h"

#include <string>

namespace burrow {

Result<HostPort> SplitHostPort(std::string_view hp) {
  constexpr std::string_view missingPort = "missing port in address";
  constexpr std::string_view tooManyColons = "too many colons in address";
  // The port starts after the last colon.
  std::size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return fail(std::string(missingPort));
  std::string_view host;
  std::size_t j = 0;
  std::size_t k = 0;
  if (hp[0] == '[') {
    // The first ']' must come just before the last ':'.
    std::size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail(std::string(missingPort));
    if (end + 1 != i) return fail(std::string(hp[end + 1] == ':' ? tooManyColons : missingPort));
    host = hp.substr(1, end - 1);
    j = 1;  // no '[' after the opening one, no ']' after the closing one
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail(std::string(tooManyColons));
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return HostPort{host, hp.substr(i + 1)};
}

}  // namespace burrow
