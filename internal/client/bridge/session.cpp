#include "internal/client/bridge/session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/client/bridge/ws_frame.h"
#include "internal/client/common/asio_context.h"
#include "internal/client/common/format.h"
#include "internal/client/common/heap.h"
#include "internal/client/common/task.h"
#include "internal/client/common/timers.h"

namespace asio = boost::asio;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace burrow::bridge {

namespace {

constexpr int kDrainTurns = 256;
// Buffers kept between uses: enough for a busy bridge's frames in flight to be reused.
constexpr std::size_t kIdleFrames = 128;
// This long after the last handshake or connection end, the allocator (and, once no connection
// is left, the pool) give their free memory back.
constexpr auto kTrimAfter = std::chrono::seconds(1);
// Handshakes and ends since the last trim that make a burst (two per connection): after one,
// the threads' allocator caches are emptied too. After fewer they hold little, and emptying them
// would take blocks from the top of small heaps, where they stay once freed.
constexpr std::uint32_t kBurstSettles = 64;
constexpr auto kDrainWait = std::chrono::milliseconds(100);
constexpr int kDrainMisses = 5;
// Largest data frame of a quiet connection that goes ahead of the busy ones' turns.
constexpr std::size_t kQuickFrame = 2048;

// glibc keeps freed memory in its heaps: after a burst of handshakes or connections that can be
// many MiB that only a like burst would use again. After a burst the allocator caches of the
// threads that served it would keep pages too: they are emptied first, each on its own thread,
// and the pages go back once the last has been.
void giveBackMemory(const Dependencies& deps, std::uint32_t settled) {
  if (settled < kBurstSettles) return releaseFreePages();
  auto cached = std::make_shared<CachedBlocks>();
  cached->takeFromThisThread();
  if (deps.onConnectionThreads)
    deps.onConnectionThreads([cached] { cached->takeFromThisThread(); },
                             [cached] { cached->release(); });
  else
    cached->release();
}

WsMessage toMessage(const outbound& m) {
  return WsMessage{m.binary, asio::buffer(m.data.data(), m.data.size()), m.framed};
}

// Whether the calling thread runs ex's handlers at the moment (false when that cannot be told).
bool runningIn(const asio::any_io_executor& ex) {
  if (auto* io = ex.target<asio::io_context::executor_type>()) return io->running_in_this_thread();
  if (auto* st = ex.target<asio::strand<asio::io_context::executor_type>>())
    return st->running_in_this_thread();
  if (auto* st = ex.target<asio::strand<asio::any_io_executor>>())
    return st->running_in_this_thread();
  return false;
}

std::int64_t unixMillis(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch())
      .count();
}

}  // namespace

session::session(asio::any_io_executor ex, std::unique_ptr<WsConn> ws,
                 std::shared_ptr<const config::Config> cfg,
                 std::map<std::string, config::Route> routes, const Dependencies& deps,
                 std::chrono::milliseconds heartbeat, std::chrono::milliseconds idle)
    : ex_(ex),
      ws_(std::move(ws)),
      cfg_(std::move(cfg)),
      routes_(std::move(routes)),
      deps_(deps),
      heartbeat_(heartbeat),
      idle_(idle),
      frames_(std::make_unique<framePool>(kIdleFrames, 4 + maxPayload)),
      writerWake_(ex, asio::steady_timer::time_point::max()),
      heartbeatTimer_(ex),
      watchdogTimer_(ex),
      trimTimer_(ex),
      drainWake_(ex),
      jumps_(deps.clock ? *deps.clock : systemClock(), 2 * heartbeat) {
  batch_.reserve(2 * (controlCapacity + batchFrames));
  batchMessages_.reserve(2 * (controlCapacity + batchFrames));
  directBatch_.reserve(controlCapacity + batchFrames);
  directMessages_.reserve(controlCapacity + batchFrames);
  directWrites_ = ws_ && ws_->writesFromAnyThread();
  framesOwn_ = ws_ && ws_->takesFramed();
  sealAhead_ = directWrites_ && ws_->sealsAhead();
  sealBatch_.reserve(controlCapacity + batchFrames);
  sealMessages_.reserve(controlCapacity + batchFrames);
  std::tie(done_, setDone_) = withCancel(Context());
  std::tie(closed_, setClosed_) = withCancel(Context());
  if (!deps_.clock) deps_.clock = &systemClock();
}

