// The bridge's WebSocket over one transport. Beast does the upgrade (request, subprotocol and
// header checks); after it the data phase reads and writes RFC 6455 frames directly on the
// transport: one read takes as many messages as it holds, one write carries a whole batch of
// masked frames. Over TLS the data phase runs on the bridge's own TLS I/O (ws_tls_io.h) when it
// can take the connection over from Asio's stream.
//
// One reader (read) and one writer (write, writeMany) may run at once on different threads: the
// writes take turns through a channel, and the state both look at is atomic. Over TLS that holds
// once the connection is on the bridge's own TLS, which is at once after the upgrade unless
// bytes were still arriving while it looked; until then Asio's stream, one engine for both
// directions, wants them on one thread. Included only by the one unit per transport that
// instantiates it.
#pragma once

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <type_traits>

#include "internal/client/bridge/ws_frame.h"
#include "internal/client/bridge/ws_tls_io.h"
#include "internal/client/bridge/ws_transport.h"
#include "internal/client/common/plain_stream.h"
#include "internal/client/common/tls_stream.h"

namespace burrow::bridge::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The transport under Beast's handshake, keeping a copy of what the handshake read: bytes the
// server sent right behind its answer belong to the frames that follow.
template <class Next>
class Recorder {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  explicit Recorder(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      first = *it;
      if (first.size() > 0) break;
    }
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer b) {
          auto ex = asio::get_associated_executor(handler, next_.get_executor());
          next_.async_read_some(
              b, asio::bind_executor(ex, [this, b, h = std::move(handler)](
                                             boost::system::error_code ec, std::size_t n) mutable {
                recorded_.append(static_cast<const char*>(b.data()), n);
                std::move(h)(ec, n);
              }));
        },
        token, first);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

  // What the handshake read beyond the server's answer (a 101 answer has no body).
  std::string leftover() const {
    auto end = recorded_.find("\r\n\r\n");
    if (end == std::string::npos) return {};
    return recorded_.substr(end + 4);
  }
  void forget() { std::string().swap(recorded_); }

 private:
  Next next_;
  std::string recorded_;
};

template <class Next>
class BeastWs final : public DialedWs {
 public:
  static constexpr bool secure = !std::is_same_v<Next, PlainStream>;
  // One read takes this much; a batch of frames to write is about as large.
  static constexpr std::size_t kReadBytes = 256 * 1024;
  // Messages go out in place while at most this many read buffers are held by messages on their
  // way to the connections (besides the one being read into); beyond it they are copied, so
  // that connections slow to take their frames cannot pin more.
  static constexpr std::size_t kInPlaceBuffers = 16;

  BeastWs(asio::any_io_executor ex, std::shared_ptr<asio::ssl::context> tls,
          const std::string& authorization)
      : tls_(std::move(tls)), ws_(make(ex)), turn_(ex, 1), closeWake_(ex, 1), decoder_(kReadBytes) {
    decoder_.allowInPlace(kInPlaceBuffers);
    configure(authorization);
  }

  asio::awaitable<ReadResult> read(std::string& out) override { return readMessage(out, nullptr); }
  asio::awaitable<ReadResult> readInPlace(std::string& out, wsframe::InPlace& in) override {
    return readMessage(out, &in);
  }

 private:
  // With in null, every message is copied into out.
  asio::awaitable<ReadResult> readMessage(std::string& out, wsframe::InPlace* in) {
    out.clear();
    ++readers_;
    if (in) *in = {};
    auto ended = [this](boost::system::error_code ec, bool binary = false) {
      --readers_;
      // A close waiting for the server's answer stops waiting once reading has failed; after a
      // message it looks again, as its caller may read no more and leave the answer to it.
      if (ec) readDone_ = true;
      if (closeSent_) wakeClose();
      return ReadResult{ec, binary};
    };
    bool suspended = false;
    while (true) {
      if (aborted_) co_return ended(asio::error::operation_aborted);
      auto ev = decoder_.next(out, in);
      using Kind = wsframe::Decoder::Kind;
      switch (ev.kind) {
        case Kind::text:
        case Kind::binary:
          // A message that was already here: let the strand's other work (the writer, the
          // connections on this thread) run first, as one read per message would, so that
          // one large read does not hand out a burst that floods the outgoing queue.
          if (!suspended) co_await asio::post(asio::use_awaitable);
          co_return ended({}, ev.kind == Kind::binary);
        case Kind::pong:
          continue;
        case Kind::ping: {
          std::string payload(decoder_.control());
          if (!closeSent_) (void)co_await writeControl(wsframe::Opcode::pong, payload);
          continue;
        }
        case Kind::close:
          if (closeSent_) {
            wakeClose();
          } else {
            // The server closes: answer with its code, as Beast's reader does, and let go.
            auto code = decoder_.closeBody().code;
            co_await sendClose(code == 0 ? std::uint16_t(1000) : code, {});
            co_await teardown();
          }
          co_return ended(websocket::error::closed);
        case Kind::error:
          if (!closeSent_) co_await sendClose(ev.closeCode, {});
          co_await teardown();
          co_return ended(ev.ec);
        case Kind::none:
          break;
      }
      auto [ec, n] = co_await fill();
      suspended = true;
      if (ec && n == 0) co_return ended(ec);
    }
  }

