// Sentinel errors of the bridge, found with Error::is anywhere in a chain.
#pragma once

#include "internal/client/common/error.h"

namespace burrow::bridge {

// Use of a locally closed bridged connection or session.
const Error& errClosedPipe();  // "io: read/write on closed pipe"

}  // namespace burrow::bridge
