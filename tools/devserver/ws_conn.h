// The bridge's WebSocket on the API port, accepted over one transport: Beast answers the upgrade,
// then the server's own framing (ws_frames.h) carries the messages, so that one large socket read
// yields many frames and everything queued for the bridge leaves in one write. Instantiated once
// per transport, each in units of its own (ws_plain.cpp and ws_plain_io.cpp, ws_tls.cpp and
// ws_tls_io.cpp).
#pragma once

#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/uio.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/beast/websocket.hpp>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>

#include "internal/client/common/plain_stream.h"
#include "internal/client/common/tls_stream.h"
#include "tools/devserver/receive_ahead.h"
#include "tools/devserver/record_bio.h"
#include "tools/devserver/server_internal.h"
#include "tools/devserver/ws_frames.h"

namespace devserver {

// Answers the upgrade in req (with the bridge's subprotocol when selectSubprotocol) and returns
// the connection, or the handshake's error.
asio::awaitable<std::pair<beast::error_code, std::unique_ptr<WsConn>>> acceptWebSocket(
    burrow::PlainStream stream, const Request& req, bool selectSubprotocol);
asio::awaitable<std::pair<beast::error_code, std::unique_ptr<WsConn>>> acceptWebSocket(
    burrow::TlsStream stream, const Request& req, bool selectSubprotocol);

namespace detail {

namespace websocket = beast::websocket;

// Unsent bytes the kernel keeps for the bridge socket: beyond it what is queued waits in the
// session, where visitors take turns, instead of in the socket's buffer (which grows to several
// megabytes on loopback). Much lower costs throughput: the writer then waits for room often.
inline constexpr int bridgeNotSentLowWater = 1024 * 1024;
// Payloads up to this size are copied next to their headers, so that a run of small messages is
// one contiguous piece of a gather write.
inline constexpr std::size_t copySmallerThan = 8192;

template <class Stream>
class FramedConn final : public WsConn {
 public:
  explicit FramedConn(Stream stream)
      : stream_(std::move(stream)),
        reader_(std::numeric_limits<std::size_t>::max()),
        wex_(stream_.get_executor()),
        readEvent_(stream_.get_executor()),
        writeEvent_(std::make_shared<asio::steady_timer>(stream_.get_executor())) {
    readEvent_.expires_at(asio::steady_timer::time_point::max());
    writeEvent_->expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    auto& sock = beast::get_lowest_layer(stream_).socket();
    sock.set_option(tcp::no_delay(true), ec);
    sock.set_option(
        asio::detail::socket_option::integer<IPPROTO_TCP, TCP_NOTSENT_LOWAT>(bridgeNotSentLowWater),
        ec);
    if constexpr (!plain) takeOverTls();
  }
  ~FramedConn() override {
    // The writing socket lives on the writer's context: closed there.
    if (split_) asio::post(split_->ex, [w = split_] { w->close(); });
  }

  // Message reads and writes compile in units of their own (ws_conn_io.h).
  asio::awaitable<std::tuple<beast::error_code, bool>> read(beast::flat_buffer& buf,
                                                            wsframe::Slice* slice) override;
  std::optional<std::tuple<beast::error_code, bool>> readBuffered(beast::flat_buffer& buf,
                                                                  wsframe::Slice* slice) override;
  asio::awaitable<beast::error_code> write(std::span<const OutMessage> msgs) override;
  asio::awaitable<void> close(std::uint16_t code, std::string_view reason) override;
  bool splitWrites(asio::any_io_executor ex) override;
  bool sealsApart() const override {
    if constexpr (plain) {
      return false;
    } else {
      return ssl_ != nullptr && split_ != nullptr;
    }
  }
  beast::error_code seal(std::span<const OutMessage> msgs) override;
  asio::awaitable<beast::error_code> flush() override;
  bool takeTurn() override;
  beast::error_code writeTaken(std::span<const OutMessage> msgs) override;
  bool owes() const override { return owing_.load(std::memory_order_acquire); }
  asio::any_io_executor writeExecutor() const override { return wex_; }

  void setReadLimit(std::size_t n) override { reader_.setLimit(n); }

