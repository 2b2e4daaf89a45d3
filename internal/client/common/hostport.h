// host:port text, as targets, peers and dial addresses are written.
#pragma once

#include <string_view>

#include "internal/client/common/error.h"

namespace burrow {

struct HostPort {
  std::string_view host;  // without the brackets of "[v6]:port"
  std::string_view port;  // may be empty
};
// Splits "host:port" or "[host]:port" into views of hp: exactly one port separator outside the
// brackets and no stray bracket. The error says what is wrong with the text ("missing port in
// address", "too many colons in address", "missing ']' in address", "unexpected '[' in address",
// "unexpected ']' in address").
Result<HostPort> SplitHostPort(std::string_view hp);

}  // namespace burrow