 public:
  asio::awaitable<boost::system::error_code> write(bool binary, asio::const_buffer data) override {
    WsMessage m{binary, data};
    co_return co_await writeMany(std::span<const WsMessage>(&m, 1));
  }

  asio::awaitable<boost::system::error_code> writeMany(
      std::span<const WsMessage> messages) override {
    if (!co_await lockWrite()) co_return asio::error::operation_aborted;
    if (closeSent_) {
      // Nothing follows a close frame.
      unlockWrite();
      co_return asio::error::operation_aborted;
    }
    auto ec = co_await writeOut(messages);
    unlockWrite();
    co_return ec;
  }

  bool messageBuffered() const override { return decoder_.messageReady(); }
  bool writesFromAnyThread() const override { return true; }
  bool takesFramed() const override { return true; }
  // Sealing ahead on the producers' threads works (seal, sealedBytes), but is not offered: over
  // the one bridge connection the hand-offs between threads that it needs cost more than the
  // sealing it moves off the writer, so the writer seals each batch itself, straight from the
  // frames that their producers framed and masked.
  bool sealsAhead() const override { return false; }
  void seal(std::span<const WsMessage> messages) override {
    if constexpr (secure) {
      if (ownReady_.load(std::memory_order_acquire)) sealMessages(messages);
    }
  }
  std::size_t sealedBytes() const override {
    if constexpr (secure) {
      if (ownReady_.load(std::memory_order_acquire)) return own_->sealedBytes();
    }
    return 0;
  }

  std::chrono::steady_clock::time_point sendingSince() const override {
    if constexpr (secure) {
      if (ownReady_.load(std::memory_order_acquire)) return own_->sendingSince();
    }
    return std::chrono::steady_clock::time_point::max();
  }
  void onSendFailure(std::function<void()> fn) override {
    if constexpr (secure) {
      // Kept for a connection that moves over to the bridge's own TLS later.
      sendFailure_ = fn;
      if (own_) own_->onSendFailure(std::move(fn));
    } else {
      (void)fn;
    }
  }

  TryWrite tryWrite(std::span<const WsMessage> messages) override {
    // Counted before the look at aborted_, so that abort() sees this call and waits for it
    // before the descriptor goes.
    direct_.fetch_add(1);
    if (aborted_ || closeSent_ || !turn_.try_send(boost::system::error_code())) {
      direct_.fetch_sub(1);
      return TryWrite::refused;
    }
    TryWrite r = TryWrite::refused;
    // Nothing follows a close frame; owed bytes mean a write is due, which takes these behind
    // them; and over TLS only our own records can be made on this thread.
    bool can = !closeWritten_ && owed_.empty();
    if constexpr (secure) can = can && own_ && !tlsOwed_;
    if (can) {
      if (auto* probe = directWriteProbe.load(std::memory_order_acquire))
        probe->sending(lowest().socket().native_handle());
      if constexpr (secure) {
        // What the socket does not take stays with the TLS layer, owed to the next write; so
        // does a failure, which that write meets again and reports.
        if (!messages.empty()) sealMessages(messages);
        boost::system::error_code ec;
        tlsOwed_ = !own_->trySend({}, ec);
        r = tlsOwed_ ? TryWrite::owed : TryWrite::sent;
      } else {
        out_.lay({}, messages, 0);
        r = sendNow();
      }
    }
    unlockWrite();
    direct_.fetch_sub(1);
    return r;
  }

