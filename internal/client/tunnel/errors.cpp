/*
 * Hands out two shared sentinel errors, each built once, on the first call to its function.
 */
#include "internal/client/tunnel/errors.h"

namespace burrow::tunnel {

const Error& errFatalAttach() {
  static const Error e = Error::sentinel("fatal attach error");
  return e;
}

const Error& errBackpressure() {
  static const Error e = Error::sentinel("bridge data queue full");
  return e;
}

}  // namespace burrow::tunnel
