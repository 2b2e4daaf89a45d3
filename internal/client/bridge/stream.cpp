// bridgeConn: the frames of one visitor connection as an Asio stream for the TLS layer. The
// session's reader offers whole frames, reads hand out their payloads in order, and every write
// becomes one data frame on the session's data queue. The reader's side posts to the
// connection's strand; reads and the teardown run there.
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cstring>

#include "internal/client/bridge/session.h"

namespace asio = boost::asio;

namespace burrow::bridge {

namespace {

class bridgeCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "bridge"; }
  std::string message(int v) const override {
    return v == 2 ? tunnel::errBackpressure().message() : errClosedPipe().message();
  }
};

const bridgeCategory& category() {
  static const bridgeCategory c;
  return c;
}

}  // namespace

const boost::system::error_code& closedPipeCode() {
  static const boost::system::error_code ec(1, category());
  return ec;
}

const boost::system::error_code& backpressureCode() {
  static const boost::system::error_code ec(2, category());
  return ec;
}

Error toError(const boost::system::error_code& ec) {
  if (ec == closedPipeCode()) return errClosedPipe();
  if (ec == backpressureCode()) return tunnel::errBackpressure();
  return Error::fromErrorCode(ec);
}

bool isClosedError(const boost::system::error_code& ec) {
  if (!ec) return true;
  return ec == closedPipeCode() || ec == asio::error::eof ||
         ec == asio::ssl::error::stream_truncated || ec == asio::error::operation_aborted ||
         ec == asio::error::bad_descriptor || ec == asio::error::not_connected;
}

bridgeConn::bridgeConn(std::uint32_t id, std::shared_ptr<session> s, asio::any_io_executor ex,
                       std::string peer, std::string sni, std::string alpn)
    : id_(id),
      session_(std::move(s)),
      ex_(ex),
      peer_(std::move(peer)),
      sni_(std::move(sni)),
      alpn_(std::move(alpn)) {}

framePool& bridgeConn::frames() const { return session_->frames(); }

bridgeConn::Offer bridgeConn::offer(frameBuf&& frame) {
  if (isDone()) return Offer::done;
  // Only the session's reader offers, so the count cannot grow between the check and the add.
  if (queued_.load(std::memory_order_acquire) >= incomingCapacity) return Offer::full;
  queued_.fetch_add(1, std::memory_order_acq_rel);
  asio::dispatch(ex_, [self = shared_from_this(), f = std::move(frame)]() mutable {
    self->take(std::move(f));
  });
  return Offer::taken;
}

bridgeConn::Offer bridgeConn::offerLater(inFrame&& frame, std::vector<inFrame>& later) {
  if (isDone()) return Offer::done;
  if (queued_.load(std::memory_order_acquire) >= incomingCapacity) return Offer::full;
  queued_.fetch_add(1, std::memory_order_acq_rel);
  later.push_back(std::move(frame));
  return Offer::taken;
}

void bridgeConn::handOver(std::vector<inFrame> frames) {
  // On a thread of its own, the connection's waiting read goes on in this handler rather than
  // after one more turn behind whatever else that thread has queued; on the session's thread
  // this handler may run inside the reader, so the read is posted as from any frame.
  const bool elsewhere = bool(session_->deps().connectionStrand);
  asio::dispatch(ex_, [self = shared_from_this(), f = std::move(frames), elsewhere]() mutable {
    for (auto& frame : f) {
      if (!frame.in.block) {
        if (!self->tornDown_) self->incoming_.push_back(std::move(frame.owned));
        continue;
      }
      // The copy is this thread's work, not the reader's; the bridge's buffer goes back as soon
      // as the last frame in it is copied.
      if (self->tornDown_) {
        frame.in = {};
        continue;
      }
      frameBuf own = self->frames().take();
      own.bytes().assign(frame.in.bytes);
      frame.in = {};
      self->incoming_.push_back(std::move(own));
    }
    // Every frame first, so that the read sees the whole hand-over.
    self->serveRead(elsewhere);
  });
}

void bridgeConn::take(frameBuf frame) {
  if (tornDown_) return;
  incoming_.push_back(std::move(frame));
  serveRead();
}

