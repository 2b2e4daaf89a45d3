#include "internal/client/bridge/tls.h"

#include <openssl/err.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "internal/client/bridge/bridge.h"
#include "internal/client/bridge/session.h"

namespace asio = boost::asio;

namespace burrow::bridge {

namespace {

// The largest plaintext of one record, and a frame's size with its id.
constexpr std::size_t kRecord = 16384;
constexpr std::size_t kFrame = 4 + maxPayload;
// A second record in a frame is made only when it carries at least this much.
constexpr std::size_t kMinRecord = 1024;

// The bytes that protecting one record adds: exact for the AEAD ciphers, an upper bound for the
// others (IV, the largest MAC, a block of padding). Zero when records may be cut shorter than
// full size (a negotiated maximum fragment length): several of them would have to fit.
std::size_t recordExpansion(SSL* ssl) {
  constexpr std::size_t header = 5, tag = 16;
  SSL_SESSION* session = SSL_get_session(ssl);
  if (session &&
      SSL_SESSION_get_max_fragment_length(session) != TLSEXT_max_fragment_length_DISABLED)
    return 0;
  if (SSL_version(ssl) >= TLS1_3_VERSION) return header + 1 + tag;  // the inner content type
  const SSL_CIPHER* c = SSL_get_current_cipher(ssl);
  if (!c) return 0;
  if (SSL_CIPHER_is_aead(c)) {
    if (SSL_CIPHER_get_cipher_nid(c) == NID_chacha20_poly1305) return header + tag;
    return header + 8 + tag;  // the explicit nonce of GCM and CCM
  }
  return header + 16 + EVP_MAX_MD_SIZE + 16;
}

}  // namespace

// The BIO between OpenSSL and the connection. Reading never reports an end: the stream decides
// how the input ended, as a stream over a socket would, so that OpenSSL never answers a
// visitor's half-close with an alert of its own.
struct tlsBio {
  static tlsStream& of(BIO* b) { return *static_cast<tlsStream*>(BIO_get_data(b)); }

  static int write(BIO* b, const char* in, int len) {
    BIO_clear_retry_flags(b);
    if (len <= 0) return 0;
    tlsStream& t = of(b);
    std::string& out = t.out_.bytes();
    if (!t.out_.pooled() && out.empty()) {
      t.out_ = t.bc_.frames().take();
      std::uint32_t id = t.bc_.id();
      const char head[4] = {static_cast<char>(id >> 24), static_cast<char>(id >> 16),
                            static_cast<char>(id >> 8), static_cast<char>(id)};
      // Room in front for the bridge's WebSocket header, which the frame gets where it lies.
      t.out_.bytes().resize(frameHeadRoom);
      t.out_.bytes().append(head, 4);
      t.out_.setFront(frameHeadRoom);
    }
    t.out_.bytes().append(in, static_cast<std::size_t>(len));
    return len;
  }

  static int read(BIO* b, char* out, int len) {
    BIO_clear_retry_flags(b);
    if (len <= 0) return 0;
    std::size_t n = of(b).bc_.takeInput(out, static_cast<std::size_t>(len));
    if (n > 0) return static_cast<int>(n);
    BIO_set_retry_read(b);
    return -1;
  }

  static long ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

  static int create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }

  static const BIO_METHOD* method() {
    struct methFree {
      void operator()(BIO_METHOD* m) const { BIO_meth_free(m); }
    };
    static const std::unique_ptr<BIO_METHOD, methFree> m = [] {
      std::unique_ptr<BIO_METHOD, methFree> made(
          BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "bridged connection"));
      if (made) {
        BIO_meth_set_write(made.get(), write);
        BIO_meth_set_read(made.get(), read);
        BIO_meth_set_ctrl(made.get(), ctrl);
        BIO_meth_set_create(made.get(), create);
      }
      return made;
    }();
    return m.get();
  }
};

tlsStream::tlsStream(bridgeConn& bc, SSL_CTX* ctx) : bc_(bc), ssl_(SSL_new(ctx)) {
  if (!ssl_) return;
  const BIO_METHOD* method = tlsBio::method();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (!bio) {
    ssl_.reset();
    return;
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_.get(), bio, bio);  // one reference, owned by the SSL object
  SSL_set_accept_state(ssl_.get());
}

