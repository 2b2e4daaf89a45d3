#include "internal/client/bridge/relay.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <span>
#include <variant>
#include <vector>

#include "internal/client/common/format.h"
#include "internal/client/common/task.h"
#include "internal/client/common/timers.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace burrow::bridge {

serveState::serveState(std::shared_ptr<bridgeConn> c, asio::ssl::context& ctx)
    : bc(std::move(c)),
      tls(*bc, ctx.native_handle()),
      target(bc->get_executor()),
      doneWake(bc->get_executor(), asio::steady_timer::time_point::max()),
      quietWake(bc->get_executor()) {
  std::tie(life, endLife) = withCancel(Context());
}

void serveState::closeTarget() {
  boost::system::error_code ignore;
  target.close(ignore);
}

void serveState::tornDown() {
  endLife();
  closeTarget();
  doneWake.cancel();
}

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Buffers of decrypted input written to the target in one go, at most: the target is written once
// for every few records that have arrived together rather than for each.
constexpr std::size_t kUpBuffers = 4;
// A connection quiet for this long gives OpenSSL's record buffers back; a busy one keeps them.
constexpr auto kQuietRelease = std::chrono::milliseconds(200);

// The branches of the relay see its cancellation as a state they check after each wait, so that
// each ends the way it chooses rather than by an exception at its next wait.
bool cut(const asio::cancellation_state& cs) {
  return cs.cancelled() != asio::cancellation_type::none;
}

// Visitor to target: then the target's sending direction closes. Copy buffers are taken from the
// pool only once records have arrived, and go back as soon as none are left; whatever has arrived
// is decrypted (up to kUpBuffers of them) before one write to the target.
asio::awaitable<boost::system::error_code> copyUp(std::shared_ptr<serveState> st) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto cs = co_await asio::this_coro::cancellation_state;
  std::array<frameBuf, kUpBuffers> bufs;
  auto releaseAll = [&] {
    for (auto& b : bufs) b.release();
  };
  // Writes to the target never block the thread: one that cannot finish at once waits below.
  boost::system::error_code err;
  st->target.non_blocking(true, err);
  while (!err) {
    auto wec = co_await st->tls.waitReadable();
    if (cut(cs)) co_return asio::error::operation_aborted;
    if (wec) {
      err = wec;
      break;
    }
    std::array<asio::const_buffer, kUpBuffers> out;
    std::size_t used = 0, total = 0;
    boost::system::error_code ec;
    for (auto& buf : bufs) {
      if (!buf.pooled()) buf = st->bc->frames().take();
      std::string& b = buf.bytes();
      b.resize_and_overwrite(st->bc->frames().capacity(), [](char*, std::size_t n) { return n; });
      auto [rec, n] = st->tls.readSome(std::span<char>(b.data(), b.size()));
      if (n > 0) {
        out[used++] = asio::buffer(b.data(), n);
        total += n;
      }
      // A buffer left short means nothing more has arrived for now.
      if (n < b.size()) {
        if (rec != asio::error::would_block) ec = rec;
        break;
      }
    }
    if (used == 0 && !ec) {
      releaseAll();
      continue;
    }
    // Buffers beyond those that this round filled go back; the first stays while data flows.
    for (std::size_t i = std::max<std::size_t>(used, 1); i < kUpBuffers; ++i) bufs[i].release();
    if (total > 0) {
      st->traffic();
      // Written at once while the target's socket has room, which saves a turn of the event loop
      // for every write; only the rest waits.
      boost::system::error_code wec;
      std::size_t wn =
          st->target.write_some(std::span<const asio::const_buffer>(out.data(), used), wec);
      if (wec == asio::error::would_block || wec == asio::error::try_again) {
        wec = {};
        wn = 0;
      }
      if (!wec && wn < total) {
        std::size_t first = 0;
        for (; wn >= out[first].size(); ++first) wn -= out[first].size();
        out[first] += wn;
        std::tie(wec, wn) = co_await asio::async_write(
            st->target, std::span<const asio::const_buffer>(out.data() + first, used - first),
            use_tuple);
        if (cut(cs)) co_return asio::error::operation_aborted;
      }
      if (wec) {
        err = wec;
        break;
      }
      st->countUp(total);
    }
    if (ec) {
      err = ec;
      break;
    }
  }
  releaseAll();
  boost::system::error_code ignore;
  st->target.shutdown(tcp::socket::shutdown_send, ignore);
  st->directionEnded();
  co_return err;
}

