// The scripted server's end of a bridge WebSocket: its reads and writes, apart from the rest of
// the harness so that Beast's stream operations compile in units of their own.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "internal/client/bridge/testing/harness.h"

namespace beast = boost::beast;

namespace burrow::bridge::testing {

// Speaks the server's side in two phases. Before pump(), the test alternates readText() and
// sendText() directly on the socket; afterwards a reader and a writer coroutine own it, since
// Beast allows only one read and one write at a time. The reader records messages, passes them to
// the streams and queues pongs; the writer empties out_ in order. A failed read sets closed_ and
// cancels wake_, which also ends an idle writer.
ServerConn::ServerConn(websocket::stream<PlainStream> ws)
    : ws_(std::move(ws)), wake_(ws_.get_executor(), asio::steady_timer::time_point::max()) {}

asio::awaitable<std::optional<std::string>> ServerConn::readText() {
  beast::flat_buffer b;
  auto [ec, n] = co_await ws_.async_read(b, use_tuple);
  if (ec) {
    closed_ = true;
    // The code stays none unless a close frame arrived, so a dropped connection leaves closeReason
    // empty.
    if (ws_.reason().code != websocket::close_code::none)
      closeReason = CloseInfo{static_cast<int>(ws_.reason().code),
                              std::string(ws_.reason().reason.data(), ws_.reason().reason.size())};
    co_return std::nullopt;
  }
  co_return beast::buffers_to_string(b.data());
}

asio::awaitable<void> ServerConn::sendText(std::string text) {
  ws_.text(true);
  co_await ws_.async_write(asio::buffer(text), use_tuple);
}

void ServerConn::pump() {
  // Both coroutines hold a reference, so the object lives until the two have ended; it must
  // already be owned by a shared_ptr.
  auto self = shared_from_this();
  asio::co_spawn(
      ws_.get_executor(), [self] { return self->readPump(); }, asio::detached);
  asio::co_spawn(
      ws_.get_executor(), [self] { return self->writePump(); }, asio::detached);
}

asio::awaitable<void> ServerConn::writePump() {
  auto self = shared_from_this();
  while (!closed_) {
    if (out_.empty()) {
      wake_.expires_at(asio::steady_timer::time_point::max());
      // This wait has no deadline and ends by a cancel; its error is ignored because the loop
      // checks closed_ and out_ again.
      co_await wake_.async_wait(use_tuple);
      continue;
    }
    // The message leaves the queue before it is written, so pendingOut() does not count the one in
    // progress.
    auto [binary, data] = std::move(out_.front());
    out_.pop_front();
    ws_.binary(binary);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data), use_tuple);
    if (ec) co_return;
  }
}

asio::awaitable<void> ServerConn::readPump() {
  auto self = shared_from_this();
  while (true) {
    beast::flat_buffer b;
    auto [ec, n] = co_await ws_.async_read(b, use_tuple);
    if (ec) {
      closed_ = true;
      if (ws_.reason().code != websocket::close_code::none)
        closeReason =
            CloseInfo{static_cast<int>(ws_.reason().code),
                      std::string(ws_.reason().reason.data(), ws_.reason().reason.size())};
      wake_.cancel();
      for (auto& [id, s] : streams_) s->reset();
      co_return;
    }
    std::string msg = beast::buffers_to_string(b.data());
    if (ws_.got_binary()) {
      // Shorter than the id, so there is no connection to route it to.
      if (msg.size() < 4) continue;
      auto u = reinterpret_cast<const unsigned char*>(msg.data());
      // The id is big-endian: bytes 0, 0, 1, 2 give 258. Reading them as unsigned keeps bytes from
      // 0x80 up from sign-extending.
      std::uint32_t id = (std::uint32_t(u[0]) << 24) | (std::uint32_t(u[1]) << 16) |
                         (std::uint32_t(u[2]) << 8) | u[3];
      // Recorded before the lookup, so frames for unknown ids count too.
      dataOrder.push_back(id);
      if (auto it = streams_.find(id); it != streams_.end()) it->second->deliver(msg.substr(4));
      continue;
    }
    auto m = decodeControl(msg);
    if (!m) continue;
    controls.push_back(*m);
    // A silent server still records the ping in controls; only the answer is left out.
    if (m->Type == "ping" && !silent) {
      serverControl pong;
      pong.Type = "pong";
      pong.TimeSent = m->TimeSent;
      queueText(encodeControl(pong));
    }
    if (m->Conn) {
      if (auto it = streams_.find(*m->Conn); it != streams_.end()) {
        if (m->Type == "end") it->second->end();
        if (m->Type == "reset") it->second->reset();
      }
    }
  }
}

}  // namespace burrow::bridge::testing
