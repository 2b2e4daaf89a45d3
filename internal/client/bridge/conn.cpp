/*
 * Serves visitor connections that arrive as numbered streams on the bridge. handleOpen matches the
 * server name to a route, records a bridgeConn and starts serveConn, which does the TLS handshake,
 * dials the local target, writes a PROXY header if the route wants one, and runs two copy tasks
 * until both end, traffic stops or the connection is torn down. bridgeConn is the byte stream
 * beneath TLS: offered frames feed its reads, and its writes become frames. A teardown passes
 * through remoteReset to the onDone callback, which releases whatever serving waits for. Nothing
 * here locks, so calls on one connection must not overlap.
 */
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <cstring>

#include "internal/client/bridge/session.h"
#include "internal/client/common/asio_context.h"
#include "internal/client/common/format.h"
#include "internal/client/common/lookup.h"
#include "internal/client/common/task.h"
#include "internal/client/proxyprotocol/proxyprotocol.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// Errors arrive as values, so the copy loops can handle the bytes that came along with an error.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace burrow::bridge {

namespace {

// Lets the bridge's own ways of ending travel as error codes through Asio and the TLS stream,
// which know nothing of burrow::Error. Value 2 is backpressure; other values read as a closed
// pipe.
class bridgeCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "bridge"; }
  std::string message(int v) const override {
    return v == 2 ? tunnel::errBackpressure().message() : errClosedPipe().message();
  }
};

