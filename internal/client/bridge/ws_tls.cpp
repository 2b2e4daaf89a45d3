/*
 * Instantiates the WebSocket template over the TLS stream, handing on the caller's context
 * reference by move, without another count.
 */
#include "internal/client/bridge/ws_beast.h"

namespace burrow::bridge {

std::unique_ptr<DialedWs> newTlsWs(boost::asio::any_io_executor ex,
                                   std::shared_ptr<boost::asio::ssl::context> tls,
                                   const std::string& authorization) {
  return std::make_unique<detail::BeastWs<burrow::TlsStream>>(ex, std::move(tls), authorization);
}

}  // namespace burrow::bridge
