/*
 * Runs the shared bridge template over PlainStream, moving id and token into the call.
 */
#include "bench/relay/relay_bridge.h"
#include "internal/client/common/plain_stream.h"

namespace relaybench {

asio::awaitable<void> bridgeWs(const Args& a, std::string id, std::string token, Shared& sh) {
  return bridge<burrow::PlainStream>(a, std::move(id), std::move(token), sh);
}

}  // namespace relaybench
