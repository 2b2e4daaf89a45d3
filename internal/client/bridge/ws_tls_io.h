// The bridge's TLS after the WebSocket upgrade, on a BIO of our own: one socket read feeds as many
// records as it holds, and one socket write carries every record of a batch (Asio's stream moves
// one record per system call and copies every byte twice on the way). The handshake, and with it
// the certificate checks and the server name, stay with Asio's stream; this takes over the same
// SSL object afterwards, with the received bytes that Asio's BIO pair still holds, unless Asio's
// stream holds bytes that it cannot hand over.
//
// One reader and one writer may use it at once, from different threads: the SSL object and the
// bytes it reads and writes are guarded by a mutex held only around OpenSSL calls, never across a
// socket operation. Socket writes are the caller's to serialise: one write() or trySend() at a
// time.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

namespace burrow::bridge {

class OwnTls {
 public:
  // Takes over ssl (still owned, and finally freed, by Asio's stream) on sock; null when Asio's
  // stream holds bytes of the connection outside its BIO pair (records it has not sent, or input
  // its engine kept back), and the connection then stays with Asio.
  static std::unique_ptr<OwnTls> takeOver(SSL* ssl, boost::asio::ip::tcp::socket& sock);
  ~OwnTls();
  OwnTls(const OwnTls&) = delete;
  OwnTls& operator=(const OwnTls&) = delete;

  // Some plaintext into out: the records already received first, the socket only when none is
  // left. The errors are those of Asio's stream: eof after the server's close_notify,
  // stream_truncated for an end without one, OpenSSL's reason for a bad record. One reader.
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read(
      boost::asio::mutable_buffer out);
  // Whether reading made records that no write has sent yet (an alert, a key update's answer).
  bool hasOutput();
  // Encrypts data and sends it, behind every record still waiting, in one socket write; empty
  // data sends only what waits.
  boost::asio::awaitable<boost::system::error_code> write(boost::asio::const_buffer data);
  // The same from the calling thread, whichever it is, without waiting: true when the socket
  // took every byte. Otherwise the rest is owed (or ec says why not), and a write() must follow,
  // which sends it first.
  bool trySend(boost::asio::const_buffer data, boost::system::error_code& ec);
  // Makes close_notify, which the next write sends.
  void closeNotify();
  bool closeNotifyReceived();

  // How many connections were taken over in this process (for tests that need the path).
  static std::uint64_t takeOvers();
  // Makes the next n take-overs refuse, as when Asio's stream keeps bytes back (for tests of a
  // connection that stays on Asio's stream and moves over later).
  static void refuseNextTakeOvers(unsigned n);

 private:
  OwnTls(SSL* ssl, boost::asio::ip::tcp::socket& sock);
  struct Bio;
  boost::system::error_code sslError(int ret);
  // Encrypts data into out_ and moves every waiting record behind what sending_ still owes.
  boost::system::error_code seal(boost::asio::const_buffer data);

  SSL* ssl_;
  boost::asio::ip::tcp::socket& sock_;
  std::mutex mu_;  // the SSL object, in_'s bounds and out_
  // Received bytes: [inBegin_, inEnd_) wait for the SSL; the reader fills the rest.
  std::unique_ptr<char[]> in_;
  std::size_t inBegin_ = 0;
  std::size_t inEnd_ = 0;
  std::vector<char> out_;  // records made and not yet taken by a write
  // The records of the write under way, from sendAt_ on (the writer's; kept between a trySend
  // that the socket did not take whole and the write that follows it).
  std::vector<char> sending_;
  std::size_t sendAt_ = 0;
  boost::system::error_code readFailed_;  // the reader's: a failure stays
  // The writer's: a trySend that failed leaves its failure to the write that follows, which may
  // have nothing of its own to encrypt and would otherwise report success for a lost batch.
  boost::system::error_code writeFailed_;
};

}  // namespace burrow::bridge
