// The relay benchmark's bridge client over one transport; relay_bridge_ws.cpp and
// relay_bridge_wss.cpp instantiate it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

#include "bench/relay/relay.h"
#include "internal/client/common/tls_stream.h"
#include "tools/devserver/record_bio.h"

namespace relaybench {

// The client's masking key (any key will do; the server unmasks every byte all the same).
inline constexpr unsigned char maskKey[4] = {0x5a, 0xc3, 0x19, 0xe7};

// A masked client frame of a whole message.
inline std::string textFrame(std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(0x81));
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(0x80 | payload.size()));
  } else {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  }
  f.append(reinterpret_cast<const char*>(maskKey), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    f.push_back(static_cast<char>(payload[i] ^ maskKey[i % 4]));
  }
  return f;
}

// Binary frames of connection id + payload, the payload the same bytes every time: masked once,
// so that a frame costs its few header bytes.
class MaskedFrames {
 public:
  static constexpr std::size_t perWrite = 8;
  MaskedFrames() : payload_(framePayload) {
    for (std::size_t i = 0; i < payload_.size(); ++i) payload_[i] = 'd' ^ maskKey[i % 4];
  }
  void clear() {
    count_ = 0;
    parts_.clear();
  }
  void add(std::uint32_t conn, std::size_t n) {
    auto& h = heads_[count_++];
    const std::size_t len = 4 + n;
    std::size_t at = 0;
    h[at++] = 0x82;
    if (len < 126) {
      h[at++] = static_cast<unsigned char>(0x80 | len);
    } else {
      h[at++] = 0x80 | 126;
      h[at++] = static_cast<unsigned char>(len >> 8);
      h[at++] = static_cast<unsigned char>(len & 0xff);
    }
    for (int i = 0; i < 4; ++i) h[at++] = maskKey[i];
    for (int i = 0; i < 4; ++i) {
      h[at++] = static_cast<unsigned char>(conn >> (24 - 8 * i)) ^ maskKey[i];
    }
    parts_.push_back(asio::buffer(h.data(), at));
    parts_.push_back(asio::buffer(payload_.data(), n));
  }
  bool empty() const { return count_ == 0; }
  bool full() const { return count_ == perWrite; }
  const std::vector<asio::const_buffer>& buffers() const { return parts_; }

 private:
  std::vector<unsigned char> payload_;
  std::array<std::array<unsigned char, 12>, perWrite> heads_{};
  std::size_t count_ = 0;
  std::vector<asio::const_buffer> parts_;
};

// The server's frames (never masked, never fragmented) out of large reads.
class RawReader {
 public:
  struct Frame {
    bool binary = false;
    std::size_t size = 0;
    std::uint32_t conn = 0;  // binary frames
    std::string text;
  };
  RawReader() : buf_(256 * 1024) {}
  asio::mutable_buffer space() {
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    return asio::buffer(buf_.data() + end_, buf_.size() - end_);
  }
  void commit(std::size_t n) { end_ += n; }
  // The next whole frame, or, of a binary frame, its header once read (its payload is skipped
  // as it arrives).
  std::optional<Frame> next() {
    skip();
    if (skip_ > 0) return std::nullopt;
    const std::size_t avail = end_ - begin_;
    if (avail < 2) return std::nullopt;
    const unsigned char* p = buf_.data() + begin_;
    std::size_t len = p[1] & 0x7f, head = 2;
    if (len == 126) {
      if (avail < 4) return std::nullopt;
      len = (std::size_t{p[2]} << 8) | p[3];
      head = 4;
    } else if (len == 127) {
      if (avail < 10) return std::nullopt;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
      head = 10;
    }
    const unsigned op = p[0] & 0x0f;
    Frame f;
    f.size = len;
    if (op == 2) {
      // Whole headers and connection ids only (the id follows the header).
      if (avail < head + 4) return std::nullopt;
      f.binary = true;
      for (int i = 0; i < 4; ++i) f.conn = (f.conn << 8) | p[head + i];
      begin_ += head;
      skip_ = len;
      skip();
      return f;
    }
    if (avail < head + len) {
      if (head + len > buf_.size()) throw std::runtime_error("bench: server frame too large");
      return std::nullopt;
    }
    f.text.assign(reinterpret_cast<const char*>(p + head), len);
    begin_ += head + len;
    if (op != 1) return next();  // control frames: nothing to count
    return f;
  }

