#include "internal/client/bridge/ws_tls_io.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace burrow::bridge {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// One socket read takes up to this much (sixteen full records).
constexpr std::size_t kInBytes = 256 * 1024;
// One write seals this much under one hold of the lock (four full records).
constexpr std::size_t kSealBytes = 64 * 1024;
// Receiving ahead: at most this many socket reads wait for the SSL, and after this long without
// bytes the socket goes back to the reader (whose own wait costs no hand-over between threads).
constexpr std::size_t kAheadBlocks = 4;
constexpr int kAheadQuietMs = 2;
constexpr std::size_t kAheadFromDefault = kInBytes / 2;
// Sending ahead: a write of this much begins it; after this long without records the thread lets
// go, and while the socket has no room it looks for a stop this often.
constexpr std::size_t kSendAheadFromDefault = 128 * 1024;
constexpr auto kSendQuietDefault = std::chrono::milliseconds(2);
constexpr int kSendPollMs = 2;
constexpr std::size_t kNoOne = static_cast<std::size_t>(-1);
// Decrypting ahead: plaintext goes to the reader in pieces of up to this size (the SSL is held
// for one piece at a time, so that a sealer on another thread waits for little), at most
// kPlainAhead bytes of them waiting for it; a block with less room than kPlainLeast left is
// done with.
constexpr std::size_t kPlainBytes = 64 * 1024;
constexpr std::size_t kPlainAhead = 512 * 1024;
constexpr std::size_t kPlainLeast = 4096;

std::atomic<std::uint64_t> takeOverCount{0};
std::atomic<unsigned> takeOversToRefuse{0};
std::atomic<std::uint64_t> readAheadCount{0};
std::atomic<std::size_t> readAheadFrom{kAheadFromDefault};
std::atomic<std::uint64_t> sendAheadCount{0};
std::atomic<std::size_t> sendAheadFrom{kSendAheadFromDefault};
std::atomic<std::chrono::milliseconds::rep> sendQuietMs{kSendQuietDefault.count()};
std::atomic<std::uint64_t> decryptedAheadCount{0};

// Whether every byte read from the socket so far has reached the SSL object or its BIO pair
// (given: bytes): Asio's engine keeps what did not fit into the pair in a buffer of its own,
// which nothing else shows. The kernel's count of bytes received, less those still queued, is
// what the process has read. Data arriving between the two calls only makes them differ.
bool socketBytesAllWithSsl(int fd, std::uint64_t bytes) {
  // The kernel's record goes on beyond the C library's: pacing rates, bytes acknowledged, bytes
  // received.
  struct TcpInfo {
    tcp_info base;
    std::uint64_t pacingRate, maxPacingRate, bytesAcked, bytesReceived;
  };
  static_assert(sizeof(tcp_info) == 104 && offsetof(TcpInfo, bytesReceived) == 128);
  int queued = 0;
  if (ioctl(fd, SIOCINQ, &queued) != 0 || queued < 0) return false;
  TcpInfo info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || len < sizeof info) return false;
  return info.bytesReceived - static_cast<std::uint64_t>(queued) == bytes;
}

}  // namespace

// The BIO under the SSL: reads take the bytes the reader received, writes append records to
// out_. Called only inside OpenSSL calls, that is under mu_.
struct OwnTls::Bio {
  static OwnTls* owner(BIO* b) { return static_cast<OwnTls*>(BIO_get_data(b)); }

  static int write(BIO* b, const char* data, std::size_t n, std::size_t* written) {
    BIO_clear_retry_flags(b);
    OwnTls* t = owner(b);
    if (t == nullptr) return 0;
    t->out_.insert(t->out_.end(), data, data + n);
    t->sealed_.store(t->out_.size(), std::memory_order_release);
    *written = n;
    return 1;
  }

