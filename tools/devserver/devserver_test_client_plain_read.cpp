/*
 * Compiles the plain TCP client's three reads, whose definitions the class's own instantiation
 * does not see, so linking needs both units.
 */
#include "tools/devserver/devserver_test_client_read.h"

namespace devserver::testclient {

template Message BasicBridge<burrow::PlainStream>::read(std::chrono::milliseconds);
template json::object BasicBridge<burrow::PlainStream>::control(std::chrono::milliseconds);
template json::object BasicBridge<burrow::PlainStream>::controlAfterFrames(
    std::chrono::milliseconds);

}  // namespace devserver::testclient
