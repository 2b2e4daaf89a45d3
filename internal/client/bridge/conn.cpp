#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <cstring>

#include "internal/client/bridge/session.h"
#include "internal/client/common/format.h"
#include "internal/client/proxyprotocol/proxyprotocol.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace burrow::bridge {

namespace {

class bridgeCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "bridge"; }
  std::string message(int v) const override {
    return v == 2 ? errBackpressure().message() : errClosedPipe().message();
  }
};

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
  if (ec == backpressureCode()) return errBackpressure();
  return Error::fromErrorCode(ec);
}

bool isClosedError(const boost::system::error_code& ec) {
  if (!ec) return true;
  return ec == closedPipeCode() || ec == asio::error::eof ||
         ec == asio::ssl::error::stream_truncated || ec == asio::error::operation_aborted ||
         ec == asio::error::bad_descriptor || ec == asio::error::not_connected;
}

std::string routeForSNI(std::string_view hostname, std::string_view sni) {
  if (!sni.empty() && sni.back() == '.') sni.remove_suffix(1);
  std::string name = lower(sni);
  std::string host = lower(hostname);
  if (name == host) return "@";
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

bridgeConn::Offer bridgeConn::offer(std::string&& frame) {
  if (done_) return Offer::done;
  if (incoming_.size() >= incomingCapacity) return Offer::full;
  incoming_.push_back(std::move(frame));
  serveRead();
  return Offer::taken;
}

void bridgeConn::startRead(asio::mutable_buffer buf, HandlerT handler) {
  if (pending_) {
    asio::post(ex_, asio::append(std::move(handler), make_error_code(asio::error::in_progress),
                                 std::size_t(0)));
    return;
  }
  pending_.emplace(std::move(handler));
  pendingBuf_ = buf;
  serveRead();
}

void bridgeConn::serveRead() {
  if (!pending_) return;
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
      bufPos_ = 4;
    }
    if (bufPos_ < buf_.size()) {
      std::size_t n = std::min(pendingBuf_.size(), buf_.size() - bufPos_);
      std::memcpy(pendingBuf_.data(), buf_.data() + bufPos_, n);
      bufPos_ += n;
      return complete({}, n);
    }
  }
  if (readEnd_) return complete(readErr_ ? readErr_ : asio::error::eof, 0);
}

void bridgeConn::remoteEnd() {
  if (readEnd_) return;
  readEnd_ = true;
  serveRead();
}

void bridgeConn::remoteReset() {
  if (!readErr_) readErr_ = closedPipeCode();
  readEnd_ = true;
  if (done_) return;
  done_ = true;
  incoming_.clear();
  buf_.clear();
  bufPos_ = 0;
  serveRead();
  if (auto fn = std::move(onDone_)) fn();
}

boost::system::error_code bridgeConn::Write(std::string frame) {
  if (done_) return closedPipeCode();
  auto ec = session_->sendData(std::move(frame));
  if (ec) session_->sendReset(id_, "upstream_io_error");
  return ec;
}

// Session side of bridged connections.

void session::handleOpen(std::uint32_t id, std::string peer, std::string sni, std::string alpn) {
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
  conns_[id] = bc;
  asio::co_spawn(ex_, serveConn(shared_from_this(), bc, route->second), asio::detached);
}

void session::endFromServer(std::uint32_t id) {
  auto it = conns_.find(id);
  if (it != conns_.end()) it->second->remoteEnd();
}

void session::resetFromServer(std::uint32_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  auto bc = std::move(it->second);
  conns_.erase(it);
  bc->remoteReset();
}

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
      : bc(std::move(c)), tls(*bc, ctx), target(bc->get_executor()), wake(bc->get_executor()) {}
  std::shared_ptr<bridgeConn> bc;
  asio::ssl::stream<bridgeConn&> tls;
  tcp::socket target;
  asio::steady_timer wake;
  std::chrono::steady_clock::time_point lastTraffic;
  std::optional<boost::system::error_code> up, down;  // visitor→target, target→visitor

  void traffic() { lastTraffic = std::chrono::steady_clock::now(); }
  void closeTarget() {
    boost::system::error_code ec;
    target.close(ec);
  }
};

constexpr std::size_t kCopyBuffer = 16 * 1024;  // one TLS record