 private:
  void skip() {
    const std::size_t n = std::min(skip_, end_ - begin_);
    begin_ += n;
    skip_ -= n;
  }

  std::vector<unsigned char> buf_;
  std::size_t begin_ = 0, end_ = 0, skip_ = 0;
};

// The TLS bridge's socket calls on threads of their own, for bulk runs: one thread receiving
// and decrypting (or encrypting and sending) a whole bridge saturates before the server does,
// so the client's thread only runs the TLS and these move the bytes. Buffers go back and forth
// by swapping, a few of them at a time.
class SocketThreads {
 public:
  explicit SocketThreads(int fd) : fd_(fd) {
    // Never blocked in a call, so that stopping takes at most one poll's wait.
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    receiver_ = std::thread([this] { receive(); });
    sender_ = std::thread([this] { send(); });
  }
  SocketThreads(const SocketThreads&) = delete;
  SocketThreads& operator=(const SocketThreads&) = delete;
  ~SocketThreads() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    receiver_.join();
    sender_.join();
  }
  // The blocks received so far behind r's (the blocks it has read go back to the receiver);
  // false at the end of the stream or on an error.
  bool take(devserver::RecordBuffers& r) {
    std::unique_lock lock(mu_);
    for (auto& b : r.used) empty_.push_back(std::move(b.bytes));
    r.used.clear();
    cv_.notify_all();
    cv_.wait(lock, [&] { return !filled_.empty() || ended_; });
    if (filled_.empty()) return false;
    for (auto& [buf, got] : filled_) r.in.push_back({std::move(buf), 0, got});
    filled_.clear();
    return true;
  }
  // Hands out over to the sender (out comes back empty, with room from earlier use); waits
  // while a few are still unsent. False once a send failed.
  bool give(std::vector<unsigned char>& out) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return toSend_.size() < 4 || failed_; });
    if (failed_) return false;
    toSend_.push_back(std::move(out));
    out.clear();
    if (!spent_.empty()) {
      out.swap(spent_.back());
      spent_.pop_back();
    }
    cv_.notify_all();
    return true;
  }

 private:
  // Waits until fd is ready for ev, or stop is asked (checked every 20 ms).
  bool ready(short ev) {
    pollfd p{fd_, ev, 0};
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stop_) return false;
      }
      if (::poll(&p, 1, 20) > 0) return true;
    }
  }
  void receive() {
    for (;;) {
      std::vector<unsigned char> buf;
      {
        std::unique_lock lock(mu_);
        if (empty_.empty() && filled_.size() < 8) empty_.emplace_back(256 * 1024);
        cv_.wait(lock, [&] { return !empty_.empty() || stop_; });
        if (stop_) return;
        buf = std::move(empty_.back());
        empty_.pop_back();
      }
      ssize_t n;
      for (;;) {
        n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n >= 0 || errno != EAGAIN || !ready(POLLIN)) break;
      }
      std::lock_guard lock(mu_);
      if (n <= 0) {
        ended_ = true;
        cv_.notify_all();
        return;
      }
      filled_.emplace_back(std::move(buf), static_cast<std::size_t>(n));
      cv_.notify_all();
    }
  }
  void send() {
    for (;;) {
      std::vector<unsigned char> buf;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !toSend_.empty() || stop_; });
        if (toSend_.empty()) return;
        buf = std::move(toSend_.front());
        toSend_.pop_front();
      }
      std::size_t at = 0;
      while (at < buf.size()) {
        const ssize_t n = ::send(fd_, buf.data() + at, buf.size() - at, MSG_NOSIGNAL);
        if (n > 0) {
          at += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN && ready(POLLOUT)) {
          continue;
        } else {
          break;
        }
      }
      std::lock_guard lock(mu_);
      if (at < buf.size()) failed_ = true;
      buf.clear();
      spent_.push_back(std::move(buf));
      cv_.notify_all();
    }
  }

  int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false, ended_ = false, failed_ = false;
  std::deque<std::pair<std::vector<unsigned char>, std::size_t>> filled_;
  std::vector<std::vector<unsigned char>> empty_, spent_;
  std::deque<std::vector<unsigned char>> toSend_;
  std::thread receiver_, sender_;
};

