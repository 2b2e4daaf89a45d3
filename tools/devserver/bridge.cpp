// The bridge endpoint (attach exchange and running sessions) and the public TLS-passthrough
// listener that feeds visitor connections into them.
#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstring>

#include "internal/client/common/format.h"
#include "tools/devserver/clienthello.h"
#include "tools/devserver/server_internal.h"

namespace devserver {

namespace {

std::int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A close frame's reason holds at most 123 bytes.
std::string closeReasonText(std::string s) {
  if (s.size() > 123) s.resize(123);
  return s;
}

void abortSocket(tcp::socket& s) {
  boost::system::error_code ec;
  if (!s.is_open()) return;
  s.set_option(asio::socket_base::linger(true, 0), ec);
  s.close(ec);
}

}  // namespace

beast::flat_buffer BufferPool::take() {
  std::lock_guard lock(mu_);
  if (free_.empty()) return beast::flat_buffer();
  auto b = std::move(free_.back());
  free_.pop_back();
  return b;
}

void BufferPool::give(beast::flat_buffer b) {
  if (b.capacity() == 0) return;
  b.clear();
  std::lock_guard lock(mu_);
  if (free_.size() < keep) free_.push_back(std::move(b));
}

asio::const_buffer VisitorConn::Chunk::view() {
  if (slice) return asio::buffer(slice.data(), slice.size());
  return asio::buffer(static_cast<const char*>(data.data().data()) + offset, data.size() - offset);
}

void VisitorConn::Chunk::dropFront(std::size_t n) {
  if (slice) {
    slice.dropFront(n);
  } else {
    offset += n;
  }
}

bool VisitorConn::takesSlices() {
  std::lock_guard lock(mu);
  return slices < maxSlices;
}

bool VisitorConn::offer(Chunk& chunk, std::size_t cap) {
  const std::size_t n = chunk.size();
  const bool sliced = static_cast<bool>(chunk.slice);
  {
    std::lock_guard lock(mu);
    if (queued + n > cap) return false;
    queue.push_back(std::move(chunk));
    queued += n;
    if (sliced) ++slices;
  }
  return true;
}

VisitorConn::Direct VisitorConn::writeNow(Chunk& chunk) {
  {
    std::lock_guard lock(mu);
    if (sending || !queue.empty() || shutdownQueued) return Direct::no;
    sending = true;
  }
  const auto b = chunk.view();
  const std::size_t n = b.size();
  const ssize_t w = ::send(fd, b.data(), n, MSG_DONTWAIT | MSG_NOSIGNAL);
  const std::size_t done = w > 0 ? static_cast<std::size_t>(w) : 0;
  const bool sliced = static_cast<bool>(chunk.slice);
  std::lock_guard lock(mu);
  sending = false;
  if (done == n) return Direct::sent;
  // The writer sends the rest (or meets the socket's error and resets the visitor).
  chunk.dropFront(done);
  queue.push_back(std::move(chunk));
  queued += n - done;
  if (sliced) ++slices;
  return Direct::queued;
}

void VisitorConn::queueShutdown() {
  {
    std::lock_guard lock(mu);
    shutdownQueued = true;
  }
  bell.try_send(boost::system::error_code());
}

namespace {

std::int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Ends the visitor's tasks and closes its socket on its own strand; abortively (a TCP reset,
// what is queued dropped) unless both directions have already finished.
void shutVisitor(const std::shared_ptr<VisitorConn>& c, bool abortive) {
  c->closed = true;
  {
    std::lock_guard lock(c->mu);
    c->queue.clear();
    c->queued = 0;
    c->slices = 0;
  }
  c->bell.close();
  c->room.close();
  asio::post(c->ex, [c, abortive] {
    if (abortive) {
      abortSocket(c->sock);
    } else {
      boost::system::error_code ec;
      c->sock.close(ec);
    }
  });
}

// Largest payload the bridge reader writes to an idle visitor's socket itself, and the most a
// visitor's thread writes to an idle bridge itself.
constexpr std::size_t directWriteMax = 4096;
// Largest frame of a quiet visitor that goes ahead of the busy ones' turns towards the bridge.
constexpr std::size_t quickFrameMax = 2048;
// Most bytes one socket write of a visitor takes from its queue.
constexpr std::size_t maxWriteBatch = 1 << 20;
constexpr std::size_t maxWriteBuffers = 64;
// Most one write of the bridge takes from its queues: enough for few system calls, little
// enough that a message queued meanwhile soon gets its turn.
constexpr std::size_t maxBridgeBatch = 256 * 1024;
constexpr std::size_t maxBridgeMessages = 256;
// Sealed bytes that may wait for the bridge writer (beyond them frames wait in the visitors'
// turns): enough that the writer always finds a large write ready.
constexpr std::size_t sealAhead = 1024 * 1024;
// A visitor's read fills one frame of 32 KiB with its WebSocket header (4 bytes at this size)
// and connection id: over TLS, two whole records.
constexpr std::size_t visitorRead = 32768 - 4 - frameHeader;

}  // namespace

BridgeSession::BridgeSession(std::shared_ptr<Server::Impl> srv, std::unique_ptr<WsConn> ws,
                             std::string tunnelID, std::string sessionID, std::size_t maxConns)
    : srv_(std::move(srv)),
      ws_(std::move(ws)),
      tunnelID_(std::move(tunnelID)),
      sessionID_(std::move(sessionID)),
      maxConns_(maxConns),
      sealApart_(ws_->sealsApart()),
      wake_(ws_->writeExecutor(), 1),
      hb_(srv_->strand),
      watch_(srv_->strand),
      delay_(srv_->strand),
      lastRecv_(std::chrono::steady_clock::now()) {}

asio::awaitable<void> BridgeSession::run() {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ws_->writeExecutor(), writer(self), asio::detached);
  asio::co_spawn(ex, heartbeat(self), asio::detached);
  asio::co_spawn(ex, watchdog(self), asio::detached);
  co_await reader();
}

