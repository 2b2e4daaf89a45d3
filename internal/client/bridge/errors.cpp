#include "internal/client/bridge/errors.h"

namespace burrow::bridge {

const Error& errFatalAttach() {
  static const Error e = Error::sentinel("fatal attach error");
  return e;
}

const Error& errBackpressure() {
  static const Error e = Error::sentinel("bridge data queue full");
  return e;
}

const Error& errClosedPipe() {
  static const Error e = Error::sentinel("io: read/write on closed pipe");
  return e;
}

}  // namespace burrow::bridge