  std::string peerClose() const override {
    if (!peerClosed_ || peerCode_ == wsframe::closeNone) return {};
    return std::to_string(peerCode_) + " \"" + peerReason_ + "\"";
  }

  void receiveAheadFrom(std::size_t bytes) override { aheadFrom_ = bytes; }

  void setTimeout(std::optional<std::chrono::milliseconds> d) override {
    auto& lowest = beast::get_lowest_layer(stream_);
    deadline_ = d.has_value();
    if (d) {
      // Reads under a deadline are the stream's own, which keeps it.
      if (ahead_) ahead_->pause();
      lowest.expires_after(*d);
    } else {
      lowest.expires_never();
    }
    // The writing socket's deadline runs on its own context.
    if (split_) asio::post(split_->ex, [w = split_, d] { SplitWrites::setDeadline(w, d); });
  }

  void abort() override {
    auto& sock = beast::get_lowest_layer(stream_).socket();
    boost::system::error_code ec;
    if (!sock.is_open()) return;
    // Nothing reads the socket from another thread once it is closed.
    if (ahead_) ahead_->stop();
    sock.set_option(asio::socket_base::linger(true, 0), ec);
    sock.close(ec);
    // The reset goes out once the writing socket, the connection's other descriptor, is closed
    // too; closing it also ends a write under way.
    if (split_) asio::post(split_->ex, [w = split_] { w->close(); });
  }

 private:
  static constexpr bool plain = std::is_same_v<Stream, burrow::PlainStream>;

  // The connection's second descriptor (a dup), whose writes run and complete on the writer's
  // context without a hop through the reader's thread. It is watched for room alone, through an
  // epoll instance of its own registered with that context: were the descriptor itself
  // registered there, every arrival of data would wake the writer's thread too. Shared with what
  // is posted to that context, which may outlive the connection.
  struct SplitWrites {
    SplitWrites(asio::any_io_executor e, int fd, int epollFd)
        : ex(std::move(e)), fd(fd), room(ex), deadline(ex) {
      boost::system::error_code ec;
      room.assign(epollFd, ec);
      if (ec) ::close(epollFd);
    }
    SplitWrites(const SplitWrites&) = delete;
    SplitWrites& operator=(const SplitWrites&) = delete;
    ~SplitWrites() { close(); }
    // On ex.
    bool open() {
      std::lock_guard lock(mu);
      return fd >= 0 && !closing;
    }
    void close() {
      boost::system::error_code ec;
      deadline.cancel();
      // Ends a wait for room under way.
      room.close(ec);
      int f = -1;
      {
        std::lock_guard lock(mu);
        closing = true;
        if (users == 0) std::swap(f, fd);
      }
      if (f >= 0) ::close(f);
    }
    // A direct write's hold on the descriptor, from any thread: -1 once closing; else the
    // descriptor, closed no earlier than the matching release().
    int use() {
      std::lock_guard lock(mu);
      if (fd < 0 || closing) return -1;
      ++users;
      return fd;
    }
    void release() {
      int f = -1;
      {
        std::lock_guard lock(mu);
        if (--users == 0 && closing) std::swap(f, fd);
      }
      if (f >= 0) ::close(f);
    }
    // Until the descriptor has room again (what the epoll instance reported is taken out).
    asio::awaitable<beast::error_code> waitForRoom() {
      epoll_event ev{};
      if (!room.is_open()) co_return asio::error::operation_aborted;
      // Reported before this wait began: the reactor's edge may have come and gone.
      if (::epoll_wait(room.native_handle(), &ev, 1, 0) > 0) co_return beast::error_code();
      auto [ec] = co_await room.async_wait(asio::posix::descriptor_base::wait_read, nothrow);
      if (ec) co_return ec;
      if (!room.is_open()) co_return asio::error::operation_aborted;
      ::epoll_wait(room.native_handle(), &ev, 1, 0);
      co_return beast::error_code();
    }
    // Past d from now a write still under way fails (the descriptor is closed); empty for none.
    static void setDeadline(const std::shared_ptr<SplitWrites>& w,
                            std::optional<std::chrono::milliseconds> d) {
      w->deadline.cancel();
      if (!d || !w->open()) return;
      w->deadline.expires_after(*d);
      w->deadline.async_wait([weak = std::weak_ptr<SplitWrites>(w)](boost::system::error_code ec) {
        auto s = weak.lock();
        if (ec || !s) return;
        s->close();
      });
    }
    asio::any_io_executor ex;
    std::mutex mu;
    // Set under mu; read on ex without it (only ex closes, or lets release() close).
    int fd;
    bool closing = false;  // guarded by mu
    int users = 0;         // guarded by mu
    asio::posix::stream_descriptor room;
    asio::steady_timer deadline;
    // The pieces of the write under way.
    std::vector<iovec> iov;
  };

