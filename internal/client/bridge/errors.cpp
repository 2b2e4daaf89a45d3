/*
 * Supplies the shared closed-pipe error.
 */
#include "internal/client/bridge/errors.h"

namespace burrow::bridge {

const Error& errClosedPipe() {
  // Built once, on first call, even across threads.
  static const Error e = Error::sentinel("io: read/write on closed pipe");
  return e;
}

}  // namespace burrow::bridge