  static int read(BIO* b, char* data, std::size_t n, std::size_t* got) {
    BIO_clear_retry_flags(b);
    OwnTls* t = owner(b);
    if (t == nullptr) return 0;
    const std::size_t have = t->inEnd_ - t->inBegin_;
    if (have > 0) {
      n = std::min(n, have);
      std::memcpy(data, t->in_.get() + t->inBegin_, n);
      t->inBegin_ += n;
      *got = n;
      return 1;
    }
    // Then what was received ahead, which came after: one block at a time is the SSL's, so
    // that the lock is taken once per block rather than per record.
    Block& block = t->taken_;
    if (block.begin == block.end) {
      std::lock_guard lock(t->aheadMu_);
      if (t->filledAt_ == t->filled_.size()) {
        BIO_set_retry_read(b);
        return 0;
      }
      block = std::move(t->filled_[t->filledAt_]);
      if (++t->filledAt_ == t->filled_.size()) {
        t->filled_.clear();
        t->filledAt_ = 0;
      }
    }
    n = std::min(n, block.end - block.begin);
    std::memcpy(data, block.bytes.get() + block.begin, n);
    block.begin += n;
    *got = n;
    if (block.begin == block.end) {
      std::lock_guard lock(t->aheadMu_);
      if (t->ahead_) {
        t->spare_.push_back(std::move(block.bytes));
        t->aheadWake_.notify_one();
      } else {
        --t->blocks_;
        block.bytes.reset();
      }
      block.begin = block.end = 0;
    }
    return 1;
  }

  static long ctrl(BIO* b, int cmd, long, void*) {
    OwnTls* t = owner(b);
    switch (cmd) {
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_PENDING:
        return t == nullptr ? 0 : static_cast<long>(t->inEnd_ - t->inBegin_);
      case BIO_CTRL_WPENDING:
        return t == nullptr ? 0 : static_cast<long>(t->out_.size());
      default:
        return 0;
    }
  }

  static int create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }

  static const BIO_METHOD* method() {
    struct Free {
      void operator()(BIO_METHOD* m) const { BIO_meth_free(m); }
    };
    static const std::unique_ptr<BIO_METHOD, Free> m = [] {
      std::unique_ptr<BIO_METHOD, Free> p(
          BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "burrow bridge"));
      if (p) {
        BIO_meth_set_write_ex(p.get(), &Bio::write);
        BIO_meth_set_read_ex(p.get(), &Bio::read);
        BIO_meth_set_ctrl(p.get(), &Bio::ctrl);
        BIO_meth_set_create(p.get(), &Bio::create);
      }
      return p;
    }();
    return m.get();
  }
};

std::unique_ptr<OwnTls> OwnTls::takeOver(SSL* ssl, asio::ip::tcp::socket& sock) {
  if (ssl == nullptr) return nullptr;
  for (unsigned n = takeOversToRefuse.load(); n > 0;) {
    if (takeOversToRefuse.compare_exchange_weak(n, n - 1)) return nullptr;
  }
  BIO* rbio = SSL_get_rbio(ssl);
  BIO* wbio = SSL_get_wbio(ssl);
  // Records still to be sent stay with Asio; so do more received bytes than one read holds.
  if (rbio == nullptr || wbio == nullptr || BIO_ctrl_wpending(wbio) != 0) return nullptr;
  const std::size_t waiting = BIO_ctrl_pending(rbio);
  if (waiting > kInBytes) return nullptr;
  // Bytes arriving between the two looks make them differ: look again.
  bool all = false;
  for (int i = 0; i < 3 && !all; ++i)
    all = socketBytesAllWithSsl(sock.native_handle(), BIO_number_read(rbio) + waiting);
  if (!all) return nullptr;
  const BIO_METHOD* method = Bio::method();
  if (method == nullptr) return nullptr;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return nullptr;
  std::unique_ptr<OwnTls> t(new OwnTls(ssl, sock));
  // What Asio's BIO pair holds moves over as received bytes (a pair gives what it holds, in at
  // most two pieces around its ring's end); what the SSL holds itself (part of a record,
  // decrypted bytes not yet read) stays in the SSL.
  while (t->inEnd_ < waiting) {
    const int n = BIO_read(rbio, t->in_.get() + t->inEnd_, static_cast<int>(waiting - t->inEnd_));
    if (n <= 0) break;
    t->inEnd_ += static_cast<std::size_t>(n);
  }
  BIO_set_data(bio, t.get());
  // The SSL owns the BIO from here (one reference for both directions) and frees Asio's half of
  // its pair; Asio's stream frees the SSL, and with it this BIO, after this object has gone.
  SSL_set_bio(ssl, bio, bio);
  // Buffers stay between records, and a write takes all it is given.
  SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE);
  ++takeOverCount;
  return t;
}

