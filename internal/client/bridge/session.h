// The attached bridge session and its bridged connections. The session (reader, writer,
// heartbeat, connection table) runs on one strand; each bridged connection runs on a strand of
// its own, possibly on other threads. Between them, work is posted to the owning strand; the
// outbound queues, which every connection feeds, are the one place guarded by a lock.
#pragma once

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/client/bridge/bridge.h"
#include "internal/client/bridge/fair_queue.h"
#include "internal/client/bridge/frames.h"
#include "internal/client/bridge/wire.h"
#include "internal/client/bridge/ws.h"

namespace burrow::bridge {

class session;

// The error_code of a locally closed bridged connection (errClosedPipe as an error_code).
const boost::system::error_code& closedPipeCode();
// The error_code of a full data queue (errBackpressure as an error_code).
const boost::system::error_code& backpressureCode();
// The bridge's error for an error_code: the sentinels for the two codes above.
Error toError(const boost::system::error_code& ec);
// True for errors that only mark an ended or closed connection.
bool isClosedError(const boost::system::error_code& ec);

// One queued WebSocket message.
struct outbound {
  bool binary = false;
  frameBuf data;
  std::uint32_t conn = 0;  // on the data queue: the connection it belongs to
  bool framed = false;     // data is already the WebSocket frame (WsMessage::framed)
};

// A data frame from the reader on its way to its connection, the id in its first 4 bytes: in a
// pooled frame, or still in place in the bridge's receive buffer until the connection's thread
// copies it into one of its own.
struct inFrame {
  inFrame() = default;
  inFrame(frameBuf f) : owned(std::move(f)) {}       // NOLINT: implicit on purpose
  inFrame(wsframe::InPlace f) : in(std::move(f)) {}  // NOLINT: implicit on purpose
  const char* data() const { return in.block ? in.bytes.data() : owned.data(); }
  std::size_t size() const { return in.block ? in.bytes.size() : owned.size(); }

  frameBuf owned;
  wsframe::InPlace in;
};

// One visitor connection inside the bridge, as an Asio AsyncStream for the TLS layer.
class bridgeConn : public std::enable_shared_from_this<bridgeConn> {
 public:
  using executor_type = boost::asio::any_io_executor;
  using lowest_layer_type = bridgeConn;
  static constexpr std::size_t incomingCapacity = 64;

  bridgeConn(std::uint32_t id, std::shared_ptr<session> s, boost::asio::any_io_executor ex,
             std::string peer, std::string sni, std::string alpn);