template <class F>
void BridgeSession::onSession(F f) {
  asio::post(srv_->strand, [self = shared_from_this(), f = std::move(f)]() mutable { f(); });
}

void BridgeSession::close(std::string reason, std::uint16_t code) {
  if (done_) return;
  std::vector<std::shared_ptr<VisitorConn>> waiting;
  {
    std::lock_guard lock(qmu_);
    done_ = true;
    waiting.swap(roomWaiters_);
  }
  closeReason_ = closeReasonText(reason);
  closeCode_ = code;
  auto conns = std::move(conns_);
  conns_.clear();
  for (auto& [id, c] : conns) shutVisitor(c, true);
  for (auto& c : waiting) c->room.close();
  wakeWriter();
  hb_.cancel();
  watch_.cancel();
  delay_.cancel();
  srv_->sessionClosed(this, reason);
}

void BridgeSession::drop() {
  dropped_ = true;
  ws_->abort();
  close("dropped by fault injection");
}

void BridgeSession::drain(std::string reason) {
  Control m;
  m.type = "drain";
  m.reason = std::move(reason);
  pushControl(m);
}

void BridgeSession::setSilent(bool on) {
  silent_ = on;
  if (!on) wakeWriter();
}

void BridgeSession::sendPing() {
  Control m;
  m.type = "ping";
  m.timeSent = unixMillis();
  pushControl(m);
}

void BridgeSession::pushControl(const Control& msg) {
  if (done_) return;
  bool full = false;
  {
    std::lock_guard lock(qmu_);
    full = control_.size() >= controlQueueCap;
    if (!full) control_.push_back({false, encodeControl(msg), {}});
  }
  if (full) {
    close("control queue full");
    return;
  }
  wakeWriter();
}

void BridgeSession::pushData(const std::shared_ptr<VisitorConn>& c, Outbound msg) {
  bool direct = false;
  {
    std::lock_guard lock(qmu_);
    // A visitor taken out of the session (closed before its lane went) sends nothing more.
    if (done_ || c->closed) return;
    // A small message with nothing ahead of it goes out from here, without a wake of the
    // writer's thread; the turn is taken before the lock goes, so that whatever is queued
    // from now on follows it.
    direct = !sealApart_ && msg.bytes().size() <= directWriteMax && control_.empty() &&
             data_.empty() && !writerHolds_ && !silent_ && ws_->takeTurn();
    if (!direct) {
      const bool quick = msg.bytes().size() <= quickFrameMax;
      data_.push(c, std::move(msg), quick);
    }
  }
  if (direct) {
    writeDirect(std::move(msg));
    return;
  }
  if (sealApart_ && !srv_->strand.running_in_this_thread()) {
    // Sealed here, on the visitor's thread, so that the writer only sends (the session's
    // strand, the bridge reader's thread, leaves it to the writer).
    sealSome();
  } else {
    wakeWriter();
  }
}