OwnTls::OwnTls(SSL* ssl, asio::ip::tcp::socket& sock)
    : ssl_(ssl),
      sock_(sock),
      in_(std::make_unique_for_overwrite<char[]>(kInBytes)),
      takeBlock_(
          [] { return std::shared_ptr<char[]>(std::make_unique_for_overwrite<char[]>(kInBytes)); }),
      blockBytes_(kInBytes),
      headroom_(0),
      aheadReady_(sock.get_executor(), 1),
      sendRoom_(sock.get_executor(), 1) {
  filled_.reserve(kAheadBlocks);
  spare_.reserve(kAheadBlocks);
}

void OwnTls::plainBlocks(std::function<std::shared_ptr<char[]>()> take, std::size_t blockBytes,
                         std::size_t headroom) {
  if (!take || blockBytes < headroom + kPlainLeast) return;
  takeBlock_ = std::move(take);
  blockBytes_ = blockBytes;
  headroom_ = headroom;
}

void OwnTls::setDecrypting(bool on) {
  decrypting_ = on;
  decryptingHint_.store(on, std::memory_order_release);
}

OwnTls::~OwnTls() {
  stopSending();
  stopReading();
  std::lock_guard lock(mu_);
  if (BIO* b = SSL_get_rbio(ssl_)) BIO_set_data(b, nullptr);
}

std::uint64_t OwnTls::takeOvers() { return takeOverCount.load(); }
void OwnTls::refuseNextTakeOvers(unsigned n) { takeOversToRefuse.store(n); }
std::uint64_t OwnTls::readAheads() { return readAheadCount.load(); }
void OwnTls::setReadAheadFrom(std::size_t bytes) {
  readAheadFrom.store(bytes == 0 ? kAheadFromDefault : bytes);
}
std::uint64_t OwnTls::sendAheads() { return sendAheadCount.load(); }
void OwnTls::setSendAheadFrom(std::size_t bytes) {
  sendAheadFrom.store(bytes == 0 ? kSendAheadFromDefault : bytes);
}
void OwnTls::setSendQuiet(std::chrono::milliseconds quiet) {
  sendQuietMs.store(quiet.count() == 0 ? kSendQuietDefault.count() : quiet.count());
}
bool OwnTls::sendingAhead() {
  std::lock_guard lock(mu_);
  return sendAhead_;
}
std::uint64_t OwnTls::decryptedAhead() { return decryptedAheadCount.load(); }

void OwnTls::startAhead() {
  {
    std::lock_guard lock(aheadMu_);
    if (ahead_ || stopAhead_ || aheadEnded_) return;
    ahead_ = true;
    setDecrypting(true);
  }
  ++readAheadCount;
  try {
    if (!decryptThread_.joinable()) decryptThread_ = std::thread([this] { decryptAhead(); });
  } catch (const std::system_error&) {
    // No thread: the reader goes on alone.
    std::lock_guard lock(aheadMu_);
    ahead_ = false;
    setDecrypting(false);
    return;
  }
  try {
    if (!aheadThread_.joinable()) aheadThread_ = std::thread([this] { receiveAhead(); });
  } catch (const std::system_error&) {
    // Nothing receives ahead: the decrypting thread takes what the reader received and gives the
    // SSL back.
    std::lock_guard lock(aheadMu_);
    ahead_ = false;
  }
  aheadWake_.notify_one();
  decryptWake_.notify_one();
}