  // TLS after the handshake runs on record buffers of our own, so that one socket read feeds
  // many records and one socket write carries every record of a batch (Asio's stream moves a
  // record per system call). Only when Asio holds no bytes of the connection; else its stream
  // stays.
  void takeOverTls() {
    if constexpr (!plain) {
      SSL* s = stream_.native_handle();
      if (s == nullptr || SSL_pending(s) != 0 || BIO_ctrl_pending(SSL_get_rbio(s)) != 0 ||
          BIO_ctrl_wpending(SSL_get_wbio(s)) != 0) {
        return;
      }
      // The connection's SSL (owned by the stream, which frees it with its BIO) keeps its
      // buffers between records and writes a whole batch in one call.
      if (!records_.attach(s)) return;
      ahead_.emplace(stream_.get_executor(),
                     beast::get_lowest_layer(stream_).socket().native_handle());
      SSL_clear_mode(s, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE);
      // No renegotiation, so that a write never has to read: reads and writes run on different
      // threads, and only the reader feeds the SSL.
      SSL_set_options(s, SSL_OP_NO_RENEGOTIATION);
      ssl_ = s;
    }
  }
  beast::error_code sslError(int ret);
  asio::awaitable<std::tuple<beast::error_code, std::size_t>> readTls();
  // SSL_write of n bytes in records of at most 16 KiB, the lock taken per record; under sealMu_.
  beast::error_code sealBytes(const unsigned char* p, std::size_t n);
  // Sends the records the SSL wrote; under the write lock.
  asio::awaitable<beast::error_code> flushTls();
  // Under a direct turn: non-blocking sends of what is owed, then of parts, until the socket
  // takes no more; the rest is owed.
  beast::error_code sendNow(std::span<const asio::const_buffer> parts);
  // Gives a direct turn back, waking a write on wex_ that waits for it.
  void giveTurn();
  // Socket writes of the writing side: the second descriptor once split.
  template <class Buffers>
  asio::awaitable<beast::error_code> sendRaw(const Buffers& b);

  // One writer at a time on the socket (the session's writer, the reader answering a ping or a
  // close, or a direct write from another thread). The write state below belongs to whoever
  // holds the turn.
  asio::awaitable<void> lockWrites();
  void unlockWrites();
  // Runs a write-side step on wex_ from the reading side, and waits for it.
  asio::awaitable<void> onWriter(asio::awaitable<void> step);
  asio::awaitable<void> flushPongs();
  asio::awaitable<void> flushTlsLocked();
  // Wakes whoever waits on the reading side's state below.
  void notify() { readEvent_.cancel(); }
  asio::awaitable<void> waitEvent();
  // Frames for msgs (and the pongs owed) laid out in stage_ and parts_.
  void layOut(std::span<const OutMessage> msgs);
  asio::awaitable<beast::error_code> writeParts();
  // Sends a close frame unless one went already.
  asio::awaitable<void> sendClose(std::uint16_t code, std::string reason);
  asio::awaitable<void> sendCloseHere(std::uint16_t code, std::string reason);
  asio::awaitable<std::tuple<beast::error_code, std::size_t>> readSocket();
  // Our end of the connection: TLS close_notify or a TCP half-close, the peer's last bytes (when
  // drain; else a reader sees them), the socket closed.
  asio::awaitable<void> teardown(bool drain);