// Target to visitor: then TLS closes its sending direction and the "end" follows the last frame.
// The target is read only once it has input, into a buffer taken from the pool for as long as it
// has more to give, a frame's worth at a time; what one frame could not take goes first into the
// next.
asio::awaitable<boost::system::error_code> copyDown(std::shared_ptr<serveState> st,
                                                    std::shared_ptr<session> s) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto cs = co_await asio::this_coro::cancellation_state;
  boost::system::error_code err;
  {
    boost::system::error_code ec;
    st->target.non_blocking(true, ec);
    if (ec) err = ec;
  }
  frameBuf buf;
  std::size_t pos = 0, len = 0;  // the part of buf not yet encrypted
  // The last read took everything the socket had (it came back short or would have blocked):
  // the next step is a wait, not another read that would only say so.
  bool drained = false;
  while (!err) {
    // Reads from the target only while the bridge can take another frame.
    bool room = co_await s->waitDataRoom();
    if (cut(cs)) co_return asio::error::operation_aborted;
    if (!room) {
      err = closedPipeCode();
      break;
    }
    boost::system::error_code ec;
    if (pos == len) {
      if (drained) {
        // A readiness wait needs no buffer, and Asio re-arms the descriptor when it starts one,
        // so input that arrived since the read still ends it. Room is looked at again after it.
        buf.release();
        auto [wec] = co_await st->target.async_wait(tcp::socket::wait_read, use_tuple);
        if (cut(cs)) co_return asio::error::operation_aborted;
        if (wec) err = wec;
        drained = false;
        continue;
      }
      if (!buf.pooled()) buf = st->bc->frames().take();
      std::string& b = buf.bytes();
      // The read overwrites what it fills and len says how far; no need to clear the rest.
      b.resize_and_overwrite(std::min(st->tls.framePlaintext(), st->bc->frames().capacity()),
                             [](char*, std::size_t n) { return n; });
      pos = 0;
      len = st->target.read_some(asio::buffer(b.data(), b.size()), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        len = 0;
        drained = true;
        continue;
      }
      drained = !ec && len < b.size();
    }
    if (pos < len) {
      st->traffic();
      auto [wec, wn] = st->tls.writeSome(std::span<const char>(buf.data() + pos, len - pos));
      if (wec) {
        err = wec;
        break;
      }
      pos += wn;
      st->countDown(wn);
      // Reading and writing here never wait: while the target has more to give, the turn goes
      // to the other connections before the next frame, so that one fast target cannot keep the
      // data queue to itself. A target that gave all it had is waited for next, which yields
      // anyway.
      if (!drained || pos < len) {
        co_await asio::post(st->bc->get_executor(), asio::use_awaitable);
        if (cut(cs)) co_return asio::error::operation_aborted;
      }
    }
    if (ec) err = ec;
  }
  buf.release();
  // The close_notify is a data frame too.
  bool room = co_await s->waitDataRoom();
  if (cut(cs)) co_return asio::error::operation_aborted;
  if (room) st->tls.closeWrite();
  // Counted before the end goes: the end may leave at once, and a server that has it may open
  // the next connection in this one's slot.
  st->directionEnded();
  s->sendEnd(st->bc->id());
  st->endSent = true;
  co_return err;
}

// A copy that throws tears the connection down, which ends the relay like a reset.
asio::awaitable<boost::system::error_code> guarded(asio::awaitable<boost::system::error_code> copy,
                                                   std::shared_ptr<serveState> st,
                                                   std::shared_ptr<session> s, const char* what) {
  std::exception_ptr failure;
  try {
    co_return co_await std::move(copy);
  } catch (...) {
    failure = std::current_exception();
  }
  if (const auto& log = s->deps().log) {
    try {
      log->printf("%s of connection %d failed: %s", what, st->bc->id(), exceptionText(failure));
    } catch (...) {
    }
  }
  st->bc->remoteReset();
  co_return closedPipeCode();
}

// Ends once a waiting period passes without traffic in either direction. On the way, a quiet
// connection gives back OpenSSL's record buffers.
asio::awaitable<void> idleWatchdog(std::shared_ptr<serveState> st,
                                   std::chrono::steady_clock::duration limit) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto cs = co_await asio::this_coro::cancellation_state;
  while (!cut(cs)) {
    auto now = std::chrono::steady_clock::now();
    auto deadline = st->lastTraffic + limit;
    if (now >= deadline) co_return;
    auto wake = deadline;
    if (st->tlsBuffersHeld) {
      auto quiet = st->lastTraffic + kQuietRelease;
      if (now >= quiet) {
        st->tls.releaseBuffers();
        st->tlsBuffersHeld = false;
      } else {
        wake = std::min(wake, quiet);
      }
    }
    st->quietWake.expires_at(wake);
    co_await st->quietWake.async_wait(use_tuple);
  }
}

// Ends once the connection is torn down.
asio::awaitable<void> connectionDone(std::shared_ptr<serveState> st) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto cs = co_await asio::this_coro::cancellation_state;
  while (!st->bc->isDone() && !cut(cs)) co_await st->doneWake.async_wait(use_tuple);
}

}  // namespace

asio::awaitable<relayOutcome> relay(std::shared_ptr<serveState> st, std::shared_ptr<session> s,
                                    std::chrono::steady_clock::duration idleLimit) {
  using namespace asio::experimental::awaitable_operators;
  st->relaying = true;
  st->traffic();
  auto ended = co_await ((guarded(copyUp(st), st, s, "copy to target") &&
                          guarded(copyDown(st, s), st, s, "copy to visitor")) ||
                         idleWatchdog(st, idleLimit) || connectionDone(st));
  relayOutcome out;
  switch (ended.index()) {
    case 0:
      out.how = relayEnd::copied;
      std::tie(out.up, out.down) = std::get<0>(ended);
      break;
    case 1:
      out.how = relayEnd::idle;
      break;
    default:
      out.how = relayEnd::tornDown;
      break;
  }
  co_return out;
}

}  // namespace burrow::bridge