// Error categories are compared by address, so a single instance has to serve every code.
const bridgeCategory& category() {
  static const bridgeCategory c;
  return c;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// The values start at 1, because an error code of 0 means success.
const boost::system::error_code& closedPipeCode() {
  static const boost::system::error_code ec(1, category());
  return ec;
}

const boost::system::error_code& backpressureCode() {
  static const boost::system::error_code ec(2, category());
  return ec;
}

// Undoes the mapping, so that callers get the program's own errors back instead of a generic one
// made from the code.
Error toError(const boost::system::error_code& ec) {
  if (ec == closedPipeCode()) return errClosedPipe();
  if (ec == backpressureCode()) return tunnel::errBackpressure();
  return Error::fromErrorCode(ec);
}

// Tells ordinary endings from failures, and success counts as ordinary. Backpressure is not
// listed, so serveConn reports it to the server as an error.
bool isClosedError(const boost::system::error_code& ec) {
  if (!ec) return true;
  return ec == closedPipeCode() || ec == asio::error::eof ||
         ec == asio::ssl::error::stream_truncated || ec == asio::error::operation_aborted ||
         ec == asio::error::bad_descriptor || ec == asio::error::not_connected;
}

// Compares without regard to case and ignores one trailing dot of the server name. With hostname
// demo.test, "Demo.test." gives "@", "API.demo.test" gives "api", and "a.b.demo.test" gives
// nothing because the label would contain a dot.
std::string routeForSNI(std::string_view hostname, std::string_view sni) {
  if (!sni.empty() && sni.back() == '.') sni.remove_suffix(1);
  std::string name = lower(sni);
  std::string host = lower(hostname);
  if (name == host) return "@";
  // The leading dot keeps "xdemo.test" from matching demo.test, and the length check below rules
  // out an empty label.
  std::string suffix = "." + host;
  if (name.size() > suffix.size() && name.ends_with(suffix)) {
    std::string label = name.substr(0, name.size() - suffix.size());
    if (label.find('.') == std::string::npos && config::ValidRouteName(label)) return label;
  }
  return "";
}

// bridgeConn

bridgeConn::bridgeConn(std::uint32_t id, std::shared_ptr<session> s, asio::any_io_executor ex,
                       std::string peer, std::string sni, std::string alpn)
    : id_(id),
      session_(std::move(s)),
      ex_(ex),
      peer_(std::move(peer)),
      sni_(std::move(sni)),
      alpn_(std::move(alpn)) {}

// The frame is moved from only when it is taken; on done or full the caller still has it. Taking
// it may complete a waiting read straight away.
bridgeConn::Offer bridgeConn::offer(std::string&& frame) {
  if (done_) return Offer::done;
  // Counts whole frames, not bytes, and leaves out the frame already moved to buf_.
  if (incoming_.size() >= incomingCapacity) return Offer::full;
  incoming_.push_back(std::move(frame));
  serveRead();
  return Offer::taken;
}

void bridgeConn::startRead(asio::mutable_buffer buf, HandlerT handler) {
  // There is room for one waiting read. A second one fails with in_progress and leaves the first
  // untouched.
  if (pending_) {
    asio::post(ex_, asio::append(std::move(handler), make_error_code(asio::error::in_progress),
                                 std::size_t(0)));
    return;
  }
  pending_.emplace(std::move(handler));
  // Only the buffer's address and size are kept, so its memory must stay valid until the handler
  // runs.
  pendingBuf_ = buf;
  serveRead();
}

// Called after each event that could finish a read: a new read, frame, end or reset. It returns
// without effect when there is nothing to deliver yet. A read gets bytes from one frame at most:
// 10 payload bytes read through a 4-byte buffer arrive as 4, 4 and 2.
void bridgeConn::serveRead() {
  if (!pending_) return;
  // The handler is posted, not called, so it cannot run in the middle of offer or remoteReset.
  // Clearing pending_ first makes room for the next read.
  auto complete = [this](boost::system::error_code ec, std::size_t n) {
    HandlerT h = std::move(*pending_);
    pending_.reset();
    asio::post(ex_, asio::append(std::move(h), ec, n));
  };
  if (pendingBuf_.size() == 0) return complete({}, 0);
  if (!done_) {
    // Data queued before an end is handed out first; empty payloads carry nothing.
    while (bufPos_ >= buf_.size() && !incoming_.empty()) {
      buf_ = std::move(incoming_.front());
      incoming_.pop_front();
      // Payload begins at offset 4. A frame of just four bytes leaves nothing to read, and the
      // loop moves on to the next one.
      bufPos_ = 4;
    }
    if (bufPos_ < buf_.size()) {
      std::size_t n = std::min(pendingBuf_.size(), buf_.size() - bufPos_);
      std::memcpy(pendingBuf_.data(), buf_.data() + bufPos_, n);
      bufPos_ += n;
      return complete({}, n);
    }
  }
  // Reached only when no data is left to hand out. A reset has set readErr_; a plain end has not
  // and reads as eof.
  if (readEnd_) return complete(readErr_ ? readErr_ : asio::error::eof, 0);
}

// Closes one direction: queued frames can still be read, and Write goes on working because done_
// stays false.
void bridgeConn::remoteEnd() {
  if (readEnd_) return;
  readEnd_ = true;
  serveRead();
}

// Closes both directions at once and discards unread data, unlike remoteEnd. The waiting read
// fails with the closed-pipe code.
void bridgeConn::remoteReset() {
  if (!readErr_) readErr_ = closedPipeCode();
  readEnd_ = true;
  // Already torn down: the callback is dropped without being called, so a second reset does not
  // run it again.
  if (done_) {
    onDone_ = nullptr;
    return;
  }
  done_ = true;
  incoming_.clear();
  buf_.clear();
  bufPos_ = 0;
  serveRead();
  // Moved to a local first, so the callback does not depend on the member while it runs.
  if (auto fn = std::move(onDone_)) fn();
}

boost::system::error_code bridgeConn::Write(std::string frame) {
  if (done_) return closedPipeCode();
  auto ec = session_->sendData(std::move(frame));
  // A frame that could not be sent leaves a gap in the TLS stream, which cannot be repaired, so
  // the server is told to drop the stream.
  if (ec) session_->sendReset(id_, "upstream_io_error");
  return ec;
}

// Session side of bridged connections.

void session::handleOpen(std::uint32_t id, std::string peer, std::string sni, std::string alpn) {
  // Each refusal below is answered with a reset, so the server does not wait on a stream that
  // nobody serves.
  std::string name = routeForSNI(cfg_->Hostname, sni);
  auto route = routes_.find(name);
  if (name.empty() || route == routes_.end()) {
    sendReset(id, "unknown_route");
    return;
  }
  if (conns_.size() >= maxConnsPerBridge) {
    sendReset(id, "too_many_connections");
    return;
  }
  auto bc = std::make_shared<bridgeConn>(id, shared_from_this(), ex_, std::move(peer),
                                         std::move(sni), std::move(alpn));
  // The server may reuse an id while the former connection is still being served. The old one is
  // remembered weakly, so the list does not keep it alive, and expired entries are swept first to
  // keep the list short.
  if (auto old = conns_.find(id); old != conns_.end()) {
    std::erase_if(replaced_, [](const std::weak_ptr<bridgeConn>& w) { return w.expired(); });
    replaced_.push_back(old->second);
  }
  conns_[id] = bc;
  // Whatever ends serving, the slot is freed and the connection torn down.
  auto self = shared_from_this();
  // The coroutine outlives this call, so it gets its own references to the session and the
  // connection and its own copy of the route.
  asio::co_spawn(ex_, serveConn(self, bc, route->second),
                 taskEnded(deps_.log, format("bridged connection %d", id), [self, bc] {
                   self->releaseConn(*bc);
                   bc->fullClose();
                 }));
}

// The connection keeps its slot, since the answer to the visitor may still be on its way. An
// unknown id is ignored.
void session::endFromServer(std::uint32_t id) {
  auto it = conns_.find(id);
  if (it != conns_.end()) it->second->remoteEnd();
}

void session::resetFromServer(std::uint32_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  // Holds a reference across the erase, so the connection still exists when remoteReset runs on
  // it. No reset is sent back, as the server already knows.
  auto bc = std::move(it->second);
  conns_.erase(it);
  bc->remoteReset();
}

// The reset that starts on this side: the slot is freed, the server is told, and then the local
// end is torn down. The server is told even if the id has no slot.
void session::resetConn(std::uint32_t id, std::string_view code) {
  std::shared_ptr<bridgeConn> bc;
  if (auto it = conns_.find(id); it != conns_.end()) {
    bc = std::move(it->second);
    conns_.erase(it);
  }
  sendReset(id, code);
  if (bc) bc->remoteReset();
}

namespace {

// What serving and its two copy tasks share.
struct serveState {
  serveState(std::shared_ptr<bridgeConn> c, asio::ssl::context& ctx)
      : bc(std::move(c)), tls(*bc, ctx), target(bc->get_executor()), wake(bc->get_executor()) {
    std::tie(life, endLife) = withCancel(Context());
  }
  ~serveState() { endLife(); }
  // Declared before tls, which holds a reference to the connection and so must be destroyed first.
  std::shared_ptr<bridgeConn> bc;
  asio::ssl::stream<bridgeConn&> tls;
  tcp::socket target;
  asio::steady_timer wake;
  Context life;  // ends when the connection is torn down: aborts the target's lookup
  CancelFunc endLife;
  std::chrono::steady_clock::time_point lastTraffic;
  // Empty while the copy runs, then the error code that ended it, with eof for a normal end.
  // serveConn watches both.
  std::optional<boost::system::error_code> up, down;  // visitor→target, target→visitor

  void traffic() { lastTraffic = std::chrono::steady_clock::now(); }
  void closeTarget() {
    boost::system::error_code ec;
    target.close(ec);
  }
  // The connection is torn down: whatever serving waits for (dial, PROXY header, copies) ends.
  void tornDown() {
    // One step per kind of wait: the context ends a name lookup, closing the socket ends a
    // connect, read or write on the target, and the timer wakes the serving loop.
    endLife();
    closeTarget();
    wake.cancel();
  }
};

constexpr std::size_t kCopyBuffer = 16 * 1024;  // one TLS record

asio::awaitable<void> copyUp(std::shared_ptr<serveState> st) {
  std::vector<char> buf(kCopyBuffer);
  boost::system::error_code err;
  while (true) {
    auto [ec, n] = co_await st->tls.async_read_some(asio::buffer(buf), use_tuple);
    // Bytes are passed on before the error is looked at, so data that arrives together with an end
    // is not lost.
    if (n > 0) {
      st->traffic();
      auto [wec, wn] =
          co_await asio::async_write(st->target, asio::buffer(buf.data(), n), use_tuple);
      if (wec) {
        err = wec;
        break;
      }
    }
    if (ec) {
      err = ec;
      break;
    }
  }
  boost::system::error_code ignore;
  // Tells the target that the visitor has finished sending, while its answer can still come back
  // through copyDown.
  st->target.shutdown(tcp::socket::shutdown_send, ignore);
  // The result is set before the timer is cancelled, so the serving loop finds it when it wakes.
  st->up = err;
  st->wake.cancel();
}

// Sends close_notify without waiting for the visitor's: the visitor may go on sending. The
// received-shutdown flag, set only while the alert is generated, keeps SSL_shutdown from reading
// (and discarding) visitor data.
asio::awaitable<void> closeTLSWrite(std::shared_ptr<serveState> st) {
  SSL* ssl = st->tls.native_handle();
  // There is no close_notify to send before the handshake is finished, and it is sent no more than
  // once.
  if (!SSL_is_init_finished(ssl) || (SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN)) co_return;
  int prior = SSL_get_shutdown(ssl);
  auto finished = std::make_shared<bool>(false);
  // A timer that never expires serves as an event: the shutdown handler cancels it to wake the
  // loop below.
  auto timer = std::make_shared<asio::steady_timer>(st->bc->get_executor(),
                                                    asio::steady_timer::time_point::max());
  SSL_set_shutdown(ssl, prior | SSL_RECEIVED_SHUTDOWN);
  st->tls.async_shutdown([finished, timer](boost::system::error_code) {
    *finished = true;
    timer->cancel();
  });
  // Keeps what the shutdown added and puts the received flag (2) back as it was. With prior 0 the
  // flags go from 3 to 1, so reads of visitor data continue; with prior 2 they stay 3.
  SSL_set_shutdown(
      ssl, (SSL_get_shutdown(ssl) & ~SSL_RECEIVED_SHUTDOWN) | (prior & SSL_RECEIVED_SHUTDOWN));
  while (!*finished) co_await timer->async_wait(use_tuple);
}

// The counterpart of copyUp, with one addition: it waits for room on the bridge. While there is
// none the target is not read, and TCP in turn slows the target down.
asio::awaitable<void> copyDown(std::shared_ptr<serveState> st, std::shared_ptr<session> s) {
  std::vector<char> buf(kCopyBuffer);
  boost::system::error_code err;
  while (true) {
    // Reads from the target only while the bridge can take another frame.
    if (!co_await s->waitDataRoom()) {
      err = closedPipeCode();
      break;
    }
    auto [ec, n] = co_await st->target.async_read_some(asio::buffer(buf), use_tuple);
    if (n > 0) {
      st->traffic();
      // Checked again: many reads can finish in one turn, and each write queues one frame.
      if (!co_await s->waitDataRoom()) {
        err = closedPipeCode();
        break;
      }
      auto [wec, wn] = co_await asio::async_write(st->tls, asio::buffer(buf.data(), n), use_tuple);
      if (wec) {
        err = wec;
        break;
      }
    }
    if (ec) {
      err = ec;
      break;
    }
  }
  // The close_notify is a data frame too.
  if (co_await s->waitDataRoom()) co_await closeTLSWrite(st);
  // Follows the close_notify, so the visitor's TLS sees a proper end and not a truncated stream.
  s->sendEnd(st->bc->id());
  st->down = err;
  st->wake.cancel();
}

Error handshakeError(const boost::system::error_code& ec, bool timedOut) {
  // The watchdog ends the handshake by closing the connection, so ec would show a closed pipe and
  // not the real cause.
  if (timedOut) return Context::deadlineExceeded();
  return Error::fromErrorCode(ec);
}

std::pair<std::string, std::string> splitTarget(std::string_view target) {
  // Searching from the right leaves the colons of an IPv6 address in the host: "[::1]:8080" gives
  // "::1" and "8080". A target without a colon gets an empty port.
  auto colon = target.rfind(':');
  if (colon == std::string_view::npos) return {std::string(target), ""};
  std::string host(target.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return {host, std::string(target.substr(colon + 1))};
}

// One time limit covers the name lookup and all connection attempts together. On success sock is
// connected.
asio::awaitable<Result<void>> dialTarget(const Context& life, tcp::socket& sock,
                                         const std::string& target,
                                         std::chrono::steady_clock::duration timeout,
                                         const LookupFunc& lookup) {
  auto ex = sock.get_executor();
  auto [host, port] = splitTarget(target);
  bool timedOut = false;
  auto [dialCtx, endDial] = withTimeout(life, timeout);
  // The context bounds the lookup but cannot stop a connect; for that the watchdog closes the
  // socket.
  Watchdog dog(ex, [&] {
    timedOut = true;
    boost::system::error_code ignore;
    sock.close(ignore);
  });
  dog.arm(timeout);
  auto endpoints = co_await lookupHost(dialCtx, host, port, lookup);
  // The context can expire before the watchdog fires. If it ended while life goes on, the limit
  // was the cause, and the error should say so.
  if (!endpoints && dialCtx.done() && !life.done()) timedOut = true;
  endDial();
  // Time-out and teardown are checked before the lookup's result, so the message names the cause
  // and not the failure that followed from it.
  if (timedOut) co_return fail(errorf("dial tcp %s: i/o timeout", target));
  if (life.done()) co_return fail(errorf("dial tcp %s: %w", target, *life.err()));
  if (!endpoints) co_return fail(errorf("dial tcp: %w", endpoints.error()));
  if (endpoints->empty()) co_return fail(errorf("dial tcp: lookup %s: no such host", host));
  // One address after the other; a teardown or the time-out closes the socket and ends the
  // attempts.
  boost::system::error_code cec;
  for (const auto& ep : *endpoints) {
    boost::system::error_code ignore;
    // Each address starts with a fresh socket, as the next one may need the other IP version.
    sock.close(ignore);
    sock.open(ep.protocol(), cec);
    if (!cec) std::tie(cec) = co_await sock.async_connect(ep, use_tuple);
    // Without the last two conditions the loop would reopen the socket that a time-out or teardown
    // has just closed and carry on dialling.
    if (!cec || timedOut || life.done()) break;
  }
  if (timedOut) co_return fail(errorf("dial tcp %s: i/o timeout", target));
  if (life.done()) co_return fail(errorf("dial tcp %s: %w", target, *life.err()));
  if (cec) co_return fail(errorf("dial tcp %s: %s", target, Error::fromErrorCode(cec).message()));
  boost::system::error_code ignore;
  // Sends small writes at once instead of gathering them. A failure costs some delay at worst and
  // is ignored.
  sock.set_option(tcp::no_delay(true), ignore);
  co_return Result<void>{};
}

}  // namespace

void session::releaseConn(const bridgeConn& bc) {
  // Comparing the pointer as well as the id keeps an old connection from freeing the slot of a
  // newer one that took over its id.
  if (auto it = conns_.find(bc.id()); it != conns_.end() && it->second.get() == &bc)
    conns_.erase(it);
}

asio::awaitable<void> session::serveConn(std::shared_ptr<session> self,
                                         std::shared_ptr<bridgeConn> bc, config::Route route) {
  const auto& clock = *deps_.clock;
  auto st = std::make_shared<serveState>(bc, *deps_.tls);
  const std::uint32_t id = bc->id();
  const std::string sni = bc->sni();
  const std::string sniText = escapeControl(sni);  // for log lines
  // Registered before the first suspension, so that a teardown at any step reaches serving. The
  // connection holds the state only weakly: the two never keep each other alive.
  bc->onDone([w = std::weak_ptr<serveState>(st)] {
    if (auto s = w.lock()) s->tornDown();
  });

  // The stages sit in an inner coroutine, so that a co_return from any of them still reaches the
  // cleanup at the end. Capturing by reference works because it is awaited right here.
  co_await [&]() -> asio::awaitable<void> {
    {
      // The scope ends the watchdog together with the handshake, so it cannot close the connection
      // during a later stage.
      Watchdog dog(ex_, [bc] { bc->Close(); });
      dog.arm(clock.realDuration(deps_.limits.tlsHandshake));
      auto [ec] = co_await st->tls.async_handshake(asio::ssl::stream_base::server, use_tuple);
      dog.disarm();
      if (ec) {
        if (deps_.log)
          deps_.log->printf("tls handshake for %s: %v", sniText, handshakeError(ec, dog.fired()));
        sendReset(id, "upstream_io_error");
        co_return;
      }
    }
    // Dialled only after the handshake has succeeded, so a visitor who fails it causes no
    // connection to the target.
    auto dialed = co_await dialTarget(st->life, st->target, route.Target,
                                      clock.realDuration(deps_.limits.targetDial), deps_.lookup);
    if (bc->isDone()) {
      // Torn down while dialling: the dial's own outcome no longer matters.
      sendReset(id, "io_error");
      st->closeTarget();
      co_return;
    }
    if (!dialed) {
      if (deps_.log) deps_.log->printf("connect %s: %v", route.Target, dialed.error());
      sendReset(id, "upstream_connect_failed");
      co_return;
    }
    if (!route.ProxyProtocol.empty()) {
      // Written before the copies start, because the target expects the header ahead of the first
      // visitor byte.
      auto wr = co_await proxyprotocol::writeProxyHeader(st->target, route.ProxyProtocol,
                                                         bc->peer(), sni);
      if (bc->isDone()) {
        sendReset(id, "io_error");
        st->closeTarget();
        co_return;
      }
      if (!wr) {
        if (deps_.log) deps_.log->printf("proxy protocol for %s: %v", sniText, wr.error());
        sendReset(id, "upstream_io_error");
        st->closeTarget();
        co_return;
      }
    }
    // Starts the idle clock here; otherwise lastTraffic would still be the clock's epoch and the
    // connection could count as idle at once.
    st->traffic();
    // A copy that throws tears the connection down, which ends serving like a reset.
    asio::co_spawn(ex_, copyUp(st),
                   taskEnded(deps_.log, format("copy to target of connection %d", id),
                             [bc] { bc->remoteReset(); }));
    asio::co_spawn(ex_, copyDown(st, self),
                   taskEnded(deps_.log, format("copy to visitor of connection %d", id),
                             [bc] { bc->remoteReset(); }));

    // Two waiting periods, one per direction; each ends after the limit without traffic.
    const auto limit = clock.realDuration(deps_.limits.idleConn);
    // Each copy's result is taken into account once, and realError stays set even if the other
    // direction ends normally.
    bool upSeen = false, downSeen = false, realError = false;
    while (true) {
      if (st->up && !upSeen) {
        upSeen = true;
        realError = realError || !isClosedError(*st->up);
      }
      if (st->down && !downSeen) {
        downSeen = true;
        realError = realError || !isClosedError(*st->down);
      }
      // Checked before isDone, so a connection whose copies have both finished is not reported as
      // io_error.
      if (upSeen && downSeen) break;
      if (bc->isDone()) {
        sendReset(id, "io_error");
        st->closeTarget();
        co_return;
      }
      // Traffic moves the deadline without touching the timer. With a limit of 60 s and bytes at 0
      // s and 50 s, the loop wakes at 60 s, finds the deadline now at 110 s and waits again.
      auto deadline = st->lastTraffic + limit;
      if (std::chrono::steady_clock::now() >= deadline) {
        sendReset(id, "idle_timeout");
        st->closeTarget();
        co_return;
      }
      st->wake.expires_at(deadline);
      // Ends on expiry, when a copy finishes or on teardown. The wait's result is not needed, as
      // the loop checks all three itself.
      co_await st->wake.async_wait(use_tuple);
    }
    if (realError) sendReset(id, "upstream_io_error");
    st->closeTarget();
  }();

  // Does nothing if a reset has already removed the slot or a newer connection holds it.
  releaseConn(*bc);
  bc->fullClose();
}

}  // namespace burrow::bridge