  asio::awaitable<void> close(std::uint16_t code, std::string_view reason) override {
    if (!closeSent_ && !aborted_) {
      co_await sendClose(code, reason);
      // Until the end of the server's frames is seen: a reader under way takes the answer and
      // wakes this wait, or returns a message and wakes it too; with none, this reads itself.
      while (!readDone_ && !aborted_) {
        if (readers_ > 0) {
          (void)co_await closeWake_.async_receive(use_tuple);
          continue;
        }
        std::string discard;
        while (!aborted_) {
          auto ev = decoder_.next(discard);
          using Kind = wsframe::Decoder::Kind;
          if (ev.kind == Kind::close || ev.kind == Kind::error) break;
          if (ev.kind != Kind::none) {
            // Only between messages: the decoder appends a message's parts to the same string.
            if (ev.kind == Kind::text || ev.kind == Kind::binary) discard.clear();
            continue;
          }
          auto [ec, n] = co_await fill();
          (void)n;
          if (ec) break;
        }
        break;
      }
      co_await teardown();
    }
    abort();
  }

  void setReadLimit(std::size_t bytes) override { decoder_.setLimit(bytes); }
  void trimBuffers() override { decoder_.trim(); }

  void abort() override {
    aborted_ = true;
    waitForDirectWrites();
    if constexpr (secure) {
      if (own_) {
        own_->stopSending();
        own_->stopReading();
      }
    }
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
    turn_.close();
    closeWake_.close();
  }

  beast::tcp_stream& lowest() override { return beast::get_lowest_layer(ws_); }

