/*
 * Compiles the TLS client's reads member by member, so that its other steps are not built here
 * again.
 */
#include "tools/devserver/devserver_test_client_read.h"

namespace devserver::testclient {

template Message BasicBridge<burrow::TlsStream>::read(std::chrono::milliseconds);
template json::object BasicBridge<burrow::TlsStream>::control(std::chrono::milliseconds);
template json::object BasicBridge<burrow::TlsStream>::controlAfterFrames(std::chrono::milliseconds);

}  // namespace devserver::testclient