std::size_t bridgeConn::takeInput(char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n && !tornDown_) {
    if (bufPos_ >= buf_.size()) {
      if (incoming_.empty()) break;
      buf_ = std::move(incoming_.front());
      incoming_.pop_front();
      bufPos_ = 4;
      tookFrame();
      continue;
    }
    std::size_t k = std::min(n - got, buf_.size() - bufPos_);
    std::memcpy(out + got, buf_.data() + bufPos_, k);
    bufPos_ += k;
    got += k;
  }
  // A frame read to its end goes back to the pool at once, not when the next one comes.
  if (bufPos_ >= buf_.size() && !buf_.empty()) {
    buf_.release();
    bufPos_ = 0;
  }
  return got;
}

void bridgeConn::tookFrame() {
  if (queued_.fetch_sub(1, std::memory_order_acq_rel) - 1 <= incomingCapacity / 2 &&
      drainWanted_.exchange(false, std::memory_order_acq_rel))
    session_->drained();
}

void bridgeConn::startRead(asio::mutable_buffer buf, HandlerT handler, bool waitOnly) {
  if (pending_) {
    asio::post(ex_, asio::append(std::move(handler), make_error_code(asio::error::in_progress),
                                 std::size_t(0)));
    return;
  }
  pending_.emplace(std::move(handler));
  pendingBuf_ = buf;
  pendingWait_ = waitOnly;
  // A cancelled read ends at once; whatever is queued stays for the next one.
  auto slot = asio::get_associated_cancellation_slot(*pending_);
  if (slot.is_connected()) {
    slot.assign([w = weak_from_this()](asio::cancellation_type) {
      if (auto self = w.lock()) self->completeRead(asio::error::operation_aborted, 0, false);
    });
  }
  serveRead();
}

void bridgeConn::completeRead(boost::system::error_code ec, std::size_t n, bool clearSlot,
                              bool now) {
  if (!pending_) return;
  HandlerT h = std::move(*pending_);
  pending_.reset();
  // Not from inside the cancellation handler, which the clear would destroy while it runs.
  if (auto slot = asio::get_associated_cancellation_slot(h); clearSlot && slot.is_connected())
    slot.clear();
  if (now)
    asio::dispatch(ex_, asio::append(std::move(h), ec, n));
  else
    asio::post(ex_, asio::append(std::move(h), ec, n));
}

void bridgeConn::serveRead(bool now) {
  if (!pending_) return;
  if (pendingWait_) {
    if (hasInput() || readEnd_) completeRead({}, 0, true, now);
    return;
  }
  if (pendingBuf_.size() == 0) return completeRead({}, 0);
  if (!tornDown_) {
    // Data queued before an end is handed out first; empty payloads carry nothing.
    while (bufPos_ >= buf_.size() && !incoming_.empty()) {
      buf_ = std::move(incoming_.front());
      incoming_.pop_front();
      bufPos_ = 4;
      tookFrame();
    }
    if (bufPos_ < buf_.size()) {
      std::size_t n = std::min(pendingBuf_.size(), buf_.size() - bufPos_);
      std::memcpy(pendingBuf_.data(), buf_.data() + bufPos_, n);
      bufPos_ += n;
      if (bufPos_ >= buf_.size()) {
        buf_.release();
        bufPos_ = 0;
      }
      return completeRead({}, n, true, now);
    }
  }
  if (readEnd_) return completeRead(readErr_ ? readErr_ : asio::error::eof, 0);
}

void bridgeConn::remoteEnd() {
  asio::dispatch(ex_, [self = shared_from_this()] {
    if (self->readEnd_) return;
    self->readEnd_ = true;
    self->serveRead();
  });
}

void bridgeConn::remoteReset() {
  if (done_.exchange(true, std::memory_order_acq_rel)) return;
  asio::dispatch(ex_, [self = shared_from_this()] { self->tearDown(); });
}

void bridgeConn::tearDown() {
  if (!readErr_) readErr_ = closedPipeCode();
  readEnd_ = true;
  tornDown_ = true;
  incoming_.clear();
  buf_.release();
  bufPos_ = 0;
  serveRead();
  if (auto fn = std::move(onDone_)) fn();
}

boost::system::error_code bridgeConn::Write(frameBuf frame) {
  if (isDone()) return closedPipeCode();
  auto ec = session_->sendData(std::move(frame));
  if (ec) {
    if (tracker_) tracker_->noteReset("upstream_io_error");
    session_->sendReset(id_, "upstream_io_error");
  }
  return ec;
}

}  // namespace burrow::bridge
