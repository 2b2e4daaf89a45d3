// The bridge's WebSocket, over TLS (wss) or plain TCP (ws), behind one small interface so that the
// session does not care which.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/client/bridge/ws_frame.h"
#include "internal/client/common/context.h"
#include "internal/client/common/error.h"
#include "internal/client/common/lookup.h"

namespace burrow::bridge {

// One message to write: its kind and its bytes.
struct WsMessage {
  bool binary = false;
  boost::asio::const_buffer data;
  // data is already the whole frame, header and masked payload (only for a transport whose
  // takesFramed() says so).
  bool framed = false;
};

class WsConn {
 public:
  virtual ~WsConn() = default;

  struct ReadResult {
    boost::system::error_code ec;
    bool binary = false;
  };
  // Reads one whole message into out (replacing its contents).
  virtual boost::asio::awaitable<ReadResult> read(std::string& out) = 0;
  // As read, but a transport that can leaves the message where it received it: `in` then holds
  // its block (which keeps the bytes alive) and its bytes, and out is left empty.
  virtual boost::asio::awaitable<ReadResult> readInPlace(std::string& out, wsframe::InPlace& in) {
    (void)in;
    co_return co_await read(out);
  }
  virtual boost::asio::awaitable<boost::system::error_code> write(
      bool binary, boost::asio::const_buffer data) = 0;
  // Writes the messages in order, each as one WebSocket message; a transport that can sends
  // them in one write. The first error ends it. An empty list still sends what is owed.
  virtual boost::asio::awaitable<boost::system::error_code> writeMany(
      std::span<const WsMessage> messages) {
    for (const auto& m : messages) {
      auto ec = co_await write(m.binary, m.data);
      if (ec) co_return ec;
    }
    co_return boost::system::error_code{};
  }
  // What tryWrite did with the messages.
  enum class TryWrite {
    refused,  // nothing taken: another write is under way, or the transport cannot
    sent,     // every byte is on the socket
    owed,     // taken, but the socket did not take every byte: the next write sends the rest
              // first, and one must follow
  };
  // Whether a whole message is already buffered, so that read() needs nothing more from the
  // socket. False when in doubt.
  virtual bool messageBuffered() const { return false; }
  // Whether tryWrite can take anything: callers that know it cannot keep to write/writeMany.
  virtual bool writesFromAnyThread() const { return false; }
  // Whether writes take data messages that their producers framed and masked themselves
  // (wsframe::frameInPlace, WsMessage::framed), which then go out as they lie.
  virtual bool takesFramed() const { return false; }
  // Whether seal() can make messages ready from any thread, ahead of the write that sends them.
  // Once true it stays true.
  virtual bool sealsAhead() const { return false; }
  // Makes the messages ready to send behind everything made ready before (over TLS: sealed into
  // records); the next write (writeMany or tryWrite, with no messages of its own if need be)
  // sends them ahead of its own. One caller at a time, from any thread, only while sealsAhead().
  // A failure is reported by the write that follows.
  virtual void seal(std::span<const WsMessage> messages) { (void)messages; }
  // Bytes made ready by seal() (and by writes under way) that no write has taken yet.
  virtual std::size_t sealedBytes() const { return 0; }
  // Writes the messages from the calling thread, whichever it is, without waiting, and only
  // while no other write is under way.
  virtual TryWrite tryWrite(std::span<const WsMessage> messages) {
    (void)messages;
    return TryWrite::refused;
  }
  // Since when a write that its caller no longer waits for has been under way (a transport that
  // sends on a thread of its own); max() while there is none. The caller's write time-out counts
  // from here too.
  virtual std::chrono::steady_clock::time_point sendingSince() const {
    return std::chrono::steady_clock::time_point::max();
  }
  // fn runs, on any thread, when such a write fails, so that the failure is reported without
  // waiting for another write.
  virtual void onSendFailure(std::function<void()> fn) { (void)fn; }
  // Sends a close frame and waits for the server's answer (bounded by the caller).
  virtual boost::asio::awaitable<void> close(std::uint16_t code, std::string_view reason) = 0;
  virtual void setReadLimit(std::size_t bytes) = 0;
  // Frees receive buffers that nothing holds (for when the bridge has been quiet for a while).
  virtual void trimBuffers() {}
  // Closes the socket at once: every pending operation fails.
  virtual void abort() = 0;
};

// What the kernel may hold of a dialed bridge for its reader (as set with SO_RCVBUF; the kernel
// doubles the figure for its own bookkeeping). Left to itself it grows the buffer to many
// megabytes on loopback, and every frame then waits behind all of it, whatever turn the server
// gave it; a bounded buffer leaves the wait in the server's queues, where quiet streams can pass
// it.
inline constexpr int bridgeReceiveBuffer = 1024 * 1024;

struct DialOptions {
  std::string url;            // ws:// or wss://
  std::string authorization;  // the Authorization header's value
  std::chrono::steady_clock::duration timeout;
  LookupFunc lookup;  // the system's when empty
};

// Dials and completes the WebSocket handshake, offering only the "portalwire" subprotocol and
// no compression; wss verifies the server against the system's trusted roots (SSL_CERT_FILE).
boost::asio::awaitable<Result<std::unique_ptr<WsConn>>> dialWebSocket(const Context& ctx,
                                                                      const DialOptions& opts);

}  // namespace burrow::bridge
