// Server-side TLS over one bridged connection, driven through memory BIOs: every frame that has
// arrived goes into OpenSSL in one go and comes out as one large plaintext read, and each write
// leaves as one data frame.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>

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

  // Decrypts as much of what has arrived as fits into buf, waiting only while nothing has.
  // Frames are taken from the connection only once the records taken before are used up, so
  // that the connection's bound on queued frames stays a bound on memory. A cancelled wait ends
  // with operation_aborted. End of input is eof after the visitor's close_notify,
  // stream_truncated without one, and the closed-pipe error after a reset.
  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> readSome(
      std::span<char> buf);

  // Encrypts data and sends the records as one data frame; never waits.
  boost::system::error_code write(std::span<const char> data);

  // Sends close_notify without waiting for the visitor's, which leaves reading as it was.
  // Nothing happens before the handshake has completed or after a first call.
  boost::system::error_code closeWrite();

 private:
  struct sslFree {
    void operator()(SSL* s) const { SSL_free(s); }
  };
  // Feeds every queued frame into OpenSSL; false when none was queued.
  bool takeInput();
  boost::system::error_code endOfInput() const;
  boost::system::error_code failure(int ret) const;
  // Sends what OpenSSL has produced as one frame.
  boost::system::error_code flush();

  bridgeConn& bc_;
  std::unique_ptr<SSL, sslFree> ssl_;
  BIO* in_ = nullptr;   // owned by ssl_
  BIO* out_ = nullptr;  // owned by ssl_
};

}  // namespace burrow::bridge
