/*
 * Compiles the plain TCP client's steps, all but its reads.
 */
#include "tools/devserver/devserver_test_client_impl.h"

namespace devserver::testclient {

template class BasicBridge<burrow::PlainStream>;

}  // namespace devserver::testclient