void BridgeSession::sealSome(bool once) {
  std::vector<std::shared_ptr<VisitorConn>> room;
  bool first = true;
  for (;;) {
    {
      std::lock_guard lock(qmu_);
      if (first) {
        if (sealing_ || done_ || silent_ || sealed_ >= sealAhead) return;
        sealing_ = true;
        first = false;
      } else if (once || done_ || silent_ || sealed_ >= sealAhead) {
        sealing_ = false;
        return;
      }
      // Control messages first, then visitors' frames in turns.
      sealBatch_.clear();
      while (!control_.empty() && sealBatch_.size() < maxBridgeMessages) {
        sealBatch_.push_back(std::move(control_.front()));
        control_.pop_front();
      }
      std::size_t bytes = 0;
      while (bytes < maxBridgeBatch && sealBatch_.size() < maxBridgeMessages) {
        auto next = data_.pop();
        if (!next) break;
        bytes += next->second.bytes().size();
        sealBatch_.push_back(std::move(next->second));
      }
      if (sealBatch_.empty()) {
        sealing_ = false;
        return;
      }
      if (data_.size() <= dataQueueCap / 2) room.swap(roomWaiters_);
    }
    for (auto& c : room) c->room.try_send(boost::system::error_code());
    room.clear();
    sealMsgs_.clear();
    std::size_t bytes = 0;
    for (const auto& m : sealBatch_) {
      sealMsgs_.push_back({m.binary, m.bytes(), m.binary && m.skip >= wsframe::maxServerHeader});
      bytes += m.bytes().size();
    }
    // A failure is kept by the WebSocket: the writer's next flush reports it and closes.
    const auto ec = ws_->seal(sealMsgs_);
    for (auto& m : sealBatch_) {
      if (m.binary) srv_->buffers.give(std::move(m.frame));
    }
    sealBatch_.clear();
    bool direct = false;
    {
      std::lock_guard lock(qmu_);
      sealed_ += std::max<std::size_t>(bytes, 1);
      if (ec) sealing_ = false;
      // A little, with nothing else sealed before it, goes out from here while the writer is
      // idle, without a wake of its thread.
      direct = !ec && sealed_ <= directWriteMax && !silent_ && ws_->takeTurn();
      if (direct) sealed_ = 0;
    }
    if (direct) {
      writeDirect({});
    } else {
      wakeWriter();
    }
    if (ec) return;
  }
}

void BridgeSession::writeDirect(std::optional<Outbound> msg) {
  beast::error_code ec;
  if (msg) {
    const OutMessage m{msg->binary, msg->bytes()};
    ec = ws_->writeTaken(std::span<const OutMessage>(&m, 1));
    if (msg->binary) srv_->buffers.give(std::move(msg->frame));
  } else {
    ec = ws_->writeTaken({});
  }
  if (ec) {
    onSession([this, why = "write: " + ec.message()] { close(why); });
    return;
  }
  // What the socket did not take is the writer's to send, before anything else.
  if (ws_->owes()) {
    if (sealApart_) {
      std::lock_guard lock(qmu_);
      sealed_ = std::max<std::size_t>(sealed_, 1);
    }
    wakeWriter();
  }
}

std::size_t BridgeSession::queuedData() {
  std::lock_guard lock(qmu_);
  return data_.size();
}

void BridgeSession::ringVisitors() {
  for (auto& c : toRing_) {
    c->ringPending = false;
    c->bell.try_send(boost::system::error_code());
  }
  toRing_.clear();
}