  asio::awaitable<boost::system::error_code> tlsHandshake(const std::string& host) override {
    if constexpr (secure) {
      auto& tls = next();
      boost::system::error_code ignore;
      asio::ip::make_address(host, ignore);
      if (ignore) SSL_set_tlsext_host_name(tls.native_handle(), host.c_str());
      tls.set_verify_callback(asio::ssl::host_name_verification(host));
      auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, use_tuple);
      co_return ec;
    } else {
      co_return boost::system::error_code{};
    }
  }

  asio::awaitable<boost::system::error_code> handshake(websocket::response_type& res,
                                                       std::string_view host,
                                                       std::string_view target) override {
    auto [ec] = co_await ws_.async_handshake(res, host, target, use_tuple);
    if (!ec) {
      decoder_.append(ws_.next_layer().leftover());
      ws_.next_layer().forget();
      if constexpr (secure) {
        own_ = OwnTls::takeOver(next().native_handle(), lowest().socket());
        if (own_ && sendFailure_) own_->onSendFailure(sendFailure_);
        plainInPlace();
        ownReady_.store(own_ != nullptr, std::memory_order_release);
      }
    }
    co_return ec;
  }

 private:
  websocket::stream<Recorder<Next>> make(asio::any_io_executor ex) {
    if constexpr (secure) {
      return websocket::stream<Recorder<Next>>(ex, *tls_);
    } else {
      return websocket::stream<Recorder<Next>>(ex);
    }
  }

  Next& next() { return ws_.next_layer().next_layer(); }
  // Where frames go after the upgrade: the TLS stream, or the TCP socket itself.
  auto& io() {
    if constexpr (secure) {
      return next();
    } else {
      return beast::get_lowest_layer(ws_).socket();
    }
  }

  // One masked frame of n payload bytes at out (room for wsframe::maxHeader + n); returns its
  // size.
  static std::size_t frame(char* out, wsframe::Opcode op, const char* data, std::size_t n) {
    const auto key = wsframe::maskKey();
    std::size_t h = wsframe::putHeader(out, op, n, key);
    wsframe::mask(out + h, data, n, key);
    return h + n;
  }

  // The bytes of one write (or one seal) in order: frames made here lie one after another in
  // buf (messages not yet framed, framed and masked; framed ones shorter than a limit, copied,
  // so that over TLS they share records); pieces point into buf, or at framed messages where
  // they lie, which are thus neither copied nor touched again.
  struct Layout {
    std::unique_ptr<char[]> buf;
    std::size_t cap = 0;
    std::vector<asio::const_buffer> pieces;

    // first (bytes owed from before) comes ahead of the messages.
    void lay(asio::const_buffer first, std::span<const WsMessage> messages, std::size_t copyBelow) {
      std::size_t need = 0;
      for (const auto& m : messages) {
        if (!m.framed)
          need += wsframe::maxHeader + m.data.size();
        else if (m.data.size() < copyBelow)
          need += m.data.size();
      }
      if (need > cap) {
        cap = std::max(need, kReadBytes + 64 * 1024);
        buf = std::make_unique_for_overwrite<char[]>(cap);
      }
      pieces.clear();
      if (first.size() > 0) pieces.push_back(first);
      std::size_t at = 0, run = 0;
      auto cut = [&] {
        if (at > run) pieces.emplace_back(buf.get() + run, at - run);
        run = at;
      };
      for (const auto& m : messages) {
        const auto* data = static_cast<const char*>(m.data.data());
        const std::size_t n = m.data.size();
        if (!m.framed) {
          at += frame(buf.get() + at, m.binary ? wsframe::Opcode::binary : wsframe::Opcode::text,
                      data, n);
        } else if (n < copyBelow) {
          std::memcpy(buf.get() + at, data, n);
          at += n;
        } else {
          cut();
          pieces.push_back(m.data);
        }
      }
      cut();
    }
  };

  // Over the bridge's own TLS, from any thread: the messages sealed behind every record made
  // before. One sealer at a time, so that one message's records never have another's between
  // them; nothing is sealed behind a close frame (last: these end with it).
  void sealMessages(std::span<const WsMessage> messages, bool last = false) {
    if constexpr (secure) {
      // Framed frames shorter than this are copied together, so that they share records.
      constexpr std::size_t kShareRecords = 4096;
      std::lock_guard lock(sealMu_);
      if (closeSealed_) return;
      closeSealed_ = last;
      sealing_.lay({}, messages, kShareRecords);
      for (const auto& p : sealing_.pieces) (void)own_->seal(p);
    } else {
      (void)messages;
      (void)last;
    }
  }

  // With the write turn, plain TCP: out_'s pieces on the socket without waiting; what it does
  // not take is copied aside, owed (as is everything after a failure, which the next write meets
  // again and reports).
  TryWrite sendNow() {
    const int fd = beast::get_lowest_layer(ws_).socket().native_handle();
    const auto& pieces = out_.pieces;
    std::size_t i = 0, off = 0;  // the first byte not yet sent
    while (i < pieces.size()) {
      constexpr std::size_t kIov = 256;
      iovec iov[kIov];
      std::size_t k = 0;
      for (std::size_t j = i; j < pieces.size() && k < kIov; ++j, ++k) {
        const std::size_t skip = j == i ? off : 0;
        iov[k].iov_base = const_cast<char*>(static_cast<const char*>(pieces[j].data())) + skip;
        iov[k].iov_len = pieces[j].size() - skip;
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = k;
      ssize_t sent = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) break;
      auto left = static_cast<std::size_t>(sent);
      while (i < pieces.size() && left >= pieces[i].size() - off) {
        left -= pieces[i].size() - off;
        ++i;
        off = 0;
      }
      off += left;
    }
    if (i == pieces.size()) return TryWrite::sent;
    for (; i < pieces.size(); ++i, off = 0) {
      const auto* p = static_cast<const char*>(pieces[i].data());
      owed_.insert(owed_.end(), p + off, p + pieces[i].size());
    }
    return TryWrite::owed;
  }

  // More bytes for the decoder. Over the bridge's own TLS while a thread decrypts ahead, they
  // come in the decoder's own blocks where that thread decrypted them, and the decoder's buffer
  // is left alone meanwhile, as that thread may still be writing behind what it handed over.
  asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> fill() {
    if constexpr (secure) {
      while (own_) {
        std::span<char> room;
        if (!own_->decryptingAhead()) room = decoder_.prepare();
        wsframe::Piece piece;
        auto r = co_await readSome(asio::buffer(room.data(), room.size()), &piece);
        if (piece.block) {
          decoder_.feed(piece);
          co_return r;
        }
        // Nothing decrypted ahead after all: room first.
        if (room.empty() && !std::get<0>(r)) continue;
        decoder_.commit(std::get<1>(r));
        co_return r;
      }
    }
    auto room = decoder_.prepare();
    auto r = co_await readSome(asio::buffer(room.data(), room.size()));
    decoder_.commit(std::get<1>(r));
    co_return r;
  }

  asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> readSome(
      asio::mutable_buffer room, wsframe::Piece* piece = nullptr) {
    if constexpr (secure) {
      if (own_) {
        auto r = co_await own_->read(room, piece);
        // What reading made the TLS layer send (an alert, a key update's answer) goes out before
        // the read is told, as Asio's stream does.
        if (own_->hasOutput() && co_await lockWrite()) {
          (void)co_await own_->write({});
          unlockWrite();
        }
        co_return r;
      }
      auto r = co_await io().async_read_some(room, use_tuple);
      if (!std::get<0>(r)) laterTakeOver();
      co_return r;
    } else {
      (void)piece;
      co_return co_await io().async_read_some(room, use_tuple);
    }
  }

  // Asio's stream kept bytes behind the upgrade's answer: once reads have taken them all, and
  // while no write is under way (this holds the turn), the connection moves over after all.
  void laterTakeOver() {
    if (!turn_.try_send(boost::system::error_code())) return;
    own_ = OwnTls::takeOver(next().native_handle(), lowest().socket());
    if (own_ && sendFailure_) own_->onSendFailure(sendFailure_);
    plainInPlace();
    ownReady_.store(own_ != nullptr, std::memory_order_release);
    unlockWrite();
  }

  // Plaintext decrypted ahead goes straight into the decoder's blocks, behind room for the
  // partial frame that a block's bytes may continue (as long as a frame handed out in place).
  void plainInPlace() {
    if constexpr (secure) {
      if (!own_) return;
      own_->plainBlocks([pool = decoder_.blocks()]() mutable { return pool.take(); },
                        decoder_.blocks().blockBytes(), decoder_.partialMost());
    }
  }

  // With the write turn: whatever is owed, then the messages, waiting for the socket.
  asio::awaitable<boost::system::error_code> writeOut(std::span<const WsMessage> messages) {
    if constexpr (secure) {
      if (own_) {
        if (!messages.empty()) sealMessages(messages);
        tlsOwed_ = false;  // this write sends them first
        co_return co_await own_->write({});
      }
    }
    out_.lay(asio::buffer(owed_), messages, 0);
    auto [ec, written] = co_await asio::async_write(io(), out_.pieces, use_tuple);
    (void)written;
    owed_.clear();
    co_return ec;
  }

  // Writes go one at a time: the writer's batches, the reader's pongs, the close, and tryWrite
  // from any thread. The turn is the channel's one slot: taken by a send, given back by a
  // receive.
  asio::awaitable<bool> lockWrite() {
    if (aborted_) co_return false;
    auto [ec] = co_await turn_.async_send(boost::system::error_code(), use_tuple);
    if (ec) co_return false;
    if (aborted_) {
      unlockWrite();
      co_return false;
    }
    co_return true;
  }
  void unlockWrite() {
    (void)turn_.try_receive([](boost::system::error_code) {});
  }
  // After aborted_ or closeSent_ is set, which new tryWrite calls refuse on: waits for one that
  // looked before. It is a few microseconds of copying and one non-blocking send on another
  // thread; the descriptor must not be shut or closed (and its number reused) under it.
  void waitForDirectWrites() {
    if (direct_.load() == 0) return;
    if (auto* probe = directWriteProbe.load(std::memory_order_acquire)) probe->waitedFor();
    while (direct_.load() > 0) std::this_thread::yield();
  }
  // Wakes a close waiting for the reader to see the server's answer (kept if none waits yet).
  void wakeClose() { (void)closeWake_.try_send(boost::system::error_code()); }

  asio::awaitable<boost::system::error_code> writeControl(wsframe::Opcode op,
                                                          std::string_view payload) {
    if (!co_await lockWrite()) co_return asio::error::operation_aborted;
    if (closeWritten_) {
      unlockWrite();
      co_return asio::error::operation_aborted;
    }
    closeWritten_ = op == wsframe::Opcode::close;
    payload = payload.substr(0, wsframe::maxControl);
    char bytes[wsframe::maxHeader + wsframe::maxControl];
    const WsMessage m{false, asio::buffer(bytes, frame(bytes, op, payload.data(), payload.size())),
                      true};
    if constexpr (secure) {
      if (own_ && op == wsframe::Opcode::close) {
        // The close frame is the last message sealed.
        sealMessages(std::span<const WsMessage>(&m, 1), true);
        auto ec = co_await writeOut({});
        unlockWrite();
        co_return ec;
      }
    }
    auto ec = co_await writeOut(std::span<const WsMessage>(&m, 1));
    unlockWrite();
    co_return ec;
  }

  asio::awaitable<void> sendClose(std::uint16_t code, std::string_view reason) {
    closeSent_ = true;
    char body[wsframe::maxControl];
    body[0] = static_cast<char>(code >> 8);
    body[1] = static_cast<char>(code);
    reason = reason.substr(0, wsframe::maxControl - 2);
    if (!reason.empty()) std::memcpy(body + 2, reason.data(), reason.size());
    (void)co_await writeControl(wsframe::Opcode::close, std::string_view(body, 2 + reason.size()));
  }

  // The closing handshake's end on the transport, as Beast's: close_notify over TLS, then the
  // TCP teardown.
  asio::awaitable<void> teardown() {
    if (aborted_) co_return;
    // Every caller has marked the close already, but the reader may get here while the close
    // frame still waits for its turn behind a tryWrite.
    closeSent_ = true;
    waitForDirectWrites();
    if constexpr (secure) {
      if (own_) {
        if (co_await lockWrite()) {
          own_->closeNotify();
          (void)co_await own_->write({});
          // Everything is on the socket before it is shut.
          (void)co_await own_->flush();
          unlockWrite();
        }
        // The server's close_notify, as Asio's shutdown waits for it; the caller bounds the wait.
        char discard[4096];
        while (!aborted_ && !own_->closeNotifyReceived()) {
          auto [ec, n] = co_await own_->read(asio::buffer(discard));
          if (ec) break;
        }
        if (aborted_) co_return;
        own_->stopSending();
        own_->stopReading();
        auto [ec] =
            co_await asio::async_initiate<decltype(use_tuple), void(boost::system::error_code)>(
                [this](auto handler) {
                  async_teardown(beast::role_type::client, lowest(), std::move(handler));
                },
                use_tuple);
        (void)ec;
        co_return;
      }
    }
    auto [ec] = co_await asio::async_initiate<decltype(use_tuple), void(boost::system::error_code)>(
        [this](auto handler) {
          async_teardown(beast::role_type::client, next(), std::move(handler));
        },
        use_tuple);
    (void)ec;
  }

  void configure(const std::string& authorization) {
    websocket::permessage_deflate pmd;
    pmd.client_enable = false;
    pmd.server_enable = false;
    ws_.set_option(pmd);
    websocket::stream_base::timeout t =
        websocket::stream_base::timeout::suggested(beast::role_type::client);
    t.handshake_timeout = websocket::stream_base::none();
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.set_option(websocket::stream_base::decorator([authorization](websocket::request_type& req) {
      req.set(beast::http::field::authorization, authorization);
      req.set(beast::http::field::sec_websocket_protocol, "portalwire");
    }));
  }

  std::shared_ptr<asio::ssl::context> tls_;  // outlives the stream that refers to it
  websocket::stream<Recorder<Next>> ws_;
  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  Signal turn_;                  // the one write under way holds its slot
  Signal closeWake_;             // wakes a close waiting for the reader to see the answer
  std::unique_ptr<OwnTls> own_;  // the TLS after the upgrade, when taken over (gone before ws_)
  wsframe::Decoder decoder_;
  Layout out_;                   // the write turn's holder's
  std::vector<char> owed_;       // the write turn's: bytes that a tryWrite left unsent
  std::atomic<int> direct_ = 0;  // tryWrite calls under way
  bool tlsOwed_ = false;  // a tryWrite left records with the TLS layer that a write must send
  std::atomic<bool> ownReady_ = false;  // own_ is set, for a look from any thread
  std::function<void()> sendFailure_;   // for own_, once it is set
  std::mutex sealMu_;                   // one sealer at a time; guards sealing_, closeSealed_
  Layout sealing_;
  bool closeSealed_ = false;  // the close frame is sealed: nothing is sealed behind it
  std::atomic<int> readers_ = 0;
  std::atomic<bool> closeSent_ = false;  // a close frame is on its way: the reader takes the answer
  bool closeWritten_ = false;  // the close frame has gone (or is going) out: nothing follows
  std::atomic<bool> readDone_ = false;  // a read has failed or seen the close: no more will come
  std::atomic<bool> aborted_ = false;
};

}  // namespace burrow::bridge::detail
