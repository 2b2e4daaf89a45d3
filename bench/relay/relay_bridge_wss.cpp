/*
 * Runs the same bridge template over TlsStream; tls is passed by reference and must outlive the
 * coroutine.
 */
#include "bench/relay/relay_bridge.h"

namespace relaybench {

asio::awaitable<void> bridgeWss(const Args& a, std::string id, std::string token, Shared& sh,
                                asio::ssl::context& tls) {
  return bridge<burrow::TlsStream>(a, std::move(id), std::move(token), sh, tls);
}

}  // namespace relaybench