// The bridge's bytes after the upgrade: straight on the socket (ws), or, over TLS, records run
// on buffers of our own, so that one socket read or write carries many records rather than one.
template <class Stream>
class RawIo {
 public:
  static constexpr bool tls = std::is_same_v<Stream, burrow::TlsStream>;
  explicit RawIo(Stream& s) : s_(s) {
    if constexpr (tls) {
      SSL* ssl = s.native_handle();
      if (ssl != nullptr && SSL_pending(ssl) == 0 && BIO_ctrl_pending(SSL_get_rbio(ssl)) == 0 &&
          BIO_ctrl_wpending(SSL_get_wbio(ssl)) == 0) {
        if (records_.attach(ssl)) {
          SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE);
          ssl_ = ssl;
        }
      }
    }
  }
  // From here on the socket calls run on threads of their own (TLS only, when taken over).
  void useSocketThreads() {
    if constexpr (tls) {
      if (ssl_ != nullptr) {
        threads_ =
            std::make_unique<SocketThreads>(beast::get_lowest_layer(s_).socket().native_handle());
      }
    }
  }
  asio::awaitable<std::tuple<beast::error_code, std::size_t>> readSome(asio::mutable_buffer b) {
    if constexpr (!tls) {
      co_return co_await beast::get_lowest_layer(s_).async_read_some(b, nothrow);
    } else {
      if (ssl_ == nullptr) co_return co_await s_.async_read_some(b, nothrow);
      auto* p = static_cast<unsigned char*>(b.data());
      for (;;) {
        std::size_t total = 0;
        while (total < b.size()) {
          const int n = SSL_read(ssl_, p + total, static_cast<int>(b.size() - total));
          if (n > 0) {
            total += static_cast<std::size_t>(n);
            continue;
          }
          if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ) {
            co_return std::tuple{beast::error_code(asio::error::connection_reset), total};
          }
          break;
        }
        if (!records_.out.empty()) co_await flush();
        if (total > 0) co_return std::tuple{beast::error_code(), total};
        if (threads_) {
          if (!threads_->take(records_)) {
            co_return std::tuple{beast::error_code(asio::error::eof), std::size_t{0}};
          }
          continue;
        }
        devserver::RecordBuffers::Block in;
        if (!records_.used.empty()) {
          in = std::move(records_.used.back());
          records_.used.clear();
        } else {
          in.bytes.resize(256 * 1024);
        }
        auto [ec, got] =
            co_await beast::get_lowest_layer(s_).async_read_some(asio::buffer(in.bytes), nothrow);
        if (ec) co_return std::tuple{ec, std::size_t{0}};
        in.begin = 0;
        in.end = got;
        records_.in.push_back(std::move(in));
      }
    }
  }
  template <class Buffers>
  asio::awaitable<void> write(const Buffers& parts) {
    if constexpr (!tls) {
      co_await asio::async_write(beast::get_lowest_layer(s_), parts, asio::use_awaitable);
    } else {
      // Whole records rather than one per piece: the pieces in one buffer first.
      flat_.clear();
      for (const auto& b : parts) {
        const auto* p = static_cast<const unsigned char*>(b.data());
        flat_.insert(flat_.end(), p, p + b.size());
      }
      if (ssl_ == nullptr) {
        // Asio's TLS stream, when it was not taken over.
        co_await asio::async_write(s_, asio::buffer(flat_), asio::use_awaitable);
        co_return;
      }
      const unsigned char* p = flat_.data();
      std::size_t left = flat_.size();
      while (left > 0) {
        const int n = SSL_write(ssl_, p, static_cast<int>(std::min<std::size_t>(left, 1 << 20)));
        if (n <= 0) throw std::runtime_error("bench: TLS write failed");
        p += n;
        left -= static_cast<std::size_t>(n);
      }
      co_await flush();
    }
  }

 private:
  asio::awaitable<void> flush() {
    if (threads_) {
      if (!threads_->give(records_.out)) throw std::runtime_error("bench: TLS send failed");
      co_return;
    }
    sending_.clear();
    sending_.swap(records_.out);
    co_await asio::async_write(beast::get_lowest_layer(s_), asio::buffer(sending_),
                               asio::use_awaitable);
  }

  Stream& s_;
  SSL* ssl_ = nullptr;
  devserver::RecordBuffers records_;
  std::vector<unsigned char> sending_, flat_;
  std::unique_ptr<SocketThreads> threads_;
};