asio::awaitable<void> copyUp(std::shared_ptr<serveState> st) {
  std::vector<char> buf(kCopyBuffer);
  boost::system::error_code err;
  while (true) {
    auto [ec, n] = co_await st->tls.async_read_some(asio::buffer(buf), use_tuple);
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
  st->target.shutdown(tcp::socket::shutdown_send, ignore);
  st->up = err;
  st->wake.cancel();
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
  s->sendEnd(st->bc->id());
  st->down = err;
  st->wake.cancel();
}

Error handshakeError(const boost::system::error_code& ec, bool timedOut) {
  if (timedOut) return Context::deadlineExceeded();
  return Error::fromErrorCode(ec);
}

std::pair<std::string, std::string> splitTarget(std::string_view target) {
  auto colon = target.rfind(':');
  if (colon == std::string_view::npos) return {std::string(target), ""};
  std::string host(target.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return {host, std::string(target.substr(colon + 1))};
}

asio::awaitable<Result<void>> dialTarget(tcp::socket& sock, const std::string& target,
                                         std::chrono::steady_clock::duration timeout) {
  auto ex = sock.get_executor();
  auto [host, port] = splitTarget(target);
  bool timedOut = false;
  tcp::resolver resolver(ex);
  Watchdog dog(ex, [&] {
    timedOut = true;
    resolver.cancel();
    boost::system::error_code ignore;
    sock.close(ignore);
  });
  dog.arm(timeout);
  auto [rec, endpoints] =
      co_await resolver.async_resolve(host, port, tcp::resolver::numeric_service, use_tuple);
  if (timedOut) co_return fail(errorf("dial tcp %s: i/o timeout", target));
  if (rec)
    co_return fail(errorf("dial tcp: lookup %s: %s", host, Error::fromErrorCode(rec).message()));
  auto [cec, ep] = co_await asio::async_connect(sock, endpoints, use_tuple);
  if (timedOut) co_return fail(errorf("dial tcp %s: i/o timeout", target));
  if (cec) co_return fail(errorf("dial tcp %s: %s", target, Error::fromErrorCode(cec).message()));
  boost::system::error_code ignore;
  sock.set_option(tcp::no_delay(true), ignore);
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<void> session::serveConn(std::shared_ptr<session> self,
                                         std::shared_ptr<bridgeConn> bc, config::Route route) {
  const auto& clock = *deps_.clock;
  auto st = std::make_shared<serveState>(bc, *deps_.tls);
  const std::uint32_t id = bc->id();
  const std::string sni = bc->sni();

  co_await [&]() -> asio::awaitable<void> {
    {
      Watchdog dog(ex_, [bc] { bc->Close(); });
      dog.arm(clock.realDuration(deps_.limits.tlsHandshake));
      auto [ec] = co_await st->tls.async_handshake(asio::ssl::stream_base::server, use_tuple);
      dog.disarm();
      if (ec) {
        if (deps_.log)
          deps_.log->printf("tls handshake for %s: %v", sni, handshakeError(ec, dog.fired()));
        sendReset(id, "upstream_io_error");
        co_return;
      }
    }
    auto dialed =
        co_await dialTarget(st->target, route.Target, clock.realDuration(deps_.limits.targetDial));
    if (!dialed) {
      if (deps_.log) deps_.log->printf("connect %s: %v", route.Target, dialed.error());
      sendReset(id, "upstream_connect_failed");
      co_return;
    }
    if (!route.ProxyProtocol.empty()) {
      auto wr = co_await proxyprotocol::writeProxyHeader(st->target, route.ProxyProtocol,
                                                         bc->peer(), sni);
      if (!wr) {
        if (deps_.log) deps_.log->printf("proxy protocol for %s: %v", sni, wr.error());
        sendReset(id, "upstream_io_error");
        st->closeTarget();
        co_return;
      }
    }
    bc->onDone([st] { st->wake.cancel(); });
    st->traffic();
    asio::co_spawn(ex_, copyUp(st), asio::detached);
    asio::co_spawn(ex_, copyDown(st, self), asio::detached);

    // Two waiting periods, one per direction; each ends after the limit without traffic.
    const auto limit = clock.realDuration(deps_.limits.idleConn);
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
      if (upSeen && downSeen) break;
      if (bc->isDone()) {
        sendReset(id, "io_error");
        st->closeTarget();
        co_return;
      }
      auto deadline = st->lastTraffic + limit;
      if (std::chrono::steady_clock::now() >= deadline) {
        sendReset(id, "idle_timeout");
        st->closeTarget();
        co_return;
      }
      st->wake.expires_at(deadline);
      co_await st->wake.async_wait(use_tuple);
    }
    if (realError) sendReset(id, "upstream_io_error");
    st->closeTarget();
  }();

  if (auto it = conns_.find(id); it != conns_.end() && it->second == bc) conns_.erase(it);
  bc->fullClose();
}

}  // namespace burrow::bridge
