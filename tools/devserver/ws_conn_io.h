// The bridge WebSocket's message reads and writes, instantiated per transport apart from the
// handshake (ws_plain_io.cpp, ws_tls_io.cpp).
#pragma once

#include <openssl/err.h>

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "tools/devserver/ws_conn.h"

namespace devserver::detail {

// Moves first past the parts that sent bytes took wholly and trims the one they took in part.
inline void skipSent(std::vector<iovec>& iov, std::size_t& first, std::size_t sent) {
  while (sent > 0 && first < iov.size()) {
    if (sent >= iov[first].iov_len) {
      sent -= iov[first].iov_len;
      ++first;
    } else {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + sent;
      iov[first].iov_len -= sent;
      sent = 0;
    }
  }
}

template <class Stream>
asio::awaitable<void> FramedConn<Stream>::waitEvent() {
  co_await readEvent_.async_wait(nothrow);
}

template <class Stream>
asio::awaitable<void> FramedConn<Stream>::lockWrites() {
  for (;;) {
    {
      std::lock_guard lock(turnMu_);
      if (!writing_) {
        writing_ = true;
        break;
      }
      turnWanted_ = true;
    }
    // A direct write that gives the turn back posts the wake-up to this (one-thread) context,
    // so that it cannot come before this wait.
    co_await writeEvent_->async_wait(nothrow);
  }
}

template <class Stream>
void FramedConn<Stream>::unlockWrites() {
  {
    std::lock_guard lock(turnMu_);
    writing_ = false;
    turnWanted_ = false;
  }
  writeEvent_->cancel();
}

template <class Stream>
void FramedConn<Stream>::giveTurn() {
  bool wake = false;
  {
    std::lock_guard lock(turnMu_);
    writing_ = false;
    wake = std::exchange(turnWanted_, false);
  }
  if (wake) asio::post(wex_, [event = writeEvent_] { event->cancel(); });
}

template <class Stream>
bool FramedConn<Stream>::takeTurn() {
  if (!split_) return false;
  if constexpr (!plain) {
    if (ssl_ == nullptr) return false;
  }
  std::lock_guard lock(turnMu_);
  // While bytes are owed the writer on wex_ sends them first: what comes meanwhile waits in
  // the caller's bounded queues rather than piling up behind them.
  if (writing_ || directShut_ || owing_.load(std::memory_order_acquire)) return false;
  writing_ = true;
  return true;
}

template <class Stream>
beast::error_code FramedConn<Stream>::sendNow(std::span<const asio::const_buffer> parts) {
  auto& iov = directIov_;
  iov.clear();
  if (!owed_.empty()) iov.push_back({owed_.data(), owed_.size()});
  for (const auto& p : parts) {
    if (p.size() > 0) iov.push_back({const_cast<void*>(p.data()), p.size()});
  }
  if (iov.empty()) return {};
  const int fd = split_->use();
  if (fd < 0) return asio::error::operation_aborted;
  beast::error_code failed;
  std::size_t first = 0;
  while (first < iov.size()) {
    msghdr m{};
    m.msg_iov = iov.data() + first;
    m.msg_iovlen = std::min<std::size_t>(iov.size() - first, IOV_MAX);
    const ssize_t sent = ::sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        failed = beast::error_code(errno, boost::system::system_category());
      }
      break;
    }
    skipSent(iov, first, static_cast<std::size_t>(sent));
  }
  split_->release();
  if (failed) return failed;
  // The rest, in order, for the next holder of the turn (the owed bytes may be among it).
  owedSending_.clear();
  for (std::size_t i = first; i < iov.size(); ++i) {
    const auto* b = static_cast<const unsigned char*>(iov[i].iov_base);
    owedSending_.insert(owedSending_.end(), b, b + iov[i].iov_len);
  }
  owed_.swap(owedSending_);
  owing_.store(!owed_.empty(), std::memory_order_release);
  return {};
}

template <class Stream>
beast::error_code FramedConn<Stream>::writeTaken(std::span<const OutMessage> msgs) {
  beast::error_code ec;
  if constexpr (plain) {
    layOut(msgs);
    ec = sendNow(parts_);
  } else {
    {
      std::lock_guard lock(sslMu_);
      sending_.clear();
      sending_.swap(records_.out);
    }
    const asio::const_buffer b = asio::buffer(sending_);
    ec = sendNow(std::span<const asio::const_buffer>(&b, 1));
  }
  giveTurn();
  return ec;
}

