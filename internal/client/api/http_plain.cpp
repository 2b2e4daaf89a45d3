/*
 * Compiles the exchange template for the plain TCP stream and offers it as an ordinary function,
 * so callers need not instantiate it.
 */
#include "internal/client/api/http_exchange.h"

namespace burrow::api::detail {

asio::awaitable<Result<HTTPClient::Answer>> exchange(beast::tcp_stream& stream,
                                                     const Context& reqCtx,
                                                     const HTTPClient::Request& req,
                                                     std::size_t maxBody, const Failure& failure) {
  return exchangeOver(stream, reqCtx, req, maxBody, failure);
}

}  // namespace burrow::api::detail