asio::awaitable<void> BridgeSession::writer(std::shared_ptr<BridgeSession> self) {
  std::vector<std::shared_ptr<VisitorConn>> room;
  std::vector<Outbound> batch;
  std::vector<OutMessage> msgs;
  while (sealApart_ && !done_) {
    // Others seal; this only sends what is sealed, in one write, and seals itself only when
    // nothing is ready and nobody else is at it (control messages, or visitors all waiting).
    bool send = false, sealHere = false, kick = false;
    {
      std::lock_guard lock(qmu_);
      const bool waiting = !control_.empty() || data_.size() > 0;
      if (!silent_) {
        if (sealed_ > 0) {
          send = true;
          sealed_ = 0;
          kick = waiting && !sealing_;
        } else {
          sealHere = waiting && !sealing_;
        }
      }
    }
    if (sealHere) {
      sealSome(true);
      continue;
    }
    if (!send) {
      co_await wake_.async_receive(nothrow);
      continue;
    }
    // Room again below the bound: a visitor's thread seals on while this one sends.
    if (kick) asio::post(srv_->visitorExecutor(), [self] { self->sealSome(); });
    writeSince_ = steadyNanos();
    auto ec = co_await ws_->flush();
    writeSince_ = 0;
    if (ec) {
      onSession([this, why = "write: " + ec.message()] { close(why); });
      break;
    }
  }
  while (!sealApart_ && !done_) {
    batch.clear();
    if (!silent_) {
      std::lock_guard lock(qmu_);
      // Control messages first, then visitors' frames in turns; all of it in one write.
      while (!control_.empty() && batch.size() < maxBridgeMessages) {
        batch.push_back(std::move(control_.front()));
        control_.pop_front();
      }
      std::size_t bytes = 0;
      while (bytes < maxBridgeBatch && batch.size() < maxBridgeMessages) {
        auto next = data_.pop();
        if (!next) break;
        auto& msg = next->second;
        bytes += msg.bytes().size();
        batch.push_back(std::move(msg));
      }
      if (data_.size() <= dataQueueCap / 2) room.swap(roomWaiters_);
      writerHolds_ = !batch.empty();
    }
    for (auto& c : room) c->room.try_send(boost::system::error_code());
    room.clear();
    // A direct write's rest is sent by a write of its own when nothing else comes.
    if (batch.empty() && !ws_->owes()) {
      co_await wake_.async_receive(nothrow);
      continue;
    }
    msgs.clear();
    for (const auto& m : batch) {
      msgs.push_back({m.binary, m.bytes()});
    }
    writeSince_ = steadyNanos();
    auto ec = co_await ws_->write(msgs);
    writeSince_ = 0;
    {
      std::lock_guard lock(qmu_);
      writerHolds_ = false;
    }
    for (auto& m : batch) {
      if (m.binary) srv_->buffers.give(std::move(m.frame));
    }
    if (ec) {
      onSession([this, why = "write: " + ec.message()] { close(why); });
      break;
    }
  }
  // The close (its code and reason) and the reading side belong to the session's strand.
  asio::co_spawn(srv_->strand, finishWrites(std::move(self)), asio::detached);
}

asio::awaitable<void> BridgeSession::finishWrites(
    [[maybe_unused]] std::shared_ptr<BridgeSession> self) {
  if (dropped_) co_return;
  ws_->setTimeout(std::chrono::seconds(5));
  co_await ws_->close(closeCode_, closeReason_);
  ws_->abort();
}

asio::awaitable<void> BridgeSession::heartbeat(
    [[maybe_unused]] std::shared_ptr<BridgeSession> self) {
  const auto period = srv_->opt.heartbeat;
  const auto idle = srv_->opt.idleTimeout;
  while (!done_) {
    hb_.expires_after(period);
    auto [ec] = co_await hb_.async_wait(nothrow);
    if (ec || done_) break;
    if (std::chrono::steady_clock::now() - lastRecv_ > idle) {
      close("idle timeout");
      break;
    }
    if (!silent_) sendPing();
  }
}

asio::awaitable<void> BridgeSession::watchdog(
    [[maybe_unused]] std::shared_ptr<BridgeSession> self) {
  const std::int64_t limit =
      std::chrono::duration_cast<std::chrono::nanoseconds>(srv_->opt.visitorStall).count();
  while (!done_) {
    watch_.expires_after(std::chrono::seconds(1));
    auto [ec] = co_await watch_.async_wait(nothrow);
    if (ec || done_) break;
    const std::int64_t nowNs = steadyNanos();
    const std::int64_t writing = writeSince_.load();
    if (writing != 0 &&
        nowNs - writing >
            std::chrono::duration_cast<std::chrono::nanoseconds>(writeStallLimit).count()) {
      close("write: timed out");
      ws_->abort();
      break;
    }
    std::vector<std::shared_ptr<VisitorConn>> stalled;
    for (auto& [id, c] : conns_) {
      auto since = c->writeSince.load();
      if (since != 0 && nowNs - since > limit) stalled.push_back(c);
    }
    for (auto& c : stalled) resetVisitor(c, "visitor_stalled");
  }
}

asio::awaitable<void> BridgeSession::reader() {
  auto self = shared_from_this();
  beast::flat_buffer buf;
  wsframe::Slice slice;
  while (!done_) {
    if (readDelay_.count() > 0) {
      ringVisitors();
      delay_.expires_after(readDelay_);
      co_await delay_.async_wait(nothrow);
      if (done_) break;
    }
    // A data frame stays where the socket read put it and goes to its visitor as a slice; one
    // that cannot (fragmented, or larger than a read) lands in a buffer of its own, which then
    // moves on to its visitor without a copy.
    if (buf.capacity() == 0) buf = srv_->buffers.take();
    auto got = ws_->readBuffered(buf, &slice);
    if (!got) {
      // Everything read so far is handed over: wake the visitors' writers before waiting.
      ringVisitors();
      got = co_await ws_->read(buf, &slice);
    }
    auto [ec, binary] = *got;
    if (ec) {
      auto peer = ws_->peerClose();
      close("read: " + ec.message() + (peer.empty() ? "" : " (close " + peer + ")"));
      break;
    }
    lastRecv_ = std::chrono::steady_clock::now();
    if (slice) {
      handleSlice(std::move(slice));
    } else if (binary) {
      handleFrame(buf);
    } else {
      handleControl(std::string_view(static_cast<const char*>(buf.data().data()), buf.size()));
    }
    buf.clear();
  }
  srv_->buffers.give(std::move(buf));
  ringVisitors();
}