session::~session() {
  setDone_();
  setClosed_();
  // The last of the session's connections has just gone with it; a closed session arms no
  // trim of its own, so its memory goes back now.
  frames_->trim();
  giveBackMemory(deps_, settledSinceTrim_.load(std::memory_order_relaxed));
}

void session::start() {
  auto self = shared_from_this();
  // A task that dies leaves the session unable to read, write or notice silence: it ends the
  // session, so that the run loop sees it and attaches again.
  auto ended = [this, self](std::string task) {
    return taskEnded(deps_.log, "bridge " + task,
                     [self, task] { self->closeDetached(task + " failed"); });
  };
  // A send that failed after its write returned: the writer's next write reports it.
  ws_->onSendFailure([ex = ex_, weak = weak_from_this()] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) s->sendFailed();
    });
  });
  asio::co_spawn(ex_, writeLoop(self), ended("writer"));
  asio::co_spawn(ex_, heartbeatLoop(self), ended("heartbeat"));
  asio::co_spawn(ex_, writeWatchdog(self), ended("write watchdog"));
  asio::co_spawn(ex_, readLoop(self), ended("reader"));
}

void session::touch() {
  lastRecv_.store(unixMillis(*deps_.clock));
  if (stalled_ != std::chrono::seconds(0)) {
    stalled_ = std::chrono::seconds(0);
    reportStatus();
  }
}

void session::reportStatus() {
  if (isDone() || !deps_.report) return;
  tunnel::Status st = status_;
  st.Stalled = stalled_;
  deps_.report(st);
}

std::chrono::steady_clock::time_point session::noteQuiet(std::int64_t t) {
  using std::chrono::milliseconds;
  const std::int64_t quiet = t - lastRecv_.load();
  const std::int64_t stallAfter = 2 * heartbeat_.count();
  std::int64_t untilNext = stallAfter - quiet;  // ms of wall time until the next change
  std::chrono::seconds stalled{0};
  if (quiet >= stallAfter) {
    // Whole seconds, and never 0 s for a stall under a second long.
    stalled = std::max(std::chrono::seconds(quiet / 1000), std::chrono::seconds(1));
    untilNext = 1000 - quiet % 1000;
  }
  if (stalled != stalled_) {
    stalled_ = stalled;
    reportStatus();
  }
  return std::chrono::steady_clock::now() + deps_.clock->realDuration(milliseconds(untilNext));
}

void session::closeDetached(std::string reason) {
  asio::co_spawn(ex_, closeTask(shared_from_this(), std::move(reason)),
                 taskEnded(deps_.log, "bridge close"));
}

asio::awaitable<void> session::closeTask(std::shared_ptr<session> self, std::string reason) {
  co_await self->close(std::move(reason));
}