void OwnTls::receiveAhead() {
  const int fd = sock_.native_handle();
  std::unique_lock lock(aheadMu_);
  while (true) {
    aheadWake_.wait(lock, [this] {
      return stopAhead_ || (ahead_ && !aheadEnded_ && (!spare_.empty() || blocks_ < kAheadBlocks));
    });
    if (stopAhead_) return;
    std::unique_ptr<char[]> block;
    if (!spare_.empty()) {
      block = std::move(spare_.back());
      spare_.pop_back();
    } else {
      block = std::make_unique_for_overwrite<char[]>(kInBytes);
      ++blocks_;
    }
    lock.unlock();
    // A stop is seen within one quiet period.
    pollfd fds{fd, POLLIN, 0};
    const int ready = ::poll(&fds, 1, kAheadQuietMs);
    ssize_t n = -1;
    int err = 0;
    if (ready < 0) {
      err = errno;
    } else if (ready > 0) {
      n = ::recv(fd, block.get(), kInBytes, MSG_DONTWAIT);
      if (n < 0) err = errno;
    }
    bool wake = true;
    lock.lock();
    if (n > 0) {
      filled_.push_back({std::move(block), 0, static_cast<std::size_t>(n)});
      ++received_;
    } else {
      spare_.push_back(std::move(block));
      if (stopAhead_) return;
      if (n == 0) {
        aheadEnded_ = asio::error::eof;
      } else if (err != 0 && err != EINTR && err != EAGAIN && err != EWOULDBLOCK) {
        aheadEnded_ = error_code(err, boost::system::system_category());
      } else if (ready == 0) {
        // Quiet: the socket is the reader's again, and the blocks go.
        ahead_ = false;
        blocks_ -= spare_.size();
        spare_.clear();
      } else {
        wake = false;
      }
    }
    if (wake) {
      lock.unlock();
      decryptWake_.notify_one();
      // The end or the socket back: the decrypting thread tells the reader once it has taken
      // what came before; this only covers a reader without one.
      if (n <= 0) (void)aheadReady_.try_send(error_code());
      lock.lock();
    }
  }
}

void OwnTls::decryptAhead() {
  // The block being filled: pieces of it go to the reader as they are made, and the decoder may
  // take it as its buffer meanwhile, reading only what was handed over.
  std::shared_ptr<char[]> block;
  std::size_t at = 0;
  bool used = false;  // a piece of it has gone out
  std::unique_lock lock(aheadMu_);
  // Whether the SSL may hold records not yet decrypted: at the start (the reader's own receive
  // buffer may hold some) and after a turn that filled its room.
  bool more = true;
  std::uint64_t seen = 0;
  while (true) {
    // A turn on news: bytes received, more to decrypt, the socket's end, or the socket back with
    // the reader (then a turn finds out whether everything received went through the SSL).
    decryptWake_.wait(lock, [&] {
      return stopAhead_ || (decrypting_ && !plainEnded_ && plainQueued_ < kPlainAhead &&
                            (more || received_ != seen || aheadEnded_ || !ahead_));
    });
    if (stopAhead_) {
      setDecrypting(false);
      return;
    }
    seen = received_;
    // As they were before the turn: if the SSL then wants more, everything received up to
    // here has gone through it.
    const error_code ended = aheadEnded_;
    const bool quiet = !ahead_;
    lock.unlock();
    if (!block || blockBytes_ - at < kPlainLeast) {
      block = takeBlock_();
      at = headroom_;
      used = false;
    }
    const std::size_t room = std::min(kPlainBytes, blockBytes_ - at);
    error_code failed;
    const std::size_t n = decryptInto(block.get() + at, room, failed);
    const bool drained = !failed && n < room;
    more = !drained;
    decryptedAheadCount.fetch_add(n, std::memory_order_relaxed);
    error_code end;
    if (drained && ended) end = endOfInput(ended);
    lock.lock();
    if (n > 0) {
      plain_.push_back({block, at, at + n, !used});
      plainQueued_ += n;
      at += n;
      used = true;
    }
    if (failed) {
      plainEnded_ = failed;
    } else if (end) {
      plainEnded_ = end;
    } else if (drained && quiet && filledAt_ == filled_.size()) {
      // The SSL is the reader's again; so is the block, which the decoder may write into now.
      setDecrypting(false);
      more = true;
      block.reset();
    }
    if (readerWaits_ && (n > 0 || plainEnded_ || !decrypting_)) {
      readerWaits_ = false;
      lock.unlock();
      (void)aheadReady_.try_send(error_code());
      lock.lock();
    }
  }
}