void BridgeSession::handleFrame(beast::flat_buffer& message) {
  auto f = decodeFrame(
      std::string_view(static_cast<const char*>(message.data().data()), message.size()));
  if (!f) return;
  auto it = conns_.find(f->conn);
  if (it == conns_.end()) return;  // unknown or finished connection: dropped
  if (f->payload.empty()) return;
  // A copy: a reset takes the visitor out of conns_.
  auto c = it->second;
  VisitorConn::Chunk chunk;
  chunk.data = std::move(message);
  chunk.offset = frameHeader;
  deliver(c, std::move(chunk));
}

void BridgeSession::handleSlice(wsframe::Slice slice) {
  if (slice.size() < frameHeader) return;
  char id[frameHeader];
  slice.peek(reinterpret_cast<unsigned char*>(id), frameHeader);
  auto f = decodeFrame(std::string_view(id, frameHeader));
  auto it = conns_.find(f->conn);
  if (it == conns_.end()) return;
  slice.dropFront(frameHeader);
  if (slice.size() == 0) return;
  auto c = it->second;
  VisitorConn::Chunk chunk;
  if (c->takesSlices()) {
    chunk.slice = std::move(slice);
  } else {
    // A visitor that lets slices pile up gets copies, so that it pins few of the bridge's reads.
    chunk.data = srv_->buffers.take();
    auto dst = chunk.data.prepare(slice.size());
    slice.peek(static_cast<unsigned char*>(dst.data()), slice.size());
    chunk.data.commit(slice.size());
    slice.release();
  }
  deliver(c, std::move(chunk));
}

void BridgeSession::deliver(const std::shared_ptr<VisitorConn>& c, VisitorConn::Chunk chunk) {
  if (c->closed || c->clientEnded) return;
  // A small payload for an idle visitor goes out at once: no wake of the visitor's thread
  // between the bridge and the socket. Bulk data stays with the visitor's own writer.
  const auto direct = chunk.size() <= directWriteMax ? c->writeNow(chunk) : VisitorConn::Direct::no;
  if (direct == VisitorConn::Direct::sent) {
    srv_->buffers.give(std::move(chunk.data));
    return;
  }
  // The reader never waits for a visitor: one that does not take its data fast enough is reset
  // instead of holding up every other stream of the bridge.
  if (direct == VisitorConn::Direct::queued || c->offer(chunk, srv_->opt.visitorQueue)) {
    if (!c->ringPending) {
      c->ringPending = true;
      toRing_.push_back(c);
    }
  } else {
    srv_->log->printf(
        "bridge %s: visitor conn %d is not taking its data (%d bytes waiting); "
        "resetting it",
        sessionID_, c->id, srv_->opt.visitorQueue);
    srv_->buffers.give(std::move(chunk.data));
    resetVisitor(c, "visitor_stalled");
  }
}

void BridgeSession::handleControl(std::string_view text) {
  auto m = decodeControl(text);
  if (!m) {
    if (!loggedBadControl_) {
      srv_->log->printf("bridge %s: ignoring undecodable control message: %v", sessionID_,
                        m.error());
      loggedBadControl_ = true;
    }
    return;
  }
  if (m->type == "ping") {
    if (silent_) return;
    Control pong;
    pong.type = "pong";
    pong.timeSent = m->timeSent;
    pushControl(pong);
    return;
  }
  if ((m->type != "end" && m->type != "reset") || !m->conn) return;
  auto it = conns_.find(*m->conn);
  if (it == conns_.end()) return;
  auto c = it->second;
  if (m->type == "reset") {
    ++clientResets_[m->code];
    srv_->log->printf("bridge %s: client reset conn %d: %q", sessionID_, c->id, m->code);
    shutVisitor(c, true);
    forget(c);
    return;
  }
  if (c->clientEnded || c->closed) return;
  c->clientEnded = true;
  c->queueShutdown();
}

