// Server-side TLS over one bridged connection. OpenSSL reads the visitor's records straight out
// of the connection's queued frames and writes its own records straight into a pooled frame,
// through a BIO of our own: no buffer pair sits between the two. Its record buffers are given
// back whenever the connection has nothing in flight, so an idle visitor costs little more than
// the SSL object.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>

#include "internal/client/bridge/frames.h"

namespace burrow::bridge {

class bridgeConn;

class tlsStream {
 public:
  // The connection outlives the stream. Without an SSL object (out of memory) every operation
  // fails.
  tlsStream(bridgeConn& bc, SSL_CTX* ctx);
  tlsStream(const tlsStream&) = delete;
  tlsStream& operator=(const tlsStream&) = delete;

  SSL* native_handle() const { return ssl_.get(); }

  // Runs the server handshake until it completes or fails; the connection's teardown fails it.
  boost::asio::awaitable<boost::system::error_code> handshake();

  // Returns once there may be plaintext to read: records have arrived, or the input has ended
  // (the read then reports how). A cancelled wait returns operation_aborted.
  boost::asio::awaitable<boost::system::error_code> waitReadable();
  // Decrypts what has arrived into buf without waiting: the count, or would_block when no whole
  // record is there yet. End of input is eof after the visitor's close_notify, stream_truncated
  // without one, and the closed-pipe error after a reset.
  std::pair<boost::system::error_code, std::size_t> readSome(std::span<char> buf);

  // Encrypts as much of data as fits into one data frame as whole records (two full-sized ones
  // once the handshake has chosen the cipher) and sends that frame; never waits. Returns the count
  // taken, at least one record's worth unless it fails.
  std::pair<boost::system::error_code, std::size_t> writeSome(std::span<const char> data);
  // Encrypts all of data, in as few frames as it fits; never waits.
  boost::system::error_code write(std::span<const char> data);
  // The plaintext that one frame carries when it is written in one go: what a read from the
  // target should ask for.
  std::size_t framePlaintext() const;

  // Sends close_notify without waiting for the visitor's, which leaves reading as it was.
  // Nothing happens before the handshake has completed or after a first call.
  boost::system::error_code closeWrite();

  // Gives OpenSSL's record buffers back while no record is half read; they come back with the
  // next record.
  void releaseBuffers();

 private:
  struct sslFree {
    void operator()(SSL* s) const { SSL_free(s); }
  };
  friend struct tlsBio;
  boost::system::error_code failure(int ret) const;
  // Sends what OpenSSL has written since the last flush as one frame.
  boost::system::error_code flush();

  bridgeConn& bc_;
  std::unique_ptr<SSL, sslFree> ssl_;
  // What one record adds to its plaintext with the cipher in use; zero until the handshake has
  // completed, and while records may be shorter than full size, to keep to one record per frame.
  std::size_t expansion_ = 0;
  frameBuf out_;  // records written and not yet sent, after the 4-byte id
};

}  // namespace burrow::bridge