std::size_t OwnTls::takePlain(char* out, std::size_t room) {
  std::size_t got = 0;
  while (got < room && plainAt_ < plain_.size()) {
    wsframe::Piece& piece = plain_[plainAt_];
    const std::size_t n = std::min(room - got, piece.end - piece.begin);
    std::memcpy(out + got, piece.block.get() + piece.begin, n);
    piece.begin += n;
    piece.fresh = false;
    got += n;
    if (piece.begin < piece.end) break;
    piece.block.reset();
    if (++plainAt_ == plain_.size()) {
      plain_.clear();
      plainAt_ = 0;
    }
  }
  plainQueued_ -= got;
  return got;
}

std::size_t OwnTls::takePiece(wsframe::Piece& piece) {
  if (plainAt_ == plain_.size()) return 0;
  piece = std::move(plain_[plainAt_++]);
  while (plainAt_ < plain_.size() && plain_[plainAt_].block == piece.block &&
         plain_[plainAt_].begin == piece.end) {
    piece.end = plain_[plainAt_].end;
    plain_[plainAt_++].block.reset();
  }
  if (plainAt_ == plain_.size()) {
    plain_.clear();
    plainAt_ = 0;
  }
  plainQueued_ -= piece.end - piece.begin;
  return piece.end - piece.begin;
}

std::size_t OwnTls::decryptInto(char* to, std::size_t room, error_code& ec) {
  std::size_t got = 0;
  std::lock_guard lock(mu_);
  while (got < room) {
    ERR_clear_error();
    std::size_t n = 0;
    const int ret = SSL_read_ex(ssl_, to + got, room - got, &n);
    if (ret == 1) {
      got += n;
      continue;
    }
    if (SSL_get_error(ssl_, ret) != SSL_ERROR_WANT_READ) ec = sslError(ret);
    break;
  }
  // The SSL takes every byte before it asks for more, so the next read starts at the front.
  if (inBegin_ == inEnd_) inBegin_ = inEnd_ = 0;
  return got;
}

void OwnTls::stopReading() {
  {
    std::lock_guard lock(aheadMu_);
    stopAhead_ = true;
    // Nothing reads the socket any more.
    ahead_ = true;
    if (!aheadEnded_) aheadEnded_ = asio::error::operation_aborted;
  }
  aheadWake_.notify_all();
  decryptWake_.notify_all();
  if (aheadThread_.joinable()) aheadThread_.join();
  if (decryptThread_.joinable()) decryptThread_.join();
  (void)aheadReady_.try_send(error_code());
}

// As Asio's engine turns a failed call into an error; under mu_.
error_code OwnTls::sslError(int ret) {
  const int kind = SSL_get_error(ssl_, ret);
  const auto code = static_cast<int>(ERR_get_error());
  switch (kind) {
    case SSL_ERROR_ZERO_RETURN:
      return asio::error::eof;
    case SSL_ERROR_SSL:
      return error_code(code, asio::error::get_ssl_category());
    case SSL_ERROR_SYSCALL:
      if (code == 0) return asio::ssl::error::unspecified_system_error;
      return error_code(code, asio::error::get_ssl_category());
    default:
      return asio::ssl::error::unexpected_result;
  }
}