  Stream stream_;
  wsframe::Reader reader_;
  // Where writes run: the connection's executor, or the writer's after splitWrites.
  asio::any_io_executor wex_;
  std::shared_ptr<SplitWrites> split_;
  // Steady timers that never expire, cancelled to wake waiters: the reading side's on the
  // connection's executor, the writing side's on wex_.
  asio::steady_timer readEvent_;
  // Shared with the wake-ups that direct writes post to wex_.
  std::shared_ptr<asio::steady_timer> writeEvent_;
  // The write turn: taken on wex_ (lockWrites) or, never waiting, from any thread (takeTurn).
  std::mutex turnMu_;
  bool writing_ = false;     // guarded by turnMu_
  bool turnWanted_ = false;  // guarded by turnMu_: a write on wex_ waits for the turn
  bool directShut_ = false;  // guarded by turnMu_: the close frame went, nothing may follow
  // Bytes a direct write left unsent, for the next holder of the turn to send first.
  std::vector<unsigned char> owed_;
  std::vector<unsigned char> owedSending_;
  std::atomic<bool> owing_{false};
  std::vector<iovec> directIov_;
  // Writing side (the turn's holder).
  bool closeSent_ = false;
  std::vector<unsigned char> stage_;
  std::vector<asio::const_buffer> parts_;
  std::vector<unsigned char> sending_;
  // Reading side (the connection's executor).
  bool reading_ = false;
  bool peerClosed_ = false;
  bool readEnded_ = false;
  std::uint16_t failCode_ = 0;
  std::uint16_t peerCode_ = 0;
  std::string peerReason_;
  // A close or failure seen by readBuffered, for read() to act on.
  std::optional<wsframe::Reader::Event> pending_;
  // Pongs owed, queued by the reader for the next write.
  std::mutex pongMu_;
  std::vector<std::string> pongs_;  // guarded by pongMu_
  // Our own TLS I/O (takeOverTls), when taken over. One SSL serves both sides: each SSL and BIO
  // call is made under sslMu_, never a socket call or a suspension.
  std::mutex sslMu_;
  SSL* ssl_ = nullptr;
  RecordBuffers records_;
  // The socket's bytes for the SSL: read by the reader itself, or received ahead by a thread
  // while the peer sends in bulk (from a read of aheadFrom_ bytes on, never under a deadline).
  // Declared after stream_, so that the thread has ended before the socket closes.
  std::optional<ReceiveAhead> ahead_;
  std::size_t aheadFrom_ = 0;
  bool deadline_ = false;
  std::vector<RecordBuffers::Block> blocks_;  // the reader's, moving between ahead_ and records_
  // Held over every SSL_write of WebSocket bytes (a whole batch), so that frames sealed on
  // different threads never interleave; taken before sslMu_. After the close frame nothing more
  // is sealed (sealShut_); a failed seal is kept for the next flush.
  std::mutex sealMu_;
  bool sealShut_ = false;                 // guarded by sealMu_
  std::vector<unsigned char> sealStage_;  // guarded by sealMu_
  std::atomic<bool> sealBroken_{false};
  beast::error_code sealError_;  // set under sslMu_ before sealBroken_
};

// The upgrade answered by Beast over the stream, which then moves on to the framing above.
template <class Stream>
asio::awaitable<std::pair<beast::error_code, std::unique_ptr<WsConn>>> acceptOver(
    Stream stream, const Request& req, bool selectSubprotocol) {
  websocket::stream<Stream> ws(std::move(stream));
  websocket::stream_base::timeout t;
  t.handshake_timeout = std::chrono::seconds(15);
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  ws.set_option(
      websocket::stream_base::decorator([selectSubprotocol](websocket::response_type& res) {
        res.set(http::field::server, "burrow-devserver");
        if (selectSubprotocol) res.set(http::field::sec_websocket_protocol, "portalwire");
      }));
  auto [ec] = co_await ws.async_accept(req, nothrow);
  if (ec) co_return std::pair{ec, std::unique_ptr<WsConn>()};
  co_return std::pair{ec, std::unique_ptr<WsConn>(
                              std::make_unique<FramedConn<Stream>>(std::move(ws.next_layer())))};
}

}  // namespace detail

}  // namespace devserver