template <class Stream>
asio::awaitable<void> FramedConn<Stream>::onWriter(asio::awaitable<void> step) {
  co_await asio::co_spawn(wex_, std::move(step), asio::use_awaitable);
}

template <class Stream>
asio::awaitable<void> FramedConn<Stream>::flushPongs() {
  co_await lockWrites();
  if (!closeSent_) {
    layOut({});
    co_await writeParts();
  }
  unlockWrites();
}

template <class Stream>
asio::awaitable<void> FramedConn<Stream>::flushTlsLocked() {
  co_await lockWrites();
  co_await flushTls();
  unlockWrites();
}

template <class Stream>
bool FramedConn<Stream>::splitWrites(asio::any_io_executor ex) {
  if (split_ || !ex) return false;
  if constexpr (!plain) {
    // Asio's TLS stream (not taken over) reads and writes through one state: no split.
    if (ssl_ == nullptr) return false;
  }
  auto& sock = beast::get_lowest_layer(stream_).socket();
  if (!sock.is_open()) return false;
  const int fd = ::fcntl(sock.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return false;
  const int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLOUT | EPOLLET;
  if (epollFd < 0 || ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    if (epollFd >= 0) ::close(epollFd);
    ::close(fd);
    return false;
  }
  split_ = std::make_shared<SplitWrites>(ex, fd, epollFd);
  if (!split_->room.is_open()) {
    split_.reset();
    return false;
  }
  wex_ = ex;
  writeEvent_ = std::make_shared<asio::steady_timer>(ex);
  writeEvent_->expires_at(asio::steady_timer::time_point::max());
  return true;
}

template <class Stream>
template <class Buffers>
asio::awaitable<beast::error_code> FramedConn<Stream>::sendRaw(const Buffers& b) {
  if (split_) {
    // Non-blocking sends straight from the buffers, waiting for room between them.
    auto w = split_;
    auto& iov = w->iov;
    iov.clear();
    // What a direct write left unsent goes first.
    owedSending_.clear();
    if (!owed_.empty()) {
      owedSending_.swap(owed_);
      owing_.store(false, std::memory_order_release);
      iov.push_back({owedSending_.data(), owedSending_.size()});
    }
    for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it) {
      const asio::const_buffer piece(*it);
      if (piece.size() > 0) iov.push_back({const_cast<void*>(piece.data()), piece.size()});
    }
    std::size_t first = 0;
    while (first < iov.size()) {
      if (!w->open()) co_return asio::error::operation_aborted;
      msghdr m{};
      m.msg_iov = iov.data() + first;
      m.msg_iovlen = std::min<std::size_t>(iov.size() - first, IOV_MAX);
      const ssize_t sent = ::sendmsg(w->fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          co_return beast::error_code(errno, boost::system::system_category());
        }
        if (auto ec = co_await w->waitForRoom()) co_return ec;
        continue;
      }
      skipSent(iov, first, static_cast<std::size_t>(sent));
    }
    co_return beast::error_code();
  }
  auto [ec, n] = co_await asio::async_write(beast::get_lowest_layer(stream_), b, nothrow);
  co_return ec;
}

template <class Stream>
void FramedConn<Stream>::layOut(std::span<const OutMessage> msgs) {
  std::vector<std::string> pongs;
  {
    std::lock_guard lock(pongMu_);
    pongs.swap(pongs_);
  }
  std::size_t need = 0;
  for (const auto& p : pongs) need += 2 + p.size();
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
  for (const auto& p : pongs) {
    pos += wsframe::putHeader(base + pos, wsframe::Opcode::pong, p.size());
    std::memcpy(base + pos, p.data(), p.size());
    pos += p.size();
  }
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
  {
    std::lock_guard lock(sslMu_);
    // Taken out: the SSL may add records (a read's answer) while this write is under way. Both
    // buffers keep their room, so that a batch allocates nothing.
    sending_.clear();
    sending_.swap(records_.out);
  }
  if (sending_.empty() && owed_.empty()) co_return beast::error_code();
  co_return co_await sendRaw(asio::buffer(sending_));
}

