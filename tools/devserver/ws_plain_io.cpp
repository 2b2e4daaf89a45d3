/*
 * Instantiates FramedConn for plain streams, so that its members are compiled here.
 */
#include "tools/devserver/ws_conn_io.h"

namespace devserver::detail {

template class FramedConn<burrow::PlainStream>;

}  // namespace devserver::detail
