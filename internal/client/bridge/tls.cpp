#include "internal/client/bridge/tls.h"

#include <openssl/err.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <string>

#include "internal/client/bridge/session.h"

namespace asio = boost::asio;

namespace burrow::bridge {

tlsStream::tlsStream(bridgeConn& bc, SSL_CTX* ctx) : bc_(bc), ssl_(SSL_new(ctx)) {
  if (!ssl_) return;
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  if (!in_ || !out_) {
    BIO_free(in_);
    BIO_free(out_);
    in_ = out_ = nullptr;
    ssl_.reset();
    return;
  }
  // An empty memory BIO reports "retry", which SSL_read turns into SSL_ERROR_WANT_READ.
  BIO_set_mem_eof_return(in_, -1);
  BIO_set_mem_eof_return(out_, -1);
  SSL_set_bio(ssl_.get(), in_, out_);
  // Idle connections keep no record buffers.
  SSL_set_mode(ssl_.get(), SSL_MODE_RELEASE_BUFFERS);
  SSL_set_accept_state(ssl_.get());
}

bool tlsStream::takeInput() {
  return bc_.drainInput([this](const char* p, std::size_t n) {
    // A memory BIO grows as needed; it fails only when memory does.
    BIO_write(in_, p, static_cast<int>(n));
  }) > 0;
}

boost::system::error_code tlsStream::endOfInput() const {
  if (auto ec = bc_.readError()) return ec;
  if (SSL_get_shutdown(ssl_.get()) & SSL_RECEIVED_SHUTDOWN) return asio::error::eof;
  return asio::ssl::error::stream_truncated;
}

boost::system::error_code tlsStream::failure(int ret) const {
  switch (SSL_get_error(ssl_.get(), ret)) {
    case SSL_ERROR_ZERO_RETURN:
      return asio::error::eof;
    case SSL_ERROR_SSL:
    case SSL_ERROR_SYSCALL:
      if (auto e = ERR_get_error(); e != 0)
        return {static_cast<int>(e), asio::error::get_ssl_category()};
      return asio::ssl::error::stream_truncated;
    default:
      return asio::error::fault;
  }
}

boost::system::error_code tlsStream::flush() {
  std::size_t pending = BIO_ctrl_pending(out_);
  if (pending == 0) return {};
  std::string frame;
  frame.resize_and_overwrite(4 + pending, [&](char* p, std::size_t) {
    std::uint32_t id = bc_.id();
    p[0] = static_cast<char>(id >> 24);
    p[1] = static_cast<char>(id >> 16);
    p[2] = static_cast<char>(id >> 8);
    p[3] = static_cast<char>(id);
    int got = BIO_read(out_, p + 4, static_cast<int>(pending));
    return 4 + static_cast<std::size_t>(got > 0 ? got : 0);
  });
  return bc_.Write(std::move(frame));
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
    if (ret == 1) co_return boost::system::error_code{};
    if (takeInput()) continue;
    if (bc_.inputEnded()) co_return endOfInput();
    co_await bc_.waitInput();
  }
}

asio::awaitable<std::pair<boost::system::error_code, std::size_t>> tlsStream::readSome(
    std::span<char> buf) {
  using result = std::pair<boost::system::error_code, std::size_t>;
  if (!ssl_) co_return result{asio::error::no_memory, 0};
  if (buf.empty()) co_return result{{}, 0};
  auto cs = co_await asio::this_coro::cancellation_state;
  while (true) {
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
    // Reading can produce records of its own (a key update's answer, an alert).
    auto sent = flush();
    // What was decrypted is handed out first; an error follows at the next read.
    if (n > 0) co_return result{{}, n};
    if (failed) co_return result{failed, 0};
    if (sent) co_return result{sent, 0};
    if (takeInput()) continue;
    if (bc_.inputEnded()) co_return result{endOfInput(), 0};
    co_await bc_.waitInput();
    if (cs.cancelled() != asio::cancellation_type::none)
      co_return result{asio::error::operation_aborted, 0};
  }
}

boost::system::error_code tlsStream::write(std::span<const char> data) {
  if (!ssl_) return asio::error::no_memory;
  if (bc_.isDone()) return closedPipeCode();
  std::size_t written = 0;
  ERR_clear_error();
  if (SSL_write_ex(ssl_.get(), data.data(), data.size(), &written) != 1) {
    auto failed = failure(0);
    flush();
    return failed;
  }
  return flush();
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

}  // namespace burrow::bridge