template <class Stream>
asio::awaitable<std::tuple<beast::error_code, std::size_t>> FramedConn<Stream>::readTls() {
  for (;;) {
    // As many records as are here and fit, before waiting for more; the lock is taken per
    // record, so that the writer's records interleave.
    std::size_t total = 0;
    beast::error_code failed;
    bool answer = false;
    while (total < reader_.spaceSize()) {
      std::lock_guard lock(sslMu_);
      const std::size_t before = records_.out.size();
      ERR_clear_error();
      const int n =
          SSL_read(ssl_, reader_.space() + total,
                   static_cast<int>(std::min<std::size_t>(reader_.spaceSize() - total, INT_MAX)));
      // Whether reading made the SSL send something (an alert, a key update's answer).
      if (records_.out.size() > before) answer = true;
      if (n > 0) {
        total += static_cast<std::size_t>(n);
        continue;
      }
      if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ) failed = sslError(n);
      break;
    }
    {
      std::lock_guard lock(sslMu_);
      blocks_.swap(records_.used);
    }
    ahead_->give(blocks_);
    if (answer) co_await onWriter(flushTlsLocked());
    if (total > 0) co_return std::tuple{beast::error_code(), total};
    if (failed) co_return std::tuple{failed, std::size_t{0}};
    // The SSL asks for more once it has taken every byte: the blocks received ahead first, in
    // order, then the socket's end as the thread met it, else a read of the socket here.
    beast::error_code ended;
    switch (ahead_->take(blocks_, ended)) {
      case ReceiveAhead::State::blocks: {
        std::lock_guard lock(sslMu_);
        for (auto& b : blocks_) records_.in.push_back(std::move(b));
        blocks_.clear();
        continue;
      }
      case ReceiveAhead::State::receiving:
        co_await ahead_->wait();
        continue;
      case ReceiveAhead::State::ended:
        if (ended == asio::error::eof) ended = asio::ssl::error::stream_truncated;
        co_return std::tuple{ended, std::size_t{0}};
      case ReceiveAhead::State::mine:
        break;
    }
    auto b = ahead_->block();
    auto [ec, got] = co_await beast::get_lowest_layer(stream_).async_read_some(
        asio::buffer(b.bytes.data(), b.bytes.size()), nothrow);
    if (ec == asio::error::eof) ec = asio::ssl::error::stream_truncated;
    if (ec) {
      blocks_.push_back(std::move(b));
      ahead_->give(blocks_);
      co_return std::tuple{ec, std::size_t{0}};
    }
    b.end = got;
    {
      std::lock_guard lock(sslMu_);
      records_.in.push_back(std::move(b));
    }
    // A read this large means the peer sends in bulk: the socket goes to the thread until it
    // falls quiet.
    if (aheadFrom_ > 0 && got >= aheadFrom_ && !deadline_ && split_) ahead_->start();
  }
}