asio::awaitable<void> session::close(std::string reason) {
  if (closing_ != CloseState::open) {
    co_await waitDone(closed_);
    co_return;
  }
  auto self = shared_from_this();
  closing_ = CloseState::closing;
  closeReason_ = reason;
  doneFlag_.store(true, std::memory_order_release);
  setDone_();
  {
    // Producers check the flag under the lock: nothing is queued after this.
    std::lock_guard lock(qmu_);
    control_.clear();
    data_.clear();
    handoffControl_.clear();
    handoffData_.clear();
  }
  writerWake_.cancel();
  wakeRoom();
  heartbeatTimer_.cancel();
  watchdogTimer_.cancel();
  trimTimer_.cancel();
  drainWake_.cancel();
  // However the close frame goes, later callers must not wait for ever and no connection may
  // outlive the session.
  auto finish = [this] {
    ws_->abort();
    auto conns = std::exchange(conns_, {});
    for (auto& [id, bc] : conns) bc->remoteReset();
    for (auto& w : std::exchange(replaced_, {})) {
      if (auto bc = w.lock()) bc->remoteReset();
    }
    closing_ = CloseState::closed;
    setClosed_();
  };
  try {
    // The server has a while to answer the close frame; then the socket goes.
    Watchdog dog(ex_, [this] { ws_->abort(); });
    dog.arm(deps_.clock->realDuration(deps_.limits.closeWait));
    co_await ws_->close(1001, closeReason(reason));
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

void session::sendFailed() {
  bool wake = false;
  {
    std::lock_guard lock(qmu_);
    owed_ = true;
    wake = std::exchange(writerIdle_, false);
  }
  if (wake) wakeWriter();
}

void session::wakeWriter() {
  // Only the producer that found the writer idle gets here, once per wait of the writer.
  asio::dispatch(ex_, [self = shared_from_this()] { self->writerWake_.cancel(); });
}

void session::wakeRoom(std::size_t n) {
  std::vector<std::shared_ptr<asio::steady_timer>> woken;
  {
    std::lock_guard lock(qmu_);
    while (woken.size() < n && !roomWaiters_.empty()) {
      if (auto timer = roomWaiters_.front().lock()) woken.push_back(std::move(timer));
      roomWaiters_.pop_front();
    }
  }
  for (auto& timer : woken) {
    // The timer belongs to its connection's strand.
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }
}

void session::sendControl(const serverControl& msg) {
  if (isDone()) return;
  std::string text = encodeControl(msg);
  bool full = false;
  Writer next = Writer::busy;
  std::size_t room = 0;
  {
    std::lock_guard lock(qmu_);
    if (isDone()) return;
    if (control_.size() >= controlCapacity) {
      full = true;
    } else {
      control_.push_back(outbound{false, std::move(text)});
      next = afterQueued(room);
    }
  }
  if (full) {
    closeDetached("control queue full");
    return;
  }
  startWriting(next, room);
}

void session::sendReset(std::uint32_t id, std::string_view code) {
  serverControl m;
  m.Type = "reset";
  m.Conn = id;
  m.Code = std::string(code);
  sendControl(m);
}

void session::sendEnd(std::uint32_t id) {
  if (isDone()) return;
  serverControl m;
  m.Type = "end";
  m.Conn = id;
  std::string text = encodeControl(m);
  bool full = false;
  Writer next = Writer::busy;
  std::size_t room = 0;
  {
    std::lock_guard lock(qmu_);
    if (isDone()) return;
    // Each connection sends one end, so ends get room beyond the data frames' bound: a burst of
    // connections finishing together must not close the bridge under every other visitor.
    if (data_.size() >= dataCapacity + maxConnsPerBridge) {
      full = true;
    } else {
      data_.push(id, outbound{false, std::move(text), id});
      next = afterQueued(room);
    }
  }
  if (full) {
    closeDetached("data queue full");
    return;
  }
  startWriting(next, room);
}

boost::system::error_code session::sendData(frameBuf frame) {
  if (isDone()) return closedPipeCode();
  std::uint32_t id = 0;
  if (frame.size() >= 4) {
    auto b = reinterpret_cast<const unsigned char*>(frame.data());
    id = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) |
         std::uint32_t(b[3]);
  }
  // Framed and masked here, on the producer's thread, where the frame kept room for its header:
  // the thread that writes the bridge then only sends it.
  bool framed = false;
  if (framesOwn_ && frame.front() >= wsframe::headerSize(frame.size())) {
    const std::size_t h =
        wsframe::frameInPlace(frame.data(), frame.size(), wsframe::Opcode::binary);
    frame.setFront(frame.front() - h);
    framed = true;
  }
  Writer next = Writer::busy;
  std::size_t room = 0;
  {
    std::lock_guard lock(qmu_);
    if (isDone()) return closedPipeCode();
    if (data_.size() >= dataCapacity) return backpressureCode();
    const bool quick = frame.size() <= kQuickFrame;
    data_.push(id, outbound{true, std::move(frame), id, framed}, quick);
    next = afterQueued(room);
  }
  startWriting(next, room);
  return {};
}

session::Writer session::afterQueued(std::size_t& roomWake) {
  if (sealAhead_) {
    // The sealer looks again before it lets go of the turn; with enough sealed, a write is due,
    // and the writer's next round has the rest sealed.
    if (sealBusy_ || ws_->sealedBytes() >= sealAheadBytes) return Writer::busy;
    // With the writer asleep, the producer seals and sends at once: the shortest way for a lone
    // message. A producer whose connection alone has data queued asks another connection thread
    // to seal, which does while this one encrypts its next frame; with several connections
    // queued, whichever of their producers comes seals. A control message is never left to wait
    // for such a thread: a burst of them must not fill their queue meanwhile.
    if (!writerIdle_ && control_.empty() && data_.queuedConns() <= 1 && deps_.connectionStrand) {
      if (sealAsked_) return Writer::busy;
      sealAsked_ = true;
      return Writer::sealElsewhere;
    }
    sealBusy_ = true;
    roomWake = takeBatch(sealBatch_, sealControls_);
    return Writer::seal;
  }
  // The writer is awake and will find the message; or a direct write is under way, and wakes
  // the writer for whatever it finds queued when it is done.
  if (directBusy_) return Writer::busy;
  if (!writerIdle_) {
    // Woken, the writer runs on the session's thread; a producer there that finds nothing being
    // written is ahead of the writer's turn, and may be one of many (each connection's end
    // sends its reset from there): it writes meanwhile, unless a write is due anyway.
    if (!directWrites_ || !runningIn(ex_) || writing_ || owed_ || !handoffControl_.empty() ||
        !handoffData_.empty())
      return Writer::busy;
  } else if (!directWrites_) {
    writerIdle_ = false;
    return Writer::wake;
  }
  // The writer stays asleep: the socket is this producer's for one batch, which saves the
  // hand-over to the writer's thread and back.
  directBusy_ = true;
  roomWake = takeBatch(directBatch_, directControls_);
  return Writer::direct;
}

void session::startWriting(Writer next, std::size_t roomWake) {
  if (next == Writer::wake) wakeWriter();
  if (next == Writer::direct) writeDirect(roomWake);
  if (next == Writer::seal) sealAndSend(roomWake);
  if (next == Writer::sealElsewhere)
    asio::post(deps_.connectionStrand(), [self = shared_from_this()] { self->sealAsked(); });
}

void session::sealTaken(std::size_t roomWake) {
  if (roomWake > 0) wakeRoom(roomWake);
  for (auto& m : sealBatch_) sealMessages_.push_back(toMessage(m));
  ws_->seal(sealMessages_);
  sealMessages_.clear();
  sealBatch_.clear();
  std::lock_guard lock(qmu_);
  sealBusy_ = false;
}

void session::sealAndSend(std::size_t roomWake) {
  // A few rounds of what queues meanwhile, then the writer's next round takes over.
  constexpr int kRounds = 4;
  for (int round = 1;; ++round) {
    if (roomWake > 0) wakeRoom(roomWake);
    roomWake = 0;
    for (auto& m : sealBatch_) sealMessages_.push_back(toMessage(m));
    // Sealed in the order taken: the seal turn is this thread's until it lets go below.
    ws_->seal(sealMessages_);
    sealMessages_.clear();
    sealBatch_.clear();  // the frames go back to their pool outside qmu_
    bool send = false, wake = false;
    {
      std::lock_guard lock(qmu_);
      if (queuedLocked() && !isDone() && round < kRounds && ws_->sealedBytes() < sealAheadBytes) {
        roomWake = takeBatch(sealBatch_, sealControls_);
        continue;
      }
      sealBusy_ = false;
      // A writer that sleeps stays asleep while this thread sends a little; a bulk of sealed
      // bytes is the writer's to send, so that sealing the next batch (on this or another
      // connection thread) goes on meanwhile. An awake writer finds the bytes in its next round.
      if (writerIdle_ && !directBusy_ && !isDone()) {
        if (ws_->sealedBytes() < sealAheadBytes) {
          directBusy_ = true;
          send = true;
        } else {
          wake = std::exchange(writerIdle_, false);
        }
      }
    }
    if (wake) wakeWriter();
    if (send) sendSealed();
    return;
  }
}

void session::sealAsked() {
  std::size_t wake = 0;
  {
    std::lock_guard lock(qmu_);
    sealAsked_ = false;
    // Someone else sealed meanwhile, or holds the turn and seals what is queued before it lets go.
    if (sealBusy_ || isDone() || !queuedLocked() || ws_->sealedBytes() >= sealAheadBytes) return;
    sealBusy_ = true;
    wake = takeBatch(sealBatch_, sealControls_);
  }
  sealAndSend(wake);
}

void session::sendSealed() {
  constexpr int kRounds = 4;
  for (int round = 1;; ++round) {
    const auto r = ws_->tryWrite({});
    std::size_t roomWake = 0;
    bool wake = false, seal = false;
    {
      std::lock_guard lock(qmu_);
      if (r == WsConn::TryWrite::owed) owed_ = true;
      const bool more = queuedLocked();
      if (r == WsConn::TryWrite::sent && more && round < kRounds && !isDone() && !sealBusy_) {
        // Still this thread's turn to send, and the seal turn is free: what queued meanwhile
        // goes in its next write.
        sealBusy_ = true;
        seal = true;
        roomWake = takeBatch(sealBatch_, sealControls_);
      } else {
        if (owed_ || r == WsConn::TryWrite::refused || more || ws_->sealedBytes() > 0)
          wake = std::exchange(writerIdle_, false);
        directBusy_ = false;
      }
    }
    if (seal) {
      sealTaken(roomWake);
      continue;
    }
    if (wake) wakeWriter();
    return;
  }
}

void session::writeDirect(std::size_t roomWake) {
  // What queued while this producer wrote goes out in its next write, up to a few rounds, rather
  // than in a wake of the writer: each round carries everything that came meanwhile.
  constexpr int kRounds = 4;
  for (int round = 1;; ++round) {
    if (roomWake > 0) wakeRoom(roomWake);
    roomWake = 0;
    directMessages_.clear();
    for (auto& m : directBatch_) directMessages_.push_back(toMessage(m));
    const auto r = ws_->tryWrite(directMessages_);
    directMessages_.clear();
    // The frames go back to their pool before qmu_ is taken; refused ones go to the writer.
    if (r != WsConn::TryWrite::refused) directBatch_.clear();
    bool wake = false;
    {
      std::lock_guard lock(qmu_);
      if (r == WsConn::TryWrite::refused && !isDone()) {
        // Ahead of anything queued since, as they were.
        auto controlsEnd = directBatch_.begin() + static_cast<std::ptrdiff_t>(directControls_);
        handoffControl_.insert(handoffControl_.begin(),
                               std::make_move_iterator(directBatch_.begin()),
                               std::make_move_iterator(controlsEnd));
        handoffData_.insert(handoffData_.begin(), std::make_move_iterator(controlsEnd),
                            std::make_move_iterator(directBatch_.end()));
      }
      directBatch_.clear();
      if (r == WsConn::TryWrite::owed) owed_ = true;
      const bool more = !control_.empty() || !data_.empty();
      if (r == WsConn::TryWrite::sent && more && round < kRounds && !isDone()) {
        // Still this producer's turn: the writer sleeps on.
        roomWake = takeBatch(directBatch_, directControls_);
        continue;
      }
      if (owed_ || !handoffControl_.empty() || !handoffData_.empty() || more)
        wake = std::exchange(writerIdle_, false);
      directBusy_ = false;
    }
    if (wake) wakeWriter();
    return;
  }
}

asio::awaitable<bool> session::waitDataRoom() {
  // Leave room for the end messages of every connection.
  constexpr std::size_t kPacedLimit = dataCapacity - 64;
  auto cs = co_await asio::this_coro::cancellation_state;
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<asio::steady_timer> timer;
  while (!isDone()) {
    {
      std::lock_guard lock(qmu_);
      if (data_.size() < kPacedLimit) break;
      if (!timer)
        timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
      // The wake is posted to this strand, so it cannot come before the wait below begins.
      roomWaiters_.push_back(timer);
    }
    co_await timer->async_wait(use_tuple);
    // A cancelled waiter gives up its wait.
    if (cs.cancelled() != asio::cancellation_type::none) co_return false;
  }
  co_return !isDone();
}

asio::awaitable<void> session::writeLoop([[maybe_unused]] std::shared_ptr<session> self) {
  while (sealAhead_ && !isDone()) {
    // Only sends what is sealed. Batches are sealed by the producers, or by a connection's
    // thread asked here when nobody has the seal turn; without such threads, here.
    bool send = false, kick = false;
    std::size_t wake = 0;
    const bool inline_ = !deps_.connectionStrand;
    {
      std::lock_guard lock(qmu_);
      const bool owed = std::exchange(owed_, false);
      send = owed || ws_->sealedBytes() > 0;
      if (!send && queuedLocked() && !sealBusy_) {
        if (inline_) {
          sealBusy_ = true;
          kick = true;
          wake = takeBatch(sealBatch_, sealControls_);
        } else if (!sealAsked_) {
          sealAsked_ = true;
          kick = true;
        }
      }
      // The next sealer sends, or wakes this wait, once it is done.
      if (!send && !(kick && inline_)) writerIdle_ = true;
    }
    if (kick && inline_) {
      sealTaken(wake);
      continue;
    }
    if (kick) asio::post(deps_.connectionStrand(), [self] { self->sealAsked(); });
    if (!send) {
      writerWake_.expires_at(asio::steady_timer::time_point::max());
      co_await writerWake_.async_wait(use_tuple);
      continue;
    }
    // Takes everything sealed and sends what the socket takes at once; the next batch is
    // sealed on another thread while the rest goes out.
    const auto r = ws_->tryWrite({});
    {
      std::lock_guard lock(qmu_);
      kick = !inline_ && queuedLocked() && !sealBusy_ && !sealAsked_ &&
             ws_->sealedBytes() < sealAheadBytes;
      if (kick) sealAsked_ = true;
    }
    if (kick) asio::post(deps_.connectionStrand(), [self] { self->sealAsked(); });
    if (r == WsConn::TryWrite::sent) continue;
    writing_ = true;
    writeStarted_ = std::chrono::steady_clock::now();
    auto ec = co_await ws_->writeMany({});
    writing_ = false;
    if (ec) {
      if (!isDone()) co_await close("write: " + toError(ec).message());
      co_return;
    }
  }
  while (!isDone()) {
    batch_.clear();
    std::size_t wake = 0, controls = 0;
    bool owed = false;
    {
      std::lock_guard lock(qmu_);
      wake = takeBatch(batch_, controls);
      owed = std::exchange(owed_, false);
      // The next producer either writes by itself or posts the wake to this strand, which runs
      // once the wait has begun.
      if (batch_.empty() && !owed) writerIdle_ = true;
    }
    if (wake > 0) wakeRoom(wake);
    if (batch_.empty() && !owed) {
      writerWake_.expires_at(asio::steady_timer::time_point::max());
      co_await writerWake_.async_wait(use_tuple);
      continue;
    }
    batchMessages_.clear();
    for (auto& m : batch_) batchMessages_.push_back(toMessage(m));
    writing_ = true;
    writeStarted_ = std::chrono::steady_clock::now();
    auto ec = co_await ws_->writeMany(batchMessages_);
    writing_ = false;
    batch_.clear();
    if (ec) {
      if (!isDone()) co_await close("write: " + toError(ec).message());
      co_return;
    }
  }
}

std::size_t session::takeBatch(std::vector<outbound>& out, std::size_t& controls) {
  constexpr std::size_t kPacedLimit = dataCapacity - 64;
  std::size_t bytes = 0, dataTaken = 0, wake = 0;
  // Control messages first, then data in turns over the connections, up to one batch; what a
  // refused direct write gave back goes first in each.
  for (auto& m : handoffControl_) {
    bytes += m.data.size();
    out.push_back(std::move(m));
  }
  handoffControl_.clear();
  while (!control_.empty()) {
    bytes += control_.front().data.size();
    out.push_back(std::move(control_.front()));
    control_.pop_front();
  }
  controls = out.size();
  for (auto& m : handoffData_) {
    bytes += m.data.size();
    out.push_back(std::move(m));
    ++dataTaken;
  }
  handoffData_.clear();
  const std::size_t popped0 = dataTaken;
  while (!data_.empty() && dataTaken < batchFrames && bytes < batchBytes) {
    out.push_back(data_.pop());
    bytes += out.back().data.size();
    ++dataTaken;
  }
  const std::size_t popped = dataTaken - popped0;
  // Each freed slot wakes one paced copy, the longest waiting, rather than all of them; an
  // empty queue wakes every one, so that none waits on a stale turn.
  if (popped > 0 && data_.size() < kPacedLimit && !roomWaiters_.empty())
    wake = data_.empty() ? roomWaiters_.size() : popped;
  return wake;
}

asio::awaitable<void> session::writeWatchdog([[maybe_unused]] std::shared_ptr<session> self) {
  // One timer for every write: a write still running after the limit aborts the socket, which
  // fails the write.
  auto limit = deps_.clock->realDuration(deps_.limits.write);
  while (!isDone()) {
    auto now = std::chrono::steady_clock::now();
    // A transport that sends on a thread of its own may still be sending what a finished write
    // handed it: that send has the same limit.
    auto started = ws_->sendingSince();
    if (writing_) started = std::min(started, writeStarted_);
    if (started != std::chrono::steady_clock::time_point::max() && now - started >= limit) {
      // The stuck write cannot be followed by a close frame: drop the socket, then close with
      // the write's reason before the failed read can claim it.
      ws_->abort();
      co_await close("write: i/o timeout");
      co_return;
    }
    watchdogTimer_.expires_at(
        started != std::chrono::steady_clock::time_point::max() ? started + limit : now + limit);
    co_await watchdogTimer_.async_wait(use_tuple);
  }
}

asio::awaitable<void> session::heartbeatLoop([[maybe_unused]] std::shared_ptr<session> self) {
  auto period = deps_.clock->realDuration(heartbeat_);
  auto next = std::chrono::steady_clock::now() + period;
  // Between ticks the timer also wakes for the stall's seconds, so that its report grows.
  auto quietCheck = next;
  while (!isDone()) {
    heartbeatTimer_.expires_at(std::min(next, quietCheck));
    co_await heartbeatTimer_.async_wait(use_tuple);
    if (isDone()) co_return;
    if (auto jump = jumps_.check()) {
      // The machine slept (or the time was set): the bridge is most likely dead, and the idle
      // check below would misjudge it either way. Attach afresh.
      if (deps_.log)
        deps_.log->printf("clock jumped by %s; reconnecting",
                          formatDuration(std::chrono::round<std::chrono::seconds>(*jump)));
      co_await close("clock jump");
      co_return;
    }
    std::int64_t t = unixMillis(*deps_.clock);
    quietCheck = noteQuiet(t);
    if (std::chrono::steady_clock::now() < next) continue;
    next += period;
    if (t - lastRecv_.load() > idle_.count()) {
      co_await close("idle timeout");
      co_return;
    }
    serverControl ping;
    ping.Type = "ping";
    ping.TimeSent = t;
    sendControl(ping);
  }
}

asio::awaitable<void> session::readLoop([[maybe_unused]] std::shared_ptr<session> self) {
  frameBuf msg;  // kept while messages arrive in place
  while (true) {
    // A close that began while this reader waited for a connection reads the server's answer
    // itself, having found no read under way: a read here would be a second one beside it.
    if (isDone()) {
      offers_.clear();
      co_return;
    }
    // The frames of one socket read go to each connection together; the read after them may
    // wait for the server.
    if (!ws_->messageBuffered()) handOffers();
    if (!msg.pooled()) msg = frames_->take();
    msg.bytes().clear();
    wsframe::InPlace in;
    auto [ec, binary] = co_await ws_->readInPlace(msg.bytes(), in);
    const bool inPlace = in.block != nullptr;
    if (ec) {
      offers_.clear();
      co_await close("read: " + toError(ec).message());
      co_return;
    }
    if (isDone()) {
      offers_.clear();
      co_return;
    }
    touch();
    if (!binary) {
      handOffers();
      handleControl(inPlace ? in.bytes : std::string_view(msg.bytes()));
    } else {
      auto bc = inPlace ? handleBinary(std::move(in)) : handleBinary(std::move(msg));
      // A connection more than half full gets a moment to drain before the next read, so that
      // a busy client slows the bridge down (TCP pushes back on the server) instead of
      // resetting every fast upload. One that does not drain still overflows and is reset; the
      // reader never waits for it beyond that moment.
      if (bc && deps_.connectionStrand) {
        co_await awaitDrain(*bc);
      } else {
        if (bc && bc->queued() > bridgeConn::incomingCapacity / 2) handOffers();
        for (int turn = 0; bc && !bc->isDone() && bc->queued() > bridgeConn::incomingCapacity / 2 &&
                           turn < kDrainTurns;
             ++turn) {
          co_await asio::post(ex_, asio::use_awaitable);
        }
      }
    }
  }
}

void session::settleMemory() {
  // Called from the connections' strands too; the timer and the table are the session's. One
  // trim covers every request made before it runs, so a burst of handshakes posts once.
  lastSettle_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                    std::memory_order_relaxed);
  settledSinceTrim_.fetch_add(1, std::memory_order_relaxed);
  if (trimWanted_.exchange(true, std::memory_order_acq_rel)) return;
  asio::dispatch(ex_, [self = shared_from_this()] { self->armTrim(); });
}

