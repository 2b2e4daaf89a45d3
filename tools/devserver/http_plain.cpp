/*
 * Instantiates the template serveHTTP for burrow::PlainStream, with its body taken from
 * http_serve.h.
 */
#include "tools/devserver/http_serve.h"

namespace devserver {

template asio::awaitable<void> Server::Impl::serveHTTP(burrow::PlainStream stream, std::string peer,
                                                       bool loopbackPeer);

}  // namespace devserver