  executor_type get_executor() const { return ex_; }
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer buf) {
          startRead(buf, HandlerT(std::move(handler)));
        },
        token, firstBuffer(buffers));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, frameBuf frame, std::size_t n) {
          auto ec = Write(std::move(frame));
          boost::asio::post(ex_, boost::asio::append(std::move(handler), ec, ec ? 0 : n));
        },
        token, makeFrame(buffers), boost::asio::buffer_size(buffers));
  }

  enum class Offer { taken, done, full };
  // The session's reader hands over a whole data frame; the payload starts at byte 4. The frame
  // reaches the connection's strand in the order of the offers.
  Offer offer(frameBuf&& frame);
  // As offer, but a frame taken is left with the reader, in `later`, to go with others in one
  // hand-over (handOver) once the reader has nothing more at hand. Frames in place are copied
  // out on the connection's strand, which lets the bridge's buffer go at once.
  Offer offerLater(inFrame&& frame, std::vector<inFrame>& later);
  void handOver(std::vector<inFrame> frames);

  // For a TLS layer that pulls its input: copies up to n bytes not yet read (the rest of the
  // current payload, then the queued ones in order) and returns their count; 0 when nothing
  // is queued or the connection is torn down.
  std::size_t takeInput(char* out, std::size_t n);
  // On the connection's strand: something is queued to read.
  bool hasInput() const { return !tornDown_ && (bufPos_ < buf_.size() || !incoming_.empty()); }
  // Nothing is left to read and nothing more will come.
  bool inputEnded() const { return readEnd_ && !hasInput(); }
  // What reading reports at the end: empty after a plain end, the closed-pipe error after a reset.
  const boost::system::error_code& readError() const { return readErr_; }
  // Completes once something is queued to read or the reading side has ended (at once if so);
  // a cancelled wait completes with operation_aborted.
  template <class Token>
  auto async_wait_input(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler) { startRead({}, HandlerT(std::move(handler)), true); }, token);
  }
  // Sends one frame that already carries the id; a failure resets the connection.
  boost::system::error_code Write(frameBuf frame);
  // Where this connection's frames come from.
  framePool& frames() const;

  // From any thread; the connection's strand acts on them after every frame offered before.
  void remoteEnd();
  void remoteReset();
  void Close() { remoteReset(); }
  void fullClose() { remoteReset(); }
  bool isDone() const { return done_.load(std::memory_order_acquire); }
  // Serving has ended and its clean-up is on its way to the session: the table entry no longer
  // stands for a live connection. Set from the connection's strand, read on the session's.
  void markServed() { served_.store(true, std::memory_order_release); }
  bool served() const { return served_.load(std::memory_order_acquire); }
  // Frames offered and not yet taken by a read, including those still on their way.
  std::size_t queued() const { return queued_.load(std::memory_order_acquire); }
  // The session's reader waits for this connection's next read: that read tells the session.
  void wantDrain(bool on) { drainWanted_.store(on, std::memory_order_release); }
  // The session's reader alone: waits for a drain that ran out in a row, and where the frames
  // held for this connection's next hand-over are (npos: none).
  int drainMisses = 0;
  std::size_t offerSlot = std::numeric_limits<std::size_t>::max();
  // On the connection's strand: fn runs once when the connection is torn down (serving waits on
  // it); at once when it already is.
  void onDone(std::function<void()> fn) {
    if (tornDown_) {
      fn();
      return;
    }
    onDone_ = std::move(fn);
  }

  std::uint32_t id() const { return id_; }
  const std::string& peer() const { return peer_; }
  const std::string& sni() const { return sni_; }
  const std::string& alpn() const { return alpn_; }
  // Where the connection's record in the service's registry is kept up to date; null without a
  // registry.
  tunnel::ConnectionRegistry::Tracker* tracker() const { return tracker_.get(); }
  void setTracker(std::unique_ptr<tunnel::ConnectionRegistry::Tracker> t) {
    tracker_ = std::move(t);
  }
  static std::string LocalAddr() { return "bridge"; }
  const std::string& RemoteAddr() const { return peer_; }

 private:
  using HandlerT =
      boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  template <class Buffers>
  static boost::asio::mutable_buffer firstBuffer(const Buffers& b) {
    for (auto it = boost::asio::buffer_sequence_begin(b); it != boost::asio::buffer_sequence_end(b);
         ++it) {
      boost::asio::mutable_buffer m(*it);
      if (m.size() > 0) return m;
    }
    return {};
  }

  template <class Buffers>
  frameBuf makeFrame(const Buffers& b) const {
    frameBuf frame = frames().take();
    std::string& f = frame.bytes();
    f.resize(4 + boost::asio::buffer_size(b));
    f[0] = static_cast<char>(id_ >> 24);
    f[1] = static_cast<char>(id_ >> 16);
    f[2] = static_cast<char>(id_ >> 8);
    f[3] = static_cast<char>(id_);
    boost::asio::buffer_copy(boost::asio::buffer(f.data() + 4, f.size() - 4), b);
    return frame;
  }

  void startRead(boost::asio::mutable_buffer buf, HandlerT handler, bool waitOnly = false);
  // On the connection's strand: an offered frame arrives, the teardown runs.
  void take(frameBuf frame);
  void tearDown();
  // A queued frame has been taken off incoming_.
  void tookFrame();
  // Completes the pending read if anything can be handed out. A read is completed where it
  // stands (now) only from a handler of the connection's own that runs nothing after it; else
  // it is posted, so that a read never completes inside its own start.
  void serveRead(bool now = false);
  void completeRead(boost::system::error_code ec, std::size_t n, bool clearSlot = true,
                    bool now = false);

  std::uint32_t id_;
  std::shared_ptr<session> session_;
  boost::asio::any_io_executor ex_;
  std::string peer_, sni_, alpn_;
  std::unique_ptr<tunnel::ConnectionRegistry::Tracker> tracker_;

  // Set by the first teardown request, on whichever thread: offers and writes stop at once.
  std::atomic<bool> done_{false};
  std::atomic<std::size_t> queued_{0};
  std::atomic<bool> drainWanted_{false};
  std::atomic<bool> served_{false};
  // The rest belongs to the connection's strand.
  ring<frameBuf> incoming_;
  frameBuf buf_;  // current frame; bytes before bufPos_ are handed out (or the id)
  std::size_t bufPos_ = 0;
  boost::system::error_code readErr_;
  bool readEnd_ = false;
  bool tornDown_ = false;
  std::function<void()> onDone_;

  std::optional<HandlerT> pending_;
  boost::asio::mutable_buffer pendingBuf_;
  bool pendingWait_ = false;  // the pending operation waits for input and reads nothing
};