void BridgeSession::forget(const std::shared_ptr<VisitorConn>& c, bool keepQueued) {
  auto it = conns_.find(c->id);
  if (it != conns_.end() && it->second == c) conns_.erase(it);
  std::deque<Outbound> dropped;
  {
    std::lock_guard lock(qmu_);
    if (keepQueued) {
      data_.finish(c);
    } else {
      dropped = data_.drop(c);
    }
  }
  for (auto& m : dropped) {
    if (m.binary) srv_->buffers.give(std::move(m.frame));
  }
}

void BridgeSession::resetVisitor(const std::shared_ptr<VisitorConn>& c, std::string_view code) {
  if (c->closed) return;
  shutVisitor(c, true);
  forget(c);
  Control m;
  m.type = "reset";
  m.conn = c->id;
  m.code = std::string(code);
  pushControl(m);
}

void BridgeSession::finishVisitor(const std::shared_ptr<VisitorConn>& c) {
  shutVisitor(c, false);
  // Its last frames and its end may still wait for the bridge.
  forget(c, true);
}

void BridgeSession::visitorEnded(const std::shared_ptr<VisitorConn>& c) {
  if (done_ || c->closed) return;
  c->visitorEOF = true;
  Control end;
  end.type = "end";
  end.conn = c->id;
  // Through the data queue, behind the visitor's last frames.
  pushData(c, {false, encodeControl(end), {}});
  if (c->flushed) finishVisitor(c);
}

void BridgeSession::visitorFlushed(const std::shared_ptr<VisitorConn>& c) {
  if (done_ || c->closed) return;
  c->flushed = true;
  if (c->visitorEOF) finishVisitor(c);
}

bool BridgeSession::openVisitor(tcp::socket& sock, std::string peer, std::string sni,
                                std::string alpn, std::string initial) {
  if (done_ || conns_.size() >= maxConns_) return false;
  std::uint32_t id;
  do {
    id = nextConn_++;
  } while (conns_.contains(id));
  auto c = std::make_shared<VisitorConn>(id, std::move(sock), std::move(peer));
  conns_[id] = c;
  Control open;
  open.type = "open";
  open.conn = id;
  open.peer = c->peer;
  open.sni = std::move(sni);
  open.alpn = std::move(alpn);
  pushControl(open);
  std::string_view rest(initial);
  while (!rest.empty()) {
    auto chunk = rest.substr(0, maxPayload);
    Outbound msg{true, {}, srv_->buffers.take()};
    auto space = msg.frame.prepare(frameHeader + chunk.size());
    putConnID(static_cast<char*>(space.data()), id);
    std::memcpy(static_cast<char*>(space.data()) + frameHeader, chunk.data(), chunk.size());
    msg.frame.commit(frameHeader + chunk.size());
    pushData(c, std::move(msg));
    rest.remove_prefix(chunk.size());
  }
  asio::co_spawn(c->ex, visitorReader(shared_from_this(), c), asio::detached);
  asio::co_spawn(c->ex, visitorWriter(shared_from_this(), c), asio::detached);
  return true;
}

asio::awaitable<bool> BridgeSession::waitForRoom(const std::shared_ptr<VisitorConn>& c) {
  for (;;) {
    bool room = false, over = false;
    {
      std::lock_guard lock(qmu_);
      if (done_ || c->closed) {
        over = true;
      } else if (data_.size() < dataQueueCap) {
        room = true;
      } else {
        roomWaiters_.push_back(c);
      }
    }
    if (over) co_return false;
    if (room) co_return true;
    auto [ec] = co_await c->room.async_receive(nothrow);
    if (ec) co_return false;
  }
}

asio::awaitable<void> BridgeSession::visitorReader(
    [[maybe_unused]] std::shared_ptr<BridgeSession> self, std::shared_ptr<VisitorConn> c) {
  for (;;) {
    if (!co_await waitForRoom(c)) co_return;
    // Room for the WebSocket header in front, so that the frame can be sealed in one piece.
    Outbound msg{true, {}, srv_->buffers.take(), wsframe::maxServerHeader};
    auto space = msg.frame.prepare(msg.skip + frameHeader + visitorRead);
    putConnID(static_cast<char*>(space.data()) + msg.skip, c->id);
    auto [ec, n] = co_await c->sock.async_read_some(space + msg.skip + frameHeader, nothrow);
    if (done_ || c->closed) co_return;
    if (ec == asio::error::eof) {
      onSession([this, c] { visitorEnded(c); });
      co_return;
    }
    if (ec) {
      onSession([this, c] { resetVisitor(c, "visitor_reset"); });
      co_return;
    }
    msg.frame.commit(msg.skip + frameHeader + n);
    pushData(c, std::move(msg));
  }
}

