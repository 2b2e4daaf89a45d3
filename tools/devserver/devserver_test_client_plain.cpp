#include "tools/devserver/devserver_test_client_impl.h"

namespace devserver::testclient {

template class BasicBridge<beast::tcp_stream>;

}  // namespace devserver::testclient