asio::awaitable<std::tuple<error_code, std::size_t>> OwnTls::read(asio::mutable_buffer out,
                                                                  wsframe::Piece* piece) {
  if (out.size() == 0 && piece == nullptr) co_return std::tuple{error_code(), std::size_t{0}};
  auto* to = static_cast<char*>(out.data());
  for (;;) {
    // Plaintext decrypted ahead first, then the end that its thread met; while that thread
    // decrypts, the SSL is its alone.
    bool decrypting = false;
    error_code plainEnded;
    std::size_t got = 0;
    {
      std::lock_guard lock(aheadMu_);
      got = piece != nullptr ? takePiece(*piece) : takePlain(to, out.size());
      decrypting = decrypting_;
      plainEnded = plainEnded_;
      if (got == 0 && !plainEnded && decrypting) readerWaits_ = true;
    }
    if (got > 0) {
      // Room for the decrypting thread.
      decryptWake_.notify_one();
      co_return std::tuple{error_code(), got};
    }
    if (readFailed_) co_return std::tuple{readFailed_, std::size_t{0}};
    if (plainEnded) {
      readFailed_ = plainEnded;
      co_return std::tuple{readFailed_, std::size_t{0}};
    }
    if (decrypting) {
      (void)co_await aheadReady_.async_receive(use_tuple);
      continue;
    }
    if (out.size() == 0) co_return std::tuple{error_code(), std::size_t{0}};
    std::size_t end = 0;
    {
      error_code failed;
      got = decryptInto(to, out.size(), failed);
      if (failed) readFailed_ = failed;
      std::lock_guard lock(mu_);
      end = inEnd_;
    }
    // Plaintext first; a failure behind it comes with the next call.
    if (got > 0) co_return std::tuple{error_code(), got};
    if (readFailed_) co_return std::tuple{readFailed_, std::size_t{0}};
    // Nothing to decrypt: bytes received ahead, the end the thread met, or the socket.
    bool own = false;
    error_code ended;
    {
      std::lock_guard lock(aheadMu_);
      if (filledAt_ < filled_.size()) continue;
      own = !ahead_;
      ended = aheadEnded_;
    }
    if (ended) {
      readFailed_ = endOfInput(ended);
      co_return std::tuple{readFailed_, std::size_t{0}};
    }
    if (!own) {
      (void)co_await aheadReady_.async_receive(use_tuple);
      continue;
    }
    const std::size_t room = kInBytes - end;
    auto [ec, n] = co_await sock_.async_read_some(asio::buffer(in_.get() + end, room), use_tuple);
    if (n > 0) {
      std::lock_guard lock(mu_);
      inEnd_ += n;
    }
    if (ec && n == 0) {
      readFailed_ = endOfInput(ec);
      co_return std::tuple{readFailed_, std::size_t{0}};
    }
    // The server sends faster than this thread reads: receiving and decrypting go to threads of
    // their own.
    if (n >= readAheadFrom.load(std::memory_order_relaxed)) startAhead();
  }
}

error_code OwnTls::endOfInput(error_code ec) {
  if (ec == asio::error::eof) {
    std::lock_guard lock(mu_);
    // An end without the server's close_notify may have cut a record short.
    if ((SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) == 0)
      ec = asio::ssl::error::stream_truncated;
  }
  return ec;
}

bool OwnTls::hasOutput() {
  // Nothing made: no look under the lock, which the decrypting thread may hold.
  if (sealed_.load(std::memory_order_acquire) == 0) return false;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (!sendAhead_) return !out_.empty();
    // The sending thread sends them behind what it has.
    wake = senderWaits_ && !out_.empty();
  }
  if (wake) sendWake_.notify_one();
  return false;
}

error_code OwnTls::seal(asio::const_buffer data) {
  error_code failed;
  const auto* from = static_cast<const char*>(data.data());
  std::size_t left = data.size();
  while (left > 0) {
    // A few records per hold of the lock, so that a reader on another thread waits for little.
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    ERR_clear_error();
    const int ret = SSL_write_ex(ssl_, from, std::min(left, kSealBytes), &n);
    if (ret != 1) {
      failed = sslError(ret);
      if (!writeFailed_) writeFailed_ = failed;
      break;
    }
    from += n;
    left -= n;
  }
  return failed;
}

void OwnTls::takeSealed() {
  std::lock_guard lock(mu_);
  // Taken out whole: a read or a sealer may add records while this write is under way.
  if (sendAt_ < sending_.size()) {
    sending_.insert(sending_.end(), out_.begin(), out_.end());
    out_.clear();
  } else {
    sending_.clear();
    sendAt_ = 0;
    sending_.swap(out_);
  }
  sealed_.store(0, std::memory_order_release);
}

error_code OwnTls::keptFailure() {
  std::lock_guard lock(mu_);
  return writeFailed_;
}

