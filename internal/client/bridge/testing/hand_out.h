// Reads a bridge WebSocket's messages as the session's reader does, in place where the transport
// can, and hands each to another thread, which copies it out as a connection's thread does: the
// bytes must arrive there whole and in order, however the reads cut them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "internal/client/bridge/ws.h"

namespace burrow::bridge::testing {

struct HandedOut {
  std::vector<std::string> messages;  // the consumer's, in the order handed out
  std::size_t inPlace = 0;            // the reader's: how many came in place
  boost::system::error_code ec;       // the reader's: the read that failed, if one did
};

// Reads count messages (or until a read fails) on the calling coroutine's thread; the messages go
// to consumer's thread. Read the result once both threads are done.
inline boost::asio::awaitable<void> readAndHandOut(WsConn& ws, std::size_t count,
                                                   boost::asio::io_context& consumer,
                                                   HandedOut& out) {
  for (std::size_t i = 0; i < count; ++i) {
    std::string copied;
    wsframe::InPlace in;
    auto r = co_await ws.readInPlace(copied, in);
    if (r.ec) {
      out.ec = r.ec;
      co_return;
    }
    if (in.block) ++out.inPlace;
    boost::asio::post(consumer, [&out, copied = std::move(copied), in = std::move(in)]() mutable {
      out.messages.push_back(in.block ? std::string(in.bytes) : std::move(copied));
      in = {};
    });
  }
}

}  // namespace burrow::bridge::testing