asio::awaitable<void> BridgeSession::visitorWriter(
    [[maybe_unused]] std::shared_ptr<BridgeSession> self, std::shared_ptr<VisitorConn> c) {
  std::vector<VisitorConn::Chunk> batch;
  std::vector<asio::const_buffer> buffers;
  for (;;) {
    bool halfClose = false;
    {
      std::lock_guard lock(c->mu);
      std::size_t bytes = 0;
      while (!c->queue.empty() && batch.size() < maxWriteBuffers && bytes < maxWriteBatch) {
        auto& front = c->queue.front();
        bytes += front.size();
        batch.push_back(std::move(front));
        c->queue.pop_front();
      }
      c->queued -= bytes;
      halfClose = batch.empty() && c->shutdownQueued;
      if (!batch.empty()) c->sending = true;
    }
    if (c->closed) co_return;
    if (batch.empty()) {
      if (halfClose) {
        boost::system::error_code ec;
        c->sock.shutdown(tcp::socket::shutdown_send, ec);
        onSession([this, c] { visitorFlushed(c); });
        co_return;
      }
      auto [ec] = co_await c->bell.async_receive(nothrow);
      if (ec) co_return;
      continue;
    }
    buffers.clear();
    std::size_t sliced = 0;
    for (auto& chunk : batch) {
      buffers.push_back(chunk.view());
      if (chunk.slice) ++sliced;
    }
    c->writeSince = steadyNanos();
    auto [ec, n] = co_await asio::async_write(c->sock, buffers, nothrow);
    c->writeSince = 0;
    for (auto& chunk : batch) srv_->buffers.give(std::move(chunk.data));
    batch.clear();
    {
      std::lock_guard lock(c->mu);
      c->sending = false;
      c->slices -= std::min(c->slices, sliced);
    }
    if (ec) {
      onSession([this, c] { resetVisitor(c, "visitor_closed"); });
      co_return;
    }
  }
}

void Server::Impl::sessionClosed(BridgeSession* s, const std::string& reason) {
  auto it = sessions.find(s->tunnelID());
  if (it != sessions.end() && it->second.get() == s) sessions.erase(it);
  log->printf("bridge closed: tunnel %s, session %s: %s", s->tunnelID(), s->id(), reason);
}

asio::awaitable<void> Server::Impl::runBridge(std::unique_ptr<WsConn> ws, std::string tunnelID,
                                              std::string headerToken, std::string peer) {
  auto self = shared_from_this();
  ws->setReadLimit(maxAttachMessage);
  ws->setTimeout(std::chrono::milliseconds(attachTimeout));
  beast::flat_buffer buf;
  auto [ec, binary] = co_await ws->read(buf);
  if (ec) {
    log->printf("bridge from %s for %s: attach read: %s", peer, tunnelID, ec.message());
    ws->abort();
    co_return;
  }
  std::string text = beast::buffers_to_string(buf.data());

  std::string code, why;
  Control attach;
  Tunnel* t = store.find(tunnelID);
  if (binary) {
    code = "bad_attach", why = "expected an attach message, got a binary message";
  } else if (auto m = decodeControl(text); !m) {
    code = "bad_attach", why = m.error().message();
  } else if (m->type != "attach") {
    code = "bad_attach", why = burrow::format("expected attach, got %q", m->type);
  } else {
    attach = std::move(*m);
    bool anyToken = !headerToken.empty() || !attach.token.empty();
    bool headerOK = headerToken.empty() || (t && store.tokenMatches(*t, headerToken));
    bool attachOK = attach.token.empty() || (t && store.tokenMatches(*t, attach.token));
    if (t == nullptr) {
      code = "unknown_tunnel", why = "no such tunnel";
    } else if (!anyToken || !headerOK || !attachOK) {
      code = "bad_token", why = "invalid token for this tunnel";
    } else if (!attach.transport.empty() && attach.transport != "ws") {
      code = "unsupported_transport",
      why = burrow::format("transport %q is not supported", attach.transport);
    } else if (attach.routes.size() > maxRoutes) {
      code = "too_many_routes", why = burrow::format("%d routes, max 128", attach.routes.size());
    } else if (faults.attach.count > 0) {
      --faults.attach.count;
      code = faults.attach.code, why = "injected attach error";
    }
  }
  ws->setTimeout(std::chrono::milliseconds(attachTimeout));
  if (!code.empty()) {
    log->printf("bridge from %s for %s: attach refused: %s (%s)", peer, tunnelID, code, why);
    Control err;
    err.type = "attach_error";
    err.code = code;
    err.reason = why;
    auto wec = co_await ws->write(false, encodeControl(err));
    if (!wec) co_await ws->close(1008, closeReasonText(code));
    ws->abort();
    co_return;
  }

  std::size_t maxConns =
      attach.maxConns > 0 ? static_cast<std::size_t>(attach.maxConns) : defaultClientConns;
  maxConns = opt.ignoreClientMaxConns ? opt.maxConns : std::min(maxConns, opt.maxConns);
  Control ok;
  ok.type = "attached";
  ok.session = "ses_" + randomHex(8);
  ok.routes = attach.routes;
  ok.heartbeatMs = opt.heartbeat.count();
  ok.idleTimeoutMs = opt.idleTimeout.count();
  if (auto wec = co_await ws->write(false, encodeControl(ok)); wec) {
    log->printf("bridge from %s for %s: attach write: %s", peer, tunnelID, wec.message());
    ws->abort();
    co_return;
  }
  ws->setTimeout(std::nullopt);
  ws->setReadLimit(opt.maxMessage);
  // The tunnel may have gone while the attach was answered.
  t = store.find(tunnelID);
  if (t == nullptr || stopping) {
    ws->abort();
    co_return;
  }
  // The writer on a thread of its own, so that the reader and the writer (for wss, decryption
  // and encryption) run at once.
  ws->splitWrites(bridgeWriteExecutor());
  ws->receiveAheadFrom(opt.receiveAheadFrom);
  auto session =
      std::make_shared<BridgeSession>(self, std::move(ws), tunnelID, ok.session, maxConns);
  if (auto it = sessions.find(tunnelID); it != sessions.end()) {
    auto old = it->second;
    old->close("replaced by a new session");
  }
  sessions[tunnelID] = session;
  log->printf("bridge attached: tunnel %s (%s), session %s, %d route(s), client %q", tunnelID,
              t->hostname, ok.session, attach.routes.size(), attach.clientVersion);
  co_await session->run();
}

