/*
 * Instantiates the WebSocket template over the unencrypted stream, so its TLS context argument is
 * null.
 */
#include "internal/client/bridge/ws_beast.h"

namespace burrow::bridge {

std::unique_ptr<DialedWs> newPlainWs(boost::asio::any_io_executor ex,
                                     const std::string& authorization) {
  return std::make_unique<detail::BeastWs<PlainStream>>(ex, nullptr, authorization);
}

}  // namespace burrow::bridge