boost::system::error_code tlsStream::failure(int ret) const {
  int err = SSL_get_error(ssl_.get(), ret);
  if (err == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  unsigned long e = ERR_get_error();
  if (err == SSL_ERROR_SSL && e != 0) {
    if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
      return asio::ssl::error::stream_truncated;
    return {static_cast<int>(e), asio::error::get_ssl_category()};
  }
  if (bc_.isDone()) return closedPipeCode();
  return asio::ssl::error::stream_truncated;
}

boost::system::error_code tlsStream::flush() {
  if (out_.empty()) return {};
  return bc_.Write(std::move(out_));  // out_ is empty again
}

asio::awaitable<boost::system::error_code> tlsStream::handshake() {
  if (!ssl_) co_return asio::error::no_memory;
  while (true) {
    ERR_clear_error();
    int ret = SSL_do_handshake(ssl_.get());
    bool wantInput = ret != 1 && SSL_get_error(ssl_.get(), ret) == SSL_ERROR_WANT_READ;
    boost::system::error_code failed =
        ret == 1 || wantInput ? boost::system::error_code{} : failure(ret);
    // Handshake messages, and the alert of a failed handshake, go out before anything else.
    auto sent = flush();
    if (failed) co_return failed;
    if (sent) co_return sent;
    if (ret == 1) {
      expansion_ = recordExpansion(ssl_.get());
      co_return boost::system::error_code{};
    }
    if (bc_.inputEnded())
      co_return bc_.readError() ? bc_.readError() : asio::ssl::error::stream_truncated;
    if (!bc_.hasInput()) {
      auto [ec, n] = co_await bc_.async_wait_input(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return ec;
    }
  }
}

asio::awaitable<boost::system::error_code> tlsStream::waitReadable() {
  if (!ssl_ || SSL_pending(ssl_.get()) > 0 || bc_.hasInput() || bc_.inputEnded())
    co_return boost::system::error_code{};
  auto [ec, n] = co_await bc_.async_wait_input(asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

std::pair<boost::system::error_code, std::size_t> tlsStream::readSome(std::span<char> buf) {
  using result = std::pair<boost::system::error_code, std::size_t>;
  if (!ssl_) return result{asio::error::no_memory, 0};
  std::size_t n = 0;
  int ret = 1;
  while (n < buf.size()) {
    std::size_t got = 0;
    ERR_clear_error();
    ret = SSL_read_ex(ssl_.get(), buf.data() + n, buf.size() - n, &got);
    if (ret != 1) break;
    n += got;
  }
  bool wantInput = ret != 1 && SSL_get_error(ssl_.get(), ret) == SSL_ERROR_WANT_READ;
  boost::system::error_code failed =
      ret == 1 || wantInput ? boost::system::error_code{} : failure(ret);
  // Reading can produce records of its own (a key update's answer).
  auto sent = flush();
  // What was decrypted is handed out first; an error follows at the next read.
  if (n > 0) return result{{}, n};
  if (failed) return result{failed, 0};
  if (sent) return result{sent, 0};
  if (bc_.inputEnded()) {
    if (bc_.readError()) return result{bc_.readError(), 0};
    return result{asio::ssl::error::stream_truncated, 0};
  }
  return result{asio::error::would_block, 0};
}

std::pair<boost::system::error_code, std::size_t> tlsStream::writeSome(std::span<const char> data) {
  using result = std::pair<boost::system::error_code, std::size_t>;
  if (!ssl_) return result{asio::error::no_memory, 0};
  if (bc_.isDone()) return result{closedPipeCode(), 0};
  std::size_t taken = 0;
  while (taken < data.size()) {
    std::size_t chunk = std::min(data.size() - taken, kRecord);
    if (taken > 0) {
      // Another record only where it surely fits beside what the frame holds (the first record,
      // and anything OpenSSL sent before it).
      std::size_t used = out_.size();
      if (expansion_ == 0 || used + expansion_ + kMinRecord > kFrame) break;
      chunk = std::min(chunk, kFrame - used - expansion_);
    }
    std::size_t written = 0;
    ERR_clear_error();
    if (SSL_write_ex(ssl_.get(), data.data() + taken, chunk, &written) != 1) {
      auto failed = failure(0);
      flush();
      return result{failed, taken};
    }
    taken += chunk;
  }
  return result{flush(), taken};
}

boost::system::error_code tlsStream::write(std::span<const char> data) {
  while (true) {
    auto [ec, n] = writeSome(data);
    if (ec) return ec;
    data = data.subspan(n);
    if (data.empty()) return {};
  }
}

std::size_t tlsStream::framePlaintext() const {
  if (expansion_ == 0) return kRecord;
  return maxPayload - 2 * expansion_;
}

boost::system::error_code tlsStream::closeWrite() {
  if (!ssl_ || !SSL_is_init_finished(ssl_.get()) ||
      (SSL_get_shutdown(ssl_.get()) & SSL_SENT_SHUTDOWN))
    return {};
  ERR_clear_error();
  // The first call only queues the alert: it returns before reading anything.
  SSL_shutdown(ssl_.get());
  return flush();
}

void tlsStream::releaseBuffers() {
  if (ssl_ && out_.empty() && SSL_pending(ssl_.get()) == 0 && !SSL_has_pending(ssl_.get()))
    SSL_free_buffers(ssl_.get());
}

}  // namespace burrow::bridge