void session::armTrim() {
  if (isDone() || trimArmed_) return;
  trimArmed_ = true;
  waitTrim(std::chrono::steady_clock::now() + kTrimAfter);
}

void session::waitTrim(std::chrono::steady_clock::time_point at) {
  trimTimer_.expires_at(at);
  trimTimer_.async_wait([w = weak_from_this()](boost::system::error_code ec) {
    auto self = w.lock();
    if (!self) return;
    if (!ec && !self->isDone()) {
      // Memory goes back once handshakes and endings have paused for that long: under steady
      // load its pages would be faulted in again at once, and a trim of large heaps holds this
      // strand, and with it the bridge, for milliseconds.
      using steady = std::chrono::steady_clock;
      const steady::time_point quietFrom(steady::duration(self->lastSettle_.load()));
      if (quietFrom + kTrimAfter > steady::now()) return self->waitTrim(quietFrom + kTrimAfter);
    }
    self->trimArmed_ = false;
    self->trimWanted_.store(false, std::memory_order_release);
    if (ec || self->isDone()) return;
    // The pool's idle buffers go too, live connections or not: a burst of handshakes fills it,
    // and idle connections would keep it full; a busy connection takes a buffer back at once.
    self->frames_->trim();
    self->ws_->trimBuffers();
    {
      std::lock_guard lock(self->qmu_);
      self->data_.dropQuietLanes();
    }
    giveBackMemory(self->deps_, self->settledSinceTrim_.exchange(0, std::memory_order_relaxed));
  });
}