template <class Stream>
beast::error_code FramedConn<Stream>::sealBytes(const unsigned char* d, std::size_t left) {
  // The lock is taken per record's worth, so that the reader's decryption is never held up for
  // long.
  constexpr std::size_t step = 16384;
  while (left > 0) {
    std::lock_guard lock(sslMu_);
    ERR_clear_error();
    const int n = SSL_write(ssl_, d, static_cast<int>(std::min(left, step)));
    if (n <= 0) {
      sealError_ = sslError(n);
      sealBroken_.store(true, std::memory_order_release);
      return sealError_;
    }
    d += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

template <class Stream>
beast::error_code FramedConn<Stream>::seal(std::span<const OutMessage> msgs) {
  if constexpr (plain) {
    return asio::error::operation_not_supported;
  } else {
    std::lock_guard turn(sealMu_);
    if (sealShut_) return websocket::error::closed;
    if (sealBroken_.load(std::memory_order_acquire)) return sealError_;
    // Small messages are copied together into whole records; a large one with room for its
    // header is sealed from where it is (a 32 KiB frame is two full records).
    constexpr std::size_t inPlaceFrom = 4096;
    sealStage_.clear();
    auto sealStaged = [&] {
      beast::error_code ec;
      if (!sealStage_.empty()) ec = sealBytes(sealStage_.data(), sealStage_.size());
      sealStage_.clear();
      return ec;
    };
    for (const auto& m : msgs) {
      const auto op = m.binary ? wsframe::Opcode::binary : wsframe::Opcode::text;
      const std::size_t n = m.data.size();
      if (m.headRoom && n >= inPlaceFrom) {
        if (auto ec = sealStaged()) return ec;
        unsigned char head[wsframe::maxServerHeader];
        const std::size_t h = wsframe::putHeader(head, op, n);
        // The room is the message's own (OutMessage::headRoom).
        auto* start = static_cast<unsigned char*>(const_cast<void*>(m.data.data())) - h;
        std::memcpy(start, head, h);
        if (auto ec = sealBytes(start, h + n)) return ec;
        continue;
      }
      const std::size_t at = sealStage_.size();
      sealStage_.resize(at + wsframe::maxServerHeader + n);
      const std::size_t h = wsframe::putHeader(sealStage_.data() + at, op, n);
      if (n > 0) std::memcpy(sealStage_.data() + at + h, m.data.data(), n);
      sealStage_.resize(at + h + n);
    }
    return sealStaged();
  }
}

template <class Stream>
asio::awaitable<beast::error_code> FramedConn<Stream>::flush() {
  co_await lockWrites();
  beast::error_code ec;
  if (closeSent_) {
    ec = websocket::error::closed;
  } else if (sealBroken_.load(std::memory_order_acquire)) {
    ec = sealError_;
  } else {
    layOut({});  // the pongs owed, if any
    if (!parts_.empty()) ec = co_await writeParts();
    if (!ec) ec = co_await flushTls();
  }
  unlockWrites();
  co_return ec;
}

template <class Stream>
asio::awaitable<beast::error_code> FramedConn<Stream>::writeParts() {
  if (parts_.empty() && owed_.empty()) co_return beast::error_code();
  if constexpr (plain) {
    co_return co_await sendRaw(parts_);
  } else {
    if (ssl_ != nullptr) {
      // Every record of the batch into the BIO, then one socket write.
      {
        std::lock_guard turn(sealMu_);
        if (sealBroken_.load(std::memory_order_acquire)) co_return sealError_;
        for (const auto& p : parts_) {
          if (auto ec = sealBytes(static_cast<const unsigned char*>(p.data()), p.size())) {
            co_return ec;
          }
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
asio::awaitable<void> FramedConn<Stream>::sendClose(std::uint16_t code, std::string reason) {
  co_await onWriter(sendCloseHere(code, std::move(reason)));
}

template <class Stream>
asio::awaitable<void> FramedConn<Stream>::sendCloseHere(std::uint16_t code, std::string reason) {
  co_await lockWrites();
  if (!closeSent_) {
    closeSent_ = true;
    {
      std::lock_guard lock(turnMu_);
      directShut_ = true;
    }
    {
      // Nothing sealed elsewhere may follow the close frame.
      std::lock_guard turn(sealMu_);
      sealShut_ = true;
    }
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
    beast::flat_buffer& buf, wsframe::Slice* slice) {
  using Kind = wsframe::Reader::Event::Kind;
  if (pending_) return std::nullopt;
  for (;;) {
    auto e = reader_.next(buf, slice);
    switch (e.kind) {
      case Kind::needMore:
        return std::nullopt;
      case Kind::message:
        return std::tuple{beast::error_code(), e.binary};
      case Kind::ping: {
        std::lock_guard lock(pongMu_);
        pongs_.push_back(std::move(e.text));
        continue;
      }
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
  setTimeout(std::chrono::seconds(5));
  boost::system::error_code ec;
  if constexpr (plain) {
    sock.shutdown(tcp::socket::shutdown_send, ec);
  } else if (ssl_ != nullptr) {
    // The socket's last bytes are read here, and it closes below.
    ahead_->stop();
    // close_notify; the peer's comes with its last bytes below.
    {
      std::lock_guard lock(sslMu_);
      ERR_clear_error();
      SSL_shutdown(ssl_);
    }
    co_await onWriter(flushTlsLocked());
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
  if (split_) asio::post(split_->ex, [w = split_] { w->close(); });
}

template <class Stream>
asio::awaitable<std::tuple<beast::error_code, bool>> FramedConn<Stream>::read(
    beast::flat_buffer& buf, wsframe::Slice* slice) {
  using Kind = wsframe::Reader::Event::Kind;
  reading_ = true;
  auto leave = [this](bool ended) {
    reading_ = false;
    if (ended) readEnded_ = true;
    notify();
  };
  for (;;) {
    if (auto r = readBuffered(buf, slice)) {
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
    bool owed = false;
    {
      std::lock_guard lock(pongMu_);
      owed = !pongs_.empty();
    }
    if (owed) co_await onWriter(flushPongs());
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
  co_await sendClose(failCode_ != 0 ? failCode_ : code, std::string(reason));
  // The peer's answer: read by the reader when one is under way, else here.
  beast::flat_buffer discard;
  while (!peerClosed_ && !readEnded_) {
    if (reading_) {
      co_await waitEvent();
      continue;
    }
    discard.clear();
    co_await read(discard, nullptr);
  }
  co_await teardown(!readEnded_ && !reading_);
}

}  // namespace devserver::detail