asio::awaitable<error_code> OwnTls::write(asio::const_buffer data) {
  const error_code failed = data.size() > 0 ? seal(data) : error_code();
  bool ahead = false;
  {
    std::lock_guard lock(mu_);
    // The thread lets go only with nothing left to send, so whatever this sealed is its to send.
    ahead = sendAhead_;
  }
  if (ahead) {
    wakeSender();
    co_await awaitUnsent(kSendAheadBytes);
    if (failed) co_return failed;
    co_return keptFailure();
  }
  takeSealed();
  error_code ec;
  const std::size_t bulk = sending_.size() - sendAt_;
  if (sendAt_ < sending_.size()) {
    auto [wec, n] = co_await asio::async_write(
        sock_, asio::buffer(sending_.data() + sendAt_, sending_.size() - sendAt_), use_tuple);
    (void)n;
    ec = wec;
  }
  sending_.clear();
  sendAt_ = 0;
  // As Asio's stream, what was made (an alert) goes out before the failure is told.
  if (failed) co_return failed;
  const error_code kept = keptFailure();
  if (kept || ec) co_return kept ? kept : ec;
  // The writer writes in bulk: the next batches are sealed while a thread sends this.
  if (bulk >= sendAheadFrom.load(std::memory_order_relaxed)) startSending();
  co_return error_code();
}

asio::awaitable<error_code> OwnTls::flush() {
  bool ahead = false;
  {
    std::lock_guard lock(mu_);
    ahead = sendAhead_;
  }
  if (ahead) {
    wakeSender();
    co_await awaitUnsent(0);
  }
  co_return keptFailure();
}

void OwnTls::wakeSender() {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    wake = senderWaits_ && !out_.empty();
  }
  if (wake) sendWake_.notify_one();
}

asio::awaitable<void> OwnTls::awaitUnsent(std::size_t most) {
  while (unsent() > most) {
    {
      std::lock_guard lock(mu_);
      // Nothing more leaves, or everything has (the thread lets go only then).
      if (sendFailed_ || stopSend_ || !sendAhead_) co_return;
    }
    roomAt_.store(most, std::memory_order_seq_cst);
    // The thread looks at roomAt_ after every send: what it sent before the store is seen here.
    if (unsent() <= most) {
      roomAt_.store(kNoOne, std::memory_order_seq_cst);
      co_return;
    }
    (void)co_await sendRoom_.async_receive(use_tuple);
  }
}

void OwnTls::startSending() {
  {
    std::lock_guard lock(mu_);
    if (sendAhead_ || stopSend_ || sendFailed_) return;
    sendAhead_ = true;
  }
  ++sendAheadCount;
  if (sendThread_.joinable()) {
    sendWake_.notify_one();
    return;
  }
  try {
    sendThread_ = std::thread([this] { sendAhead(); });
    return;
  } catch (const std::system_error&) {
  }
  // No thread: the writer goes on sending itself.
  std::lock_guard lock(mu_);
  sendAhead_ = false;
}

