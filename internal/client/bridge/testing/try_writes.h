// Direct writes as a connection's thread makes them: a small message, one larger than the
// socket's buffers hold while the server does not read, and one that must be refused while the
// larger one's bytes are still owed.
#pragma once

#include <boost/asio/buffer.hpp>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/client/bridge/ws.h"

namespace burrow::bridge::testing {

// Runs the three tryWrite calls on a thread of its own and returns their results in order.
inline std::vector<WsConn::TryWrite> tryWritesFromAnotherThread(WsConn& ws, std::string_view big,
                                                                std::string_view refused) {
  std::vector<WsConn::TryWrite> tries;
  std::thread other([&] {
    auto one = [&](bool binary, std::string_view bytes) {
      WsMessage m{binary, boost::asio::buffer(bytes)};
      tries.push_back(ws.tryWrite(std::span<const WsMessage>(&m, 1)));
    };
    one(true, "first");
    one(true, big);
    one(false, refused);
  });
  other.join();
  return tries;
}

}  // namespace burrow::bridge::testing
