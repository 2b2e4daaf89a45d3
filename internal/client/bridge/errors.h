// Sentinel errors of the bridge, found with Error::is anywhere in a chain.
#pragma once

#include "internal/client/common/error.h"

namespace burrow::bridge {

// The server refused the attach for good ("bad_token", "cert_not_ready"): the run stops retrying.
const Error& errFatalAttach();  // "fatal attach error"

// sendData found the data queue full; only the one connection is reset.
const Error& errBackpressure();  // "bridge data queue full"

// Use of a locally closed bridged connection or session.
const Error& errClosedPipe();  // "io: read/write on closed pipe"

}  // namespace burrow::bridge
