// Sentinel errors that the bridge raises and the run loop and the desktop branch on, found with
// Error::is anywhere in a chain.
#pragma once

#include "internal/client/common/error.h"

namespace burrow::tunnel {

// The server refused the attach for good ("bad_token", "cert_not_ready"): the run stops retrying.
const Error& errFatalAttach();  // "fatal attach error"

// sendData found the data queue full; only the one connection is reset.
const Error& errBackpressure();  // "bridge data queue full"

}  // namespace burrow::tunnel