class session final : public tunnel::AttachedSession, public std::enable_shared_from_this<session> {
 public:
  static constexpr std::size_t controlCapacity = 64;
  static constexpr std::size_t dataCapacity = 256;
  // One write of the writer carries every queued control message and at most this many data
  // messages or bytes.
  static constexpr std::size_t batchFrames = 64;
  static constexpr std::size_t batchBytes = 256 * 1024;
  // Over a WebSocket that seals ahead: no further batch is sealed while this much that is sealed
  // waits for a write, which bounds how far data can get ahead of a control message queued later.
  static constexpr std::size_t sealAheadBytes = 256 * 1024;

  session(boost::asio::any_io_executor ex, std::unique_ptr<WsConn> ws,
          std::shared_ptr<const config::Config> cfg, std::map<std::string, config::Route> routes,
          const Dependencies& deps, std::chrono::milliseconds heartbeat,
          std::chrono::milliseconds idle);
  ~session() override;

  // AttachedSession
  Context done() const override { return done_; }
  boost::asio::awaitable<void> close(std::string reason) override;
  std::string endReason() const override { return closeReason_; }

  void start();  // writer, heartbeat, reader
  // Something arrived from the server: restarts the idle clock and ends a stall.
  void touch();
  // The status of the attached session, which stall reports repeat with their Stalled field.
  void setStatus(tunnel::Status status) { status_ = std::move(status); }

  // Queues (offered without waiting); from any thread.
  void sendControl(const serverControl& msg);
  void sendReset(std::uint32_t id, std::string_view code);
  void sendEnd(std::uint32_t id);
  boost::system::error_code sendData(frameBuf frame);

  // Bridged connections.
  void handleOpen(std::uint32_t id, std::string peer, std::string sni, std::string alpn);
  void endFromServer(std::uint32_t id);
  void resetFromServer(std::uint32_t id, std::string_view code = {});
  void resetConn(std::uint32_t id, std::string_view code);

  // Paces one connection's target-to-visitor copy, on the connection's strand: true at once
  // while the data queue has room for another frame, else when it has; false once the session
  // has ended or the wait is cancelled.
  boost::asio::awaitable<bool> waitDataRoom();
  // A connection the reader waits for has taken a frame; any thread.
  void drained();
  // Serving of bc is over: its reset (when code is not empty), its "end" (when the relay left it
  // unsent) and the release of its table entry happen on the session's strand, in that order.
  void finishConn(std::shared_ptr<bridgeConn> bc, std::string code, bool sendEndToo);

  const Dependencies& deps() const { return deps_; }
  // Frames and copy buffers of this session's data path.
  framePool& frames() const { return *frames_; }
  // The reason of the first close; empty while the session runs.
  const std::string& closeReasonText() const { return closeReason_; }
  std::size_t liveConns() const { return conns_.size(); }
  std::chrono::milliseconds heartbeatPeriod() const { return heartbeat_; }
  std::chrono::milliseconds idleLimit() const { return idle_; }
  bool isDone() const { return doneFlag_.load(std::memory_order_acquire); }

