#include "tools/devserver/ws_conn_io.h"

namespace devserver::detail {

template asio::awaitable<std::tuple<beast::error_code, bool>> WsConnImpl<burrow::PlainStream>::read(
    beast::flat_buffer&);
template asio::awaitable<beast::error_code> WsConnImpl<burrow::PlainStream>::write(
    bool, std::string_view);

}  // namespace devserver::detail