asio::awaitable<void> Server::Impl::serveVisitor(tcp::socket sock) {
  auto self = shared_from_this();
  boost::system::error_code eec;
  auto remote = sock.remote_endpoint(eec);
  std::string peer = eec ? "unknown" : endpointText(remote);
  auto sp = std::make_shared<tcp::socket>(std::move(sock));
  asio::steady_timer deadline(sp->get_executor());
  deadline.expires_after(std::chrono::seconds(10));
  deadline.async_wait([weak = std::weak_ptr<tcp::socket>(sp)](boost::system::error_code ec) {
    if (ec) return;
    if (auto s = weak.lock()) {
      boost::system::error_code ignore;
      s->close(ignore);
    }
  });
  std::string data;
  HelloResult hello;
  char chunk[4096];
  for (;;) {
    auto [ec, n] = co_await sp->async_read_some(asio::buffer(chunk), nothrow);
    if (ec) {
      if (!data.empty()) log->printf("visitor %s: connection ended inside the client hello", peer);
      co_return;
    }
    data.append(chunk, n);
    hello = parseClientHello(data);
    if (hello.status != HelloStatus::needMore) break;
  }
  deadline.cancel();
  static constexpr unsigned char unrecognizedName[] = {0x15, 0x03, 0x01, 0x00, 0x02, 0x02, 0x70};
  if (hello.status == HelloStatus::invalid) {
    log->printf("visitor %s: %s", peer, hello.error);
    co_return;
  }
  // The store and the sessions live on the server's strand: route there, then come back to
  // this visitor's strand for its socket.
  std::string refusal;
  co_await asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        if (hello.hello.sni.empty()) {
          refusal = "no server name in the client hello";
          co_return;
        }
        Tunnel* t = store.findByServerName(hello.hello.sni);
        auto it = t ? sessions.find(t->id) : sessions.end();
        if (it == sessions.end()) {
          refusal = burrow::format("no attached tunnel for %q", hello.hello.sni);
          co_return;
        }
        std::string alpn;
        for (const auto& p : hello.hello.alpn) alpn += (alpn.empty() ? "" : ",") + p;
        auto session = it->second;
        if (!session->openVisitor(*sp, peer, hello.hello.sni, alpn, std::move(data))) {
          log->printf("visitor %s: bridge for %s is at its connection limit", peer, t->hostname);
        }
      },
      asio::use_awaitable);
  if (refusal.empty()) co_return;
  log->printf("visitor %s: %s", peer, refusal);
  co_await asio::async_write(*sp, asio::buffer(unrecognizedName), nothrow);
  boost::system::error_code ignore;
  sp->shutdown(tcp::socket::shutdown_send, ignore);
  sp->close(ignore);
}

}  // namespace devserver