 private:
  // Each task holds the session until it ends.
  boost::asio::awaitable<void> readLoop(std::shared_ptr<session> self);
  boost::asio::awaitable<void> writeLoop(std::shared_ptr<session> self);
  boost::asio::awaitable<void> heartbeatLoop(std::shared_ptr<session> self);
  boost::asio::awaitable<void> writeWatchdog(std::shared_ptr<session> self);
  // Follows how long the server has been quiet at wall time t (ms); a changed stall is
  // reported. Returns when to look again for the stall's next second, if ever sooner than the
  // next heartbeat tick.
  std::chrono::steady_clock::time_point noteQuiet(std::int64_t t);
  void reportStatus();
  void handleControl(std::string_view raw);
  // Gives a connection on another strand that is more than half full a moment to drain.
  boost::asio::awaitable<void> awaitDrain(bridgeConn& bc);
  // The connection the frame was queued to, if any. The frame itself may wait with the reader
  // until handOffers.
  std::shared_ptr<bridgeConn> handleBinary(inFrame&& msg);
  // The reader's frames of this read go to their connections, one hand-over per connection.
  // Before the reader waits for anything, and before any control message is handled, so that
  // an end or a reset still follows every frame of its connection.
  void handOffers();
  void wakeWriter();
  // The transport's own sending failed after a write returned: the writer writes to learn why.
  void sendFailed();
  // Under qmu_: moves every queued control message, then data messages in turns up to one
  // batch, into out (the first `controls` of them are control messages); returns how many
  // paced copies the freed room wakes.
  std::size_t takeBatch(std::vector<outbound>& out, std::size_t& controls);
  // Under qmu_, after a message was queued: whether the producer writes the queue itself (it
  // then owns directBatch_), else wakes the writer if it waits.
  enum class Writer { busy, wake, direct, seal, sealElsewhere };
  Writer afterQueued(std::size_t& roomWake);
  // After afterQueued said direct: the producer writes the batch itself, from its own thread,
  // as far as the socket takes it without waiting; the writer finishes whatever it cannot.
  void writeDirect(std::size_t roomWake);
  // Outside qmu_, what afterQueued decided: wake the writer, write the batch, or seal it here or
  // on a connection thread.
  void startWriting(Writer next, std::size_t roomWake);
  // Over a WebSocket that seals ahead, with the seal turn and sealBatch_ taken: seals it, and
  // what queues meanwhile while little is sealed, then sends it from this thread if the writer
  // sleeps. The writer sends the rest.
  void sealAndSend(std::size_t roomWake);
  // Seals the batch taken for sealing and gives up the sealing turn.
  void sealTaken(std::size_t roomWake);
  // Another thread (the writer, or a producer) asked this one to seal: takes the seal turn and
  // a batch if the turn is free and something is queued.
  void sealAsked();
  // With directBusy_ taken: sends what is sealed without waiting, and seals and sends what
  // queues meanwhile, a few rounds; then wakes the writer if anything is left.
  void sendSealed();
  bool queuedLocked() const {
    return !control_.empty() || !data_.empty() || !handoffControl_.empty() || !handoffData_.empty();
  }
  // Wakes up to n paced copies that wait for room, the longest waiting first; takes qmu_ itself.
  void wakeRoom(std::size_t n = std::numeric_limits<std::size_t>::max());
  void closeDetached(std::string reason);
  // Removes bc's table entry if it still refers to bc (a newer connection may have its id). On
  // the session's strand.
  void releaseConn(const bridgeConn& bc);
  // Removes the entries of connections whose serving has ended but whose clean-up has not yet
  // reached the session's strand. On the session's strand.
  void releaseServed();
  // A handshake or a connection has ended and freed its memory: free memory goes back to the
  // system shortly.
  void settleMemory();
  void armTrim();  // on the session's strand
  void waitTrim(std::chrono::steady_clock::time_point at);
  boost::asio::awaitable<void> serveConn(std::shared_ptr<session> self,
                                         std::shared_ptr<bridgeConn> bc, config::Route route);
  static boost::asio::awaitable<void> closeTask(std::shared_ptr<session> self, std::string reason);