template <class Stream, class... Extra>
asio::awaitable<void> bridge(const Args& a, std::string id, std::string token, Shared& sh,
                             Extra&... extra) {
  auto ex = co_await asio::this_coro::executor;
  websocket::stream<Stream> ws(ex, extra...);
  co_await beast::get_lowest_layer(ws).async_connect(
      tcp::endpoint(asio::ip::make_address(a.host), a.apiPort), asio::use_awaitable);
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
  if constexpr (std::is_same_v<Stream, burrow::TlsStream>) {
    co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  }
  ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& r) {
    r.set(http::field::authorization, "Bearer " + token);
    r.set(http::field::sec_websocket_protocol, "portalwire");
  }));
  ws.auto_fragment(false);
  ws.write_buffer_bytes(framePayload + 64);
  ws.read_message_max(1 << 20);
  co_await ws.async_handshake(a.host, "/api/tunnel/" + id + "/connect", asio::use_awaitable);
  // Beast did the handshake; the messages go raw over the stream, so that the client (one
  // thread) outruns the server it measures: frames pre-masked, many per write, large reads.
  RawIo<Stream> s(ws.next_layer());
  RawReader in;
  const auto attach =
      json::serialize(json::object{{"type", "attach"},
                                   {"token", token},
                                   {"transport", "ws"},
                                   {"routes", json::array{"@"}},
                                   {"client", {{"version", "bench"}, {"max_conns", 256}}}});
  co_await s.write(std::array{asio::buffer(textFrame(attach))});
  MaskedFrames frames;
  // Round trips keep every step on one thread; bulk runs move the socket calls apart.
  if (a.pings == 0) s.useSocketThreads();
  if (a.pings > 0) {
    // Every byte a visitor sends after its ClientHello goes straight back to it.
    const std::size_t helloSize = a.helloSize;
    std::map<std::uint32_t, std::size_t> helloLeft;
    for (;;) {
      auto [ec, n] = co_await s.readSome(in.space());
      if (ec) co_return;
      in.commit(n);
      frames.clear();
      while (auto f = in.next()) {
        if (!f->binary) {
          auto v = json::parse(f->text);
          if (v.at("type").as_string() == "open") {
            helloLeft[static_cast<std::uint32_t>(v.at("conn").to_number<std::int64_t>())] =
                helloSize;
          }
          continue;
        }
        auto& left = helloLeft[f->conn];
        std::size_t echo = f->size - 4;
        const std::size_t hello = std::min(left, echo);
        left -= hello;
        echo -= hello;
        if (echo > 0) frames.add(f->conn, echo);
        if (frames.full()) break;
      }
      if (frames.empty()) continue;
      co_await s.write(frames.buffers());
    }
  }
  std::vector<std::uint32_t> conns;
  bool attached = false;
  while (!attached || sh.upEnded < a.streams) {
    auto [ec, n] = co_await s.readSome(in.space());
    if (ec) co_return;
    in.commit(n);
    while (auto f = in.next()) {
      if (f->binary) {
        sh.upBytes += f->size - 4;
        continue;
      }
      auto v = json::parse(f->text);
      auto type = v.at("type").as_string();
      if (type == "attached") {
        attached = true;
      } else if (type == "open") {
        conns.push_back(static_cast<std::uint32_t>(v.at("conn").to_number<std::int64_t>()));
      } else if (type == "end") {
        ++sh.upEnded;
      }
    }
  }
  sh.upEnd = Clock::now();
  sh.upstreamDone = true;

  // Downstream: round-robin frames over every connection, then an end for each.
  sh.downStart = Clock::now();
  std::size_t sent = 0;
  while (sent < a.bytes) {
    const std::size_t n = std::min(framePayload, a.bytes - sent);
    for (std::size_t i = 0; i < conns.size(); i += MaskedFrames::perWrite) {
      frames.clear();
      for (std::size_t j = i; j < std::min(conns.size(), i + MaskedFrames::perWrite); ++j) {
        frames.add(conns[j], n);
      }
      co_await s.write(frames.buffers());
    }
    sent += n;
  }
  std::string ends;
  for (auto c : conns)
    ends += textFrame(json::serialize(json::object{{"type", "end"}, {"conn", c}}));
  co_await s.write(std::array{asio::buffer(ends)});
  // Wait for the visitors (the server's heartbeat pings stay unread meanwhile).
  while (sh.downDone < a.streams) {
    asio::steady_timer t(ex, std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
  }
}

}  // namespace relaybench
