#include "internal/client/bridge/relay.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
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
      tls(*bc, ctx),
      target(bc->get_executor()),
      doneWake(bc->get_executor(), asio::steady_timer::time_point::max()) {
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
constexpr std::size_t kCopyBuffer = 16 * 1024;  // one TLS record

// The branches of the relay see its cancellation as a state they check after each wait, so that
// each ends the way it chooses rather than by an exception at its next wait.
bool cut(const asio::cancellation_state& cs) {
  return cs.cancelled() != asio::cancellation_type::none;
}

// Visitor to target: then the target's sending direction closes.
asio::awaitable<boost::system::error_code> copyUp(std::shared_ptr<serveState> st) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto cs = co_await asio::this_coro::cancellation_state;
  std::vector<char> buf(kCopyBuffer);
  boost::system::error_code err;
  while (true) {
    auto [ec, n] = co_await st->tls.async_read_some(asio::buffer(buf), use_tuple);
    if (cut(cs)) co_return asio::error::operation_aborted;
    if (n > 0) {
      st->traffic();
      auto [wec, wn] =
          co_await asio::async_write(st->target, asio::buffer(buf.data(), n), use_tuple);
      if (cut(cs)) co_return asio::error::operation_aborted;
      if (wec) {
        err = wec;
        break;
      }
      st->countUp(n);
    }
    if (ec) {
      err = ec;
      break;
    }
  }
  boost::system::error_code ignore;
  st->target.shutdown(tcp::socket::shutdown_send, ignore);
  st->directionEnded();
  co_return err;
}

// Sends close_notify without waiting for the visitor's: the visitor may go on sending. The
// received-shutdown flag, set only while the alert is generated, keeps SSL_shutdown from reading
// (and discarding) visitor data.
asio::awaitable<void> closeTLSWrite(std::shared_ptr<serveState> st) {
  SSL* ssl = st->tls.native_handle();
  if (!SSL_is_init_finished(ssl) || (SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN)) co_return;
  int prior = SSL_get_shutdown(ssl);
  auto finished = std::make_shared<bool>(false);
  auto timer = std::make_shared<asio::steady_timer>(st->bc->get_executor(),
                                                    asio::steady_timer::time_point::max());
  SSL_set_shutdown(ssl, prior | SSL_RECEIVED_SHUTDOWN);
  st->tls.async_shutdown([finished, timer](boost::system::error_code) {
    *finished = true;
    timer->cancel();
  });
  SSL_set_shutdown(
      ssl, (SSL_get_shutdown(ssl) & ~SSL_RECEIVED_SHUTDOWN) | (prior & SSL_RECEIVED_SHUTDOWN));
  while (!*finished) co_await timer->async_wait(use_tuple);
}

// Target to visitor: then TLS closes its sending direction and the "end" follows the last frame.
asio::awaitable<boost::system::error_code> copyDown(std::shared_ptr<serveState> st,
                                                    std::shared_ptr<session> s) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto cs = co_await asio::this_coro::cancellation_state;
  std::vector<char> buf(kCopyBuffer);
  boost::system::error_code err;
  while (true) {
    // Reads from the target only while the bridge can take another frame.
    bool room = co_await s->waitDataRoom();
    if (cut(cs)) co_return asio::error::operation_aborted;
    if (!room) {
      err = closedPipeCode();
      break;
    }
    auto [ec, n] = co_await st->target.async_read_some(asio::buffer(buf), use_tuple);
    if (cut(cs)) co_return asio::error::operation_aborted;
    if (n > 0) {
      st->traffic();
      // Checked again: many reads can finish in one turn, and each write queues one frame.
      room = co_await s->waitDataRoom();
      if (cut(cs)) co_return asio::error::operation_aborted;
      if (!room) {
        err = closedPipeCode();
        break;
      }
      auto [wec, wn] = co_await asio::async_write(st->tls, asio::buffer(buf.data(), n), use_tuple);
      if (cut(cs)) co_return asio::error::operation_aborted;
      if (wec) {
        err = wec;
        break;
      }
      st->countDown(n);
    }
    if (ec) {
      err = ec;
      break;
    }
  }
  // The close_notify is a data frame too.
  bool room = co_await s->waitDataRoom();
  if (cut(cs)) co_return asio::error::operation_aborted;
  if (room) co_await closeTLSWrite(st);
  s->sendEnd(st->bc->id());
  st->endSent = true;
  st->directionEnded();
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

// Ends once a waiting period passes without traffic in either direction.
asio::awaitable<void> idleWatchdog(std::shared_ptr<serveState> st,
                                   std::chrono::steady_clock::duration limit) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto cs = co_await asio::this_coro::cancellation_state;
  asio::steady_timer timer(st->bc->get_executor());
  while (!cut(cs)) {
    auto deadline = st->lastTraffic + limit;
    if (std::chrono::steady_clock::now() >= deadline) co_return;
    timer.expires_at(deadline);
    co_await timer.async_wait(use_tuple);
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