asio::awaitable<void> session::awaitDrain(bridgeConn& bc) {
  // The connection runs on another thread: a wait for its next read, bounded in real time. One
  // that missed a few such waits in a row gets no further waits until it has drained by itself,
  // so that a stalled connection pauses the bridge once, briefly, and is then reset when full.
  constexpr std::size_t half = bridgeConn::incomingCapacity / 2;
  if (bc.isDone()) co_return;
  if (bc.queued() <= half) {
    bc.drainMisses = 0;
    co_return;
  }
  if (bc.drainMisses >= kDrainMisses) co_return;
  // What it is to drain must have reached it.
  handOffers();
  bc.wantDrain(true);
  // Set before this look, so that a read in between still wakes the wait below.
  if (bc.queued() > half) {
    drainWake_.expires_after(kDrainWait);
    auto [ec] = co_await drainWake_.async_wait(use_tuple);
    if (!ec && bc.queued() > half)
      ++bc.drainMisses;
    else
      bc.drainMisses = 0;
  }
  bc.wantDrain(false);
}

void session::drained() {
  asio::post(ex_, [self = shared_from_this()] { self->drainWake_.cancel(); });
}

std::shared_ptr<bridgeConn> session::handleBinary(inFrame&& msg) {
  if (msg.size() < 4) return nullptr;
  auto b = reinterpret_cast<const unsigned char*>(msg.data());
  std::uint32_t id = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) |
                     (std::uint32_t(b[2]) << 8) | std::uint32_t(b[3]);
  auto it = conns_.find(id);
  if (it == conns_.end()) return nullptr;
  bridgeConn& bc = *it->second;
  if (bc.offerSlot >= offers_.size() || offers_[bc.offerSlot].first != it->second) {
    bc.offerSlot = offers_.size();
    offers_.emplace_back(it->second, std::vector<inFrame>());
  }
  switch (bc.offerLater(std::move(msg), offers_[bc.offerSlot].second)) {
    case bridgeConn::Offer::taken:
      return it->second;
    case bridgeConn::Offer::done:
      return nullptr;
    case bridgeConn::Offer::full:
      resetConn(id, "upstream_io_error");
      return nullptr;
  }
  return nullptr;
}

void session::handOffers() {
  for (auto& [bc, frames] : offers_) {
    bc->offerSlot = std::numeric_limits<std::size_t>::max();
    if (!frames.empty()) bc->handOver(std::move(frames));
  }
  offers_.clear();
}

void session::handleControl(std::string_view raw) {
  auto decoded = decodeControl(raw);
  if (!decoded) return;
  const serverControl& m = *decoded;
  if (m.Type == "open") {
    if (m.Conn) handleOpen(*m.Conn, m.Peer, m.SNI, m.ALPN);
  } else if (m.Type == "end") {
    if (m.Conn) endFromServer(*m.Conn);
  } else if (m.Type == "reset") {
    if (m.Conn) resetFromServer(*m.Conn, m.Code);
  } else if (m.Type == "ping") {
    serverControl pong;
    pong.Type = "pong";
    pong.TimeSent = m.TimeSent;
    sendControl(pong);
  } else if (m.Type == "drain") {
    if (deps_.log) deps_.log->printf("server drained the bridge: %s", escapeControl(m.Reason));
    closeDetached("server drain");
  }
}

}  // namespace burrow::bridge