  boost::asio::any_io_executor ex_;
  std::unique_ptr<WsConn> ws_;
  std::shared_ptr<const config::Config> cfg_;
  std::map<std::string, config::Route> routes_;
  Dependencies deps_;
  std::chrono::milliseconds heartbeat_;
  std::chrono::milliseconds idle_;

  // Declared before everything that holds frames, so that it is destroyed after them.
  std::unique_ptr<framePool> frames_;
  // Guards control_, data_, writerIdle_ and roomWaiters_; held for queue operations only.
  std::mutex qmu_;
  ring<outbound> control_;
  fairQueue<outbound> data_;
  bool writerIdle_ = false;  // the writer waits on writerWake_ for a message
  // A producer writes a batch itself (writeDirect); the writer stays asleep meanwhile.
  bool directBusy_ = false;
  // Taken from the queues by a direct write that the transport refused: the writer's next
  // batch begins with the control messages, and its data with the data messages.
  std::vector<outbound> handoffControl_, handoffData_;
  // A direct write left bytes unsent: the writer's next write sends them, even with nothing
  // else to send.
  bool owed_ = false;
  // The direct write's batch, its while directBusy_ is set.
  std::vector<outbound> directBatch_;
  std::size_t directControls_ = 0;
  std::vector<WsMessage> directMessages_;
  bool directWrites_ = false;  // the WebSocket takes writes from any thread (set once, at start)
  bool framesOwn_ = false;     // producers frame and mask their data messages (set once)
  // The WebSocket seals ahead (set once, at start): messages leave the queues only by the seal
  // turn, which its holder (a producer mostly, or a connection thread the writer asks) seals;
  // the writer and direct writes then only send what is sealed.
  bool sealAhead_ = false;
  bool sealBusy_ = false;  // under qmu_: the seal turn is taken
  // Under qmu_: a connection thread is asked to seal (sealAsked) and has not yet looked; it
  // takes the turn only if it is free then.
  bool sealAsked_ = false;
  std::vector<outbound> sealBatch_;  // the seal turn's
  std::size_t sealControls_ = 0;
  std::vector<WsMessage> sealMessages_;
  // Paced copies waiting for room, each on its own timer on its connection's strand.
  std::deque<std::weak_ptr<boost::asio::steady_timer>> roomWaiters_;
  boost::asio::steady_timer writerWake_;
  boost::asio::steady_timer heartbeatTimer_;
  boost::asio::steady_timer watchdogTimer_;
  boost::asio::steady_timer trimTimer_;
  bool trimArmed_ = false;
  // A trim is asked for and not yet done: later requests need not reach the session's strand.
  std::atomic<bool> trimWanted_{false};
  std::atomic<std::chrono::steady_clock::rep> lastSettle_{0};  // of the latest request
  std::atomic<std::uint32_t> settledSinceTrim_{0};             // handshakes and ends
  boost::asio::steady_timer drainWake_;
  bool writing_ = false;
  std::chrono::steady_clock::time_point writeStarted_;
  // The writer's batch, kept between writes so that it does not allocate.
  std::vector<outbound> batch_;
  std::vector<WsMessage> batchMessages_;

  Context done_;
  CancelFunc setDone_;
  Context closed_;  // ends when the first close has finished
  CancelFunc setClosed_;
  enum class CloseState { open, closing, closed } closing_ = CloseState::open;
  std::atomic<bool> doneFlag_{false};  // set when the close begins; read from any thread
  std::string closeReason_;

  std::unordered_map<std::uint32_t, std::shared_ptr<bridgeConn>> conns_;
  // The reader's: frames offered and taken, not yet handed over, by connection.
  std::vector<std::pair<std::shared_ptr<bridgeConn>, std::vector<inFrame>>> offers_;
  // Connections whose id a newer "open" took over: still served, no longer in the table, and
  // torn down by the close like the others.
  std::vector<std::weak_ptr<bridgeConn>> replaced_;
  std::atomic<std::int64_t> lastRecv_{0};
  tunnel::Status status_;
  std::chrono::seconds stalled_{0};
  WallJumpWatch jumps_;  // from the session's start, checked on the heartbeat's timer
};

}  // namespace burrow::bridge