void OwnTls::sendAhead() {
  const int fd = sock_.native_handle();
  // Every send that frees what a waiting writer asked for wakes it, once.
  auto room = [this](bool always) {
    std::size_t at = roomAt_.load(std::memory_order_seq_cst);
    if (at == kNoOne || (!always && unsent() > at)) return;
    if (roomAt_.compare_exchange_strong(at, kNoOne)) (void)sendRoom_.try_send(error_code());
  };
  std::unique_lock lock(mu_);
  while (!stopSend_) {
    if (!sendAhead_ || sendFailed_) {
      sendWake_.wait(lock, [this] { return stopSend_ || (sendAhead_ && !sendFailed_); });
      continue;
    }
    if (out_.empty()) {
      senderWaits_ = true;
      const std::chrono::milliseconds quiet(sendQuietMs.load(std::memory_order_relaxed));
      const bool more =
          sendWake_.wait_for(lock, quiet, [this] { return stopSend_ || !out_.empty(); });
      senderWaits_ = false;
      // Quiet: the writer sends itself again, which costs no hand-over between threads.
      if (!more) {
        sendAhead_ = false;
        lock.unlock();
        room(true);
        lock.lock();
      }
      continue;
    }
    // Taken whole; the buffer the thread sent last is the writer's to seal into next.
    heldBytes_.clear();
    heldBytes_.swap(out_);
    held_.store(heldBytes_.size(), std::memory_order_release);
    sealed_.store(0, std::memory_order_release);
    lock.unlock();
    sendingSince_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                        std::memory_order_release);
    error_code ec;
    std::size_t at = 0;
    while (at < heldBytes_.size()) {
      const ssize_t n =
          ::send(fd, heldBytes_.data() + at, heldBytes_.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        at += static_cast<std::size_t>(n);
        held_.fetch_sub(static_cast<std::size_t>(n), std::memory_order_acq_rel);
        room(false);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Waits for room only when a send left bytes; a stop is seen within one wait.
        if (stopping_.load(std::memory_order_acquire)) {
          ec = asio::error::operation_aborted;
          break;
        }
        pollfd fds{fd, POLLOUT, 0};
        if (::poll(&fds, 1, kSendPollMs) < 0 && errno != EINTR)
          ec = error_code(errno, boost::system::system_category());
        if (ec) break;
        continue;
      }
      ec = n < 0 ? error_code(errno, boost::system::system_category())
                 : error_code(asio::error::broken_pipe);
      break;
    }
    sendingSince_.store(0, std::memory_order_release);
    std::function<void()> failed;
    lock.lock();
    if (ec) {
      // Nothing may follow bytes that did not go: every later write reports this.
      sendFailed_ = ec;
      if (!writeFailed_) writeFailed_ = ec;
      failed = onSendFailure_;
    }
    if (ec) {
      lock.unlock();
      room(true);
      if (failed) failed();
      lock.lock();
    }
  }
}

void OwnTls::stopSending() {
  {
    std::lock_guard lock(mu_);
    if (stopSend_) return;
    stopSend_ = true;
  }
  stopping_.store(true, std::memory_order_release);
  sendWake_.notify_all();
  if (sendThread_.joinable()) sendThread_.join();
  {
    std::lock_guard lock(mu_);
    if (sendAhead_ && unsent() > 0 && !writeFailed_) writeFailed_ = asio::error::operation_aborted;
    // Whatever comes later (close_notify on a socket that stays) is sent by its write.
    if (!sendFailed_ && unsent() == 0) sendAhead_ = false;
  }
  roomAt_.store(kNoOne);
  (void)sendRoom_.try_send(error_code());
}

std::chrono::steady_clock::time_point OwnTls::sendingSince() const {
  const auto since = sendingSince_.load(std::memory_order_acquire);
  if (since == 0) return std::chrono::steady_clock::time_point::max();
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(since));
}

void OwnTls::onSendFailure(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  onSendFailure_ = std::move(fn);
}

bool OwnTls::trySend(asio::const_buffer data, error_code& ec) {
  ec = data.size() > 0 ? seal(data) : error_code();
  bool ahead = false;
  {
    std::lock_guard lock(mu_);
    ahead = sendAhead_;
  }
  if (ahead) {
    // Handed to the sending thread; past the bound a write must follow, which waits for room.
    wakeSender();
    if (!ec) ec = keptFailure();
    return !ec && unsent() <= kSendAheadBytes;
  }
  takeSealed();
  const int fd = sock_.native_handle();
  while (sendAt_ < sending_.size()) {
    const ssize_t n = ::send(fd, sending_.data() + sendAt_, sending_.size() - sendAt_,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sendAt_ += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // No room (the rest is owed), or a failure that the write that follows meets again.
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && !ec) {
        ec = error_code(errno, boost::system::system_category());
        std::lock_guard lock(mu_);
        if (!writeFailed_) writeFailed_ = ec;
      }
      return false;
    }
  }
  sending_.clear();
  sendAt_ = 0;
  if (!ec) ec = keptFailure();
  return !ec;
}

void OwnTls::closeNotify() {
  std::lock_guard lock(mu_);
  ERR_clear_error();
  (void)SSL_shutdown(ssl_);
}

bool OwnTls::closeNotifyReceived() {
  std::lock_guard lock(mu_);
  return (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0;
}

}  // namespace burrow::bridge
