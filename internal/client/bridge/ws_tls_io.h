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
//
// While the writer writes in bulk, a thread of this connection's own sends: write() seals a batch
// and returns while earlier records are still on their way, so that sealing the next batch
// overlaps sending this one; at most kSendAheadBytes of records wait for that thread.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/client/bridge/ws_frame.h"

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
  //
  // While the server sends in bulk (a socket read fills half the buffer or more), two threads
  // of this connection's own take over: one receives ahead, the other decrypts what it received,
  // so that the reader's thread only takes the plaintext and parses it. The socket and the
  // SSL's reading are theirs until the socket has been quiet for a moment and every byte
  // received has been decrypted, and then the reader's own again.
  //
  // With piece, plaintext decrypted ahead comes as a piece of a block where it was decrypted
  // (out is left alone; the count is the piece's), and when nothing is decrypted ahead an empty
  // out returns 0 at once, so that the caller can find room.
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read(
      boost::asio::mutable_buffer out, wsframe::Piece* piece = nullptr);
  // Where plaintext decrypted ahead goes: blocks of blockBytes from take, each written from
  // headroom on (room for a partial message in front). Before the first read; without it the
  // blocks are this object's own.
  void plainBlocks(std::function<std::shared_ptr<char[]>()> take, std::size_t blockBytes,
                   std::size_t headroom);
  // Whether a thread decrypts ahead now (a hint: it may change at once).
  bool decryptingAhead() const { return decryptingHint_.load(std::memory_order_acquire); }
  // Stops receiving and decrypting ahead and waits for those threads (at most one quiet period
  // and one piece): before the socket is closed, or read by anything but read(). A read after it
  // reports operation_aborted once the bytes received are used up.
  void stopReading();
  // Whether reading made records that no write has sent yet (an alert, a key update's answer).
  bool hasOutput();
  // Encrypts data behind every record made so far, without sending: the next write() or
  // trySend() sends them. Any thread; whoever calls it keeps each message's records together
  // (one sealer at a time). A failure is also kept for the write that follows.
  boost::system::error_code seal(boost::asio::const_buffer data);
  // Bytes of records made and not yet taken by a write.
  std::size_t sealedBytes() const { return sealed_.load(std::memory_order_acquire); }
  // Encrypts data and sends it, behind every record still waiting, in one socket write; empty
  // data sends only what waits. While sending ahead it only hands the records to the sending
  // thread, and waits only while more than kSendAheadBytes of them are not yet on the socket; a
  // failure of that thread is reported by the write that follows it.
  boost::asio::awaitable<boost::system::error_code> write(boost::asio::const_buffer data);
  // Waits until every record made so far is on the socket (or sending has failed).
  boost::asio::awaitable<boost::system::error_code> flush();
  // The same from the calling thread, whichever it is, without waiting: true when the socket
  // took every byte (or, while sending ahead, the sending thread took them and little waits).
  // Otherwise the rest is owed (or ec says why not), and a write() must follow, which sends it
  // first.
  bool trySend(boost::asio::const_buffer data, boost::system::error_code& ec);
  // Stops the sending thread, and waits for it (at most one of its short waits for room): before
  // the socket is shut or closed. Records it had not sent are lost, which the writes that follow
  // report (operation_aborted).
  void stopSending();
  // Bytes of records made and not yet on the socket.
  std::size_t unsentBytes() const { return unsent(); }
  // Since when the sending thread has been sending the bytes it holds; max() while it holds none.
  std::chrono::steady_clock::time_point sendingSince() const;
  // Called on the sending thread when a send fails, so that the owner notices without a write.
  void onSendFailure(std::function<void()> fn);
  // Makes close_notify, which the next write sends.
  void closeNotify();
  bool closeNotifyReceived();

  // How many connections were taken over in this process (for tests that need the path).
  static std::uint64_t takeOvers();
  // Makes the next n take-overs refuse, as when Asio's stream keeps bytes back (for tests of a
  // connection that stays on Asio's stream and moves over later).
  static void refuseNextTakeOvers(unsigned n);
  // How many times a connection began receiving ahead, and the size of a socket read that makes
  // it begin (for tests that need the path; 0 restores the default).
  static std::uint64_t readAheads();
  static void setReadAheadFrom(std::size_t bytes);
  // The same for sending ahead: how often it began, and the size of a write that begins it.
  static std::uint64_t sendAheads();
  static void setSendAheadFrom(std::size_t bytes);
  // How long the sending thread waits for records before it lets go (for tests that need it to
  // stay whatever the machine's timing; zero restores the default).
  static void setSendQuiet(std::chrono::milliseconds quiet);
  // Whether the sending thread sends at the moment (for tests).
  bool sendingAhead();
  // At most this many bytes of records wait for the sending thread before write() waits.
  static constexpr std::size_t kSendAheadBytes = 1024 * 1024;
  // Plaintext bytes decrypted ahead, by the thread that decrypts, in this process (for tests).
  static std::uint64_t decryptedAhead();

 private:
  OwnTls(SSL* ssl, boost::asio::ip::tcp::socket& sock);
  struct Bio;
  boost::system::error_code sslError(int ret);
  // The error for the socket's end or failure: an end without close_notify is a truncation.
  boost::system::error_code endOfInput(boost::system::error_code ec);
  // The writer's: moves every waiting record behind what sending_ still owes.
  void takeSealed();
  boost::system::error_code keptFailure();

  SSL* ssl_;
  boost::asio::ip::tcp::socket& sock_;
  std::mutex mu_;  // the SSL object, in_'s bounds and out_
  // Received bytes: [inBegin_, inEnd_) wait for the SSL; the reader fills the rest.
  std::unique_ptr<char[]> in_;
  std::size_t inBegin_ = 0;
  std::size_t inEnd_ = 0;
  std::vector<char> out_;               // records made and not yet taken by a write
  std::atomic<std::size_t> sealed_{0};  // out_'s size, for a look without the lock
  // The records of the write under way, from sendAt_ on (the writer's; kept between a trySend
  // that the socket did not take whole and the write that follows it).
  std::vector<char> sending_;
  std::size_t sendAt_ = 0;
  boost::system::error_code readFailed_;  // the reader's: a failure stays

  // Receiving ahead. Blocks of received bytes go from the thread to the BIO, in order, behind
  // whatever in_ holds; the socket is read by the thread while ahead_ is set, else by read().
  struct Block {
    std::unique_ptr<char[]> bytes;
    std::size_t begin = 0, end = 0;
  };
  Block taken_;       // under mu_: the block received ahead that the SSL reads from now
  void startAhead();  // the reader's, while it does not read the socket itself
  void receiveAhead();
  void decryptAhead();
  // SSL_read into to until room is full or the SSL wants more. Returns the bytes made; ec is the
  // SSL's failure, if any.
  std::size_t decryptInto(char* to, std::size_t room, boost::system::error_code& ec);
  // The reader's, under aheadMu_: plaintext decrypted ahead into out, as much as fits, or as the
  // pieces that follow one another in one block.
  std::size_t takePlain(char* out, std::size_t room);
  std::size_t takePiece(wsframe::Piece& piece);
  void setDecrypting(bool on);
  std::mutex aheadMu_;  // everything below but the threads; taken inside mu_, never around it
  std::condition_variable aheadWake_;  // the receiving thread: read ahead, room, or stop
  std::vector<Block> filled_;          // in the order received, from filledAt_ on
  std::size_t filledAt_ = 0;
  std::vector<std::unique_ptr<char[]>> spare_;
  std::size_t blocks_ = 0;      // made and not freed
  std::uint64_t received_ = 0;  // blocks filled so far, so that the decrypting thread sees news
  bool ahead_ = false;
  bool stopAhead_ = false;
  boost::system::error_code aheadEnded_;  // the socket's end or failure, as the thread met it
  // Decrypting ahead: while set, only that thread calls SSL_read; plaintext goes to plain_, in
  // order, for the reader. Cleared once the socket is the reader's again and every byte received
  // has gone through the SSL.
  bool decrypting_ = false;
  std::atomic<bool> decryptingHint_ = false;  // decrypting_, for a look without the lock
  std::condition_variable decryptWake_;  // the decrypting thread: received bytes, room, or stop
  std::vector<wsframe::Piece> plain_;    // in order, from plainAt_ on
  std::size_t plainAt_ = 0;
  std::size_t plainQueued_ = 0;  // bytes in plain_
  // Where the decrypting thread writes plaintext (set before it starts): blocks of blockBytes_,
  // from headroom_ on.
  std::function<std::shared_ptr<char[]>()> takeBlock_;
  std::size_t blockBytes_, headroom_;
  // What ended the SSL's input as the decrypting thread met it (behind everything in plain_):
  // a bad record, close_notify, or the socket's end.
  boost::system::error_code plainEnded_;
  bool readerWaits_ = false;  // the reader waits on aheadReady_: wake it
  // Wakes the reader when plaintext or the end arrives, or when the socket is its own again.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> aheadReady_;
  std::thread aheadThread_;
  std::thread decryptThread_;
  // A seal or a trySend that failed leaves its failure to the write that follows, which may
  // have nothing of its own to encrypt and would otherwise report success for a lost batch.
  // Under mu_.
  boost::system::error_code writeFailed_;

  // Sending ahead. While sendAhead_ is set the socket's sending is the thread's: it takes out_
  // whole (swapping buffers, so nothing is copied or allocated per batch) and sends it; the
  // writer only seals. The thread lets go (under mu_, with nothing left to send) after a quiet
  // moment, and the writer sends itself again.
  void startSending();  // the writer's, with nothing of its own left to send
  void sendAhead();
  // The records waiting for the socket: sealed and not taken, and taken by the thread and not
  // yet sent.
  std::size_t unsent() const {
    return sealed_.load(std::memory_order_acquire) + held_.load(std::memory_order_acquire);
  }
  // Wakes the thread if it waits for records; outside mu_.
  void wakeSender();
  // Waits until at most `most` bytes are unsent, or sending has failed or stopped.
  boost::asio::awaitable<void> awaitUnsent(std::size_t most);
  std::condition_variable sendWake_;      // with mu_: records to send, or stop
  bool sendAhead_ = false;                // under mu_
  bool stopSend_ = false;                 // under mu_
  bool senderWaits_ = false;              // under mu_: the thread waits on sendWake_
  boost::system::error_code sendFailed_;  // under mu_: the thread's send failed; nothing follows
  std::vector<char> heldBytes_;           // the thread's: records taken from out_
  std::atomic<std::size_t> held_{0};      // of them, not yet on the socket
  std::atomic<std::chrono::steady_clock::rep> sendingSince_{0};  // 0: holds nothing
  std::atomic<bool> stopping_{false};                            // the thread's waits for room end
  // A writer waits on sendRoom_ until at most this many bytes are unsent (npos: none waits).
  std::atomic<std::size_t> roomAt_{static_cast<std::size_t>(-1)};
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> sendRoom_;
  std::function<void()> onSendFailure_;  // set before sending begins
  std::thread sendThread_;
};

}  // namespace burrow::bridge
