// The bridge WebSocket's message reads and writes, instantiated per transport apart from the
// handshake (ws_plain_io.cpp, ws_tls_io.cpp).
#pragma once

#include <openssl/err.h>

#include <climits>
#include <cstring>

#include "tools/devserver/ws_conn.h"

namespace devserver::detail {

template <class Stream>
asio::awaitable<void> FramedConn<Stream>::waitEvent() {
  co_await event_.async_wait(nothrow);
}

template <class Stream>
asio::awaitable<void> FramedConn<Stream>::lockWrites() {
  while (writing_) co_await waitEvent();
  writing_ = true;
}

template <class Stream>
void FramedConn<Stream>::unlockWrites() {
  writing_ = false;
  notify();
}

template <class Stream>
void FramedConn<Stream>::layOut(std::span<const OutMessage> msgs) {
  std::size_t need = 0;
  for (const auto& p : pongs_) need += 2 + p.size();
  for (const auto& m : msgs) {
    need += wsframe::maxServerHeader;
    if (!plain || m.data.size() < copySmallerThan) need += m.data.size();
  }
  if (stage_.size() < need) stage_.resize(need);
  parts_.clear();
  unsigned char* base = stage_.data();
  std::size_t pos = 0, run = 0;
  auto endRun = [&] {
    if (pos > run) parts_.push_back(asio::buffer(base + run, pos - run));
    run = pos;
  };
  for (const auto& p : pongs_) {
    pos += wsframe::putHeader(base + pos, wsframe::Opcode::pong, p.size());
    std::memcpy(base + pos, p.data(), p.size());
    pos += p.size();
  }
  pongs_.clear();
  for (const auto& m : msgs) {
    pos += wsframe::putHeader(
        base + pos, m.binary ? wsframe::Opcode::binary : wsframe::Opcode::text, m.data.size());
    if (!plain || m.data.size() < copySmallerThan) {
      if (m.data.size() > 0) std::memcpy(base + pos, m.data.data(), m.data.size());
      pos += m.data.size();
    } else {
      // A large payload goes to the kernel from where it is.
      endRun();
      parts_.push_back(m.data);
    }
  }
  endRun();
}

template <class Stream>
beast::error_code FramedConn<Stream>::sslError(int ret) {
  const int kind = SSL_get_error(ssl_, ret);
  if (kind == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  const auto code = ERR_get_error();
  if (code == 0) return asio::ssl::error::stream_truncated;
  return beast::error_code(static_cast<int>(code), asio::error::get_ssl_category());
}

template <class Stream>
asio::awaitable<beast::error_code> FramedConn<Stream>::flushTls() {
  const std::size_t n = BIO_ctrl_pending(wbio_);
  if (n == 0) co_return beast::error_code();
  // Taken out: the SSL may add to its BIO (a read's answer) while this write is under way. The
  // buffer only grows, so that it is not cleared again for every batch.
  if (tlsOut_.size() < n) tlsOut_.resize(n);
  const int got = BIO_read(wbio_, tlsOut_.data(), static_cast<int>(n));
  if (got <= 0) co_return beast::error_code(asio::error::no_memory);
  auto [ec, sent] = co_await asio::async_write(
      beast::get_lowest_layer(stream_), asio::buffer(tlsOut_.data(), static_cast<std::size_t>(got)),
      nothrow);
  co_return ec;
}

template <class Stream>
asio::awaitable<std::tuple<beast::error_code, std::size_t>> FramedConn<Stream>::readTls() {
  for (;;) {
    // As many records as are here and fit, before waiting for more.
    std::size_t total = 0;
    beast::error_code failed;
    while (total < reader_.spaceSize()) {
      ERR_clear_error();
      const int n =
          SSL_read(ssl_, reader_.space() + total,
                   static_cast<int>(std::min<std::size_t>(reader_.spaceSize() - total, INT_MAX)));
      if (n > 0) {
        total += static_cast<std::size_t>(n);
        continue;
      }
      if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ) failed = sslError(n);
      break;
    }
    if (BIO_ctrl_pending(wbio_) > 0) {
      // What reading made the SSL send (an alert, a key update's answer).
      co_await lockWrites();
      co_await flushTls();
      unlockWrites();
    }
    if (total > 0) co_return std::tuple{beast::error_code(), total};
    if (failed) co_return std::tuple{failed, std::size_t{0}};
    auto [ec, got] =
        co_await beast::get_lowest_layer(stream_).async_read_some(asio::buffer(tlsIn_), nothrow);
    if (ec == asio::error::eof) ec = asio::ssl::error::stream_truncated;
    if (ec) co_return std::tuple{ec, std::size_t{0}};
    BIO_write(rbio_, tlsIn_.data(), static_cast<int>(got));
  }
}

template <class Stream>
asio::awaitable<beast::error_code> FramedConn<Stream>::writeParts() {
  if (parts_.empty()) co_return beast::error_code();
  if constexpr (plain) {
    auto [ec, n] = co_await asio::async_write(beast::get_lowest_layer(stream_), parts_, nothrow);
    co_return ec;
  } else {
    if (ssl_ != nullptr) {
      // Every record of the batch into the BIO, then one socket write.
      for (const auto& p : parts_) {
        const auto* d = static_cast<const unsigned char*>(p.data());
        std::size_t left = p.size();
        while (left > 0) {
          ERR_clear_error();
          const int n = SSL_write(ssl_, d, static_cast<int>(std::min<std::size_t>(left, INT_MAX)));
          if (n <= 0) co_return sslError(n);
          d += n;
          left -= static_cast<std::size_t>(n);
        }
      }
      co_return co_await flushTls();
    }
    // TLS takes one contiguous buffer at a time; layOut made it one.
    auto [ec, n] = co_await asio::async_write(stream_, parts_, nothrow);
    co_return ec;
  }
}

template <class Stream>
asio::awaitable<beast::error_code> FramedConn<Stream>::write(std::span<const OutMessage> msgs) {
  co_await lockWrites();
  if (closeSent_) {
    unlockWrites();
    co_return websocket::error::closed;
  }
  layOut(msgs);
  auto ec = co_await writeParts();
  unlockWrites();
  co_return ec;
}

template <class Stream>
asio::awaitable<void> FramedConn<Stream>::sendClose(std::uint16_t code, std::string_view reason) {
  co_await lockWrites();
  if (!closeSent_) {
    closeSent_ = true;
    const auto payload = wsframe::closePayload(code, reason);
    // After the pongs owed (if any), in a buffer of its own.
    layOut({});
    std::vector<unsigned char> frame(wsframe::maxServerHeader + payload.size());
    std::size_t n = wsframe::putHeader(frame.data(), wsframe::Opcode::close, payload.size());
    std::memcpy(frame.data() + n, payload.data(), payload.size());
    n += payload.size();
    parts_.push_back(asio::buffer(frame.data(), n));
    co_await writeParts();
  }
  unlockWrites();
}

template <class Stream>
asio::awaitable<std::tuple<beast::error_code, std::size_t>> FramedConn<Stream>::readSocket() {
  auto space = asio::buffer(reader_.space(), reader_.spaceSize());
  if constexpr (plain) {
    co_return co_await beast::get_lowest_layer(stream_).async_read_some(space, nothrow);
  } else {
    if (ssl_ != nullptr) co_return co_await readTls();
    co_return co_await stream_.async_read_some(space, nothrow);
  }
}

template <class Stream>
std::optional<std::tuple<beast::error_code, bool>> FramedConn<Stream>::readBuffered(
    beast::flat_buffer& buf) {
  using Kind = wsframe::Reader::Event::Kind;
  if (pending_) return std::nullopt;
  for (;;) {
    auto e = reader_.next(buf);
    switch (e.kind) {
      case Kind::needMore:
        return std::nullopt;
      case Kind::message:
        return std::tuple{beast::error_code(), e.binary};
      case Kind::ping:
        pongs_.push_back(std::move(e.text));
        continue;
      case Kind::pong:
        continue;
      case Kind::close:
      case Kind::fail:
        pending_ = std::move(e);
        return std::nullopt;
    }
  }
}

template <class Stream>
asio::awaitable<void> FramedConn<Stream>::teardown(bool drain) {
  auto& lowest = beast::get_lowest_layer(stream_);
  auto& sock = lowest.socket();
  if (!sock.is_open()) co_return;
  lowest.expires_after(std::chrono::seconds(5));
  boost::system::error_code ec;
  if constexpr (plain) {
    sock.shutdown(tcp::socket::shutdown_send, ec);
  } else if (ssl_ != nullptr) {
    // close_notify; the peer's comes with its last bytes below.
    ERR_clear_error();
    SSL_shutdown(ssl_);
    co_await lockWrites();
    co_await flushTls();
    unlockWrites();
    // The peer's close_notify comes after its close frame: wait for it (a closed socket would
    // turn it into a reset).
    drain = drain || !reading_;
  } else {
    co_await stream_.async_shutdown(nothrow);
  }
  // Until the peer's end, so that its last bytes do not turn the close into a reset.
  while (drain && sock.is_open()) {
    auto [rec, n] = co_await readSocket();
    if (rec) break;
  }
  sock.close(ec);
}

template <class Stream>
asio::awaitable<std::tuple<beast::error_code, bool>> FramedConn<Stream>::read(
    beast::flat_buffer& buf) {
  using Kind = wsframe::Reader::Event::Kind;
  reading_ = true;
  auto leave = [this](bool ended) {
    reading_ = false;
    if (ended) readEnded_ = true;
    notify();
  };
  for (;;) {
    if (auto r = readBuffered(buf)) {
      leave(false);
      co_return *r;
    }
    if (pending_) {
      const auto e = *pending_;
      if (e.kind == Kind::close) {
        peerClosed_ = true;
        peerCode_ = e.code;
        peerReason_ = e.text;
        notify();
        // The answer echoes the peer's code.
        co_await sendClose(e.code, "");
        leave(true);
        co_return std::tuple{beast::error_code(websocket::error::closed), false};
      }
      // A protocol failure: the close frame that says why, then the TCP teardown.
      failCode_ = e.code;
      co_await sendClose(e.code, "");
      co_await teardown(true);
      leave(true);
      co_return std::tuple{beast::error_code(e.why), false};
    }
    if (!pongs_.empty()) {
      co_await lockWrites();
      if (!closeSent_) {
        layOut({});
        co_await writeParts();
      }
      unlockWrites();
    }
    auto [ec, n] = co_await readSocket();
    if (ec) {
      leave(true);
      co_return std::tuple{ec, false};
    }
    reader_.commit(n);
  }
}

template <class Stream>
asio::awaitable<void> FramedConn<Stream>::close(std::uint16_t code, std::string_view reason) {
  if (!beast::get_lowest_layer(stream_).socket().is_open()) co_return;
  co_await sendClose(failCode_ != 0 ? failCode_ : code, reason);
  // The peer's answer: read by the reader when one is under way, else here.
  beast::flat_buffer discard;
  while (!peerClosed_ && !readEnded_) {
    if (reading_) {
      co_await waitEvent();
      continue;
    }
    discard.clear();
    co_await read(discard);
  }
  co_await teardown(!readEnded_ && !reading_);
}

}  // namespace devserver::detail
