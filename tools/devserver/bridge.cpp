// The bridge endpoint (attach exchange and running sessions) and the public TLS-passthrough
// listener that feeds visitor connections into them.
#include <boost/asio/experimental/awaitable_operators.hpp>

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

BridgeSession::BridgeSession(std::shared_ptr<Server::Impl> srv, std::unique_ptr<WsConn> ws,
                             std::string tunnelID, std::string sessionID, std::size_t maxConns)
    : srv_(std::move(srv)),
      ws_(std::move(ws)),
      tunnelID_(std::move(tunnelID)),
      sessionID_(std::move(sessionID)),
      maxConns_(maxConns),
      wake_(srv_->ioc, SteadyTime::max()),
      space_(srv_->ioc, SteadyTime::max()),
      hb_(srv_->ioc),
      watch_(srv_->ioc),
      delay_(srv_->ioc),
      lastRecv_(std::chrono::steady_clock::now()) {}

asio::awaitable<void> BridgeSession::run() {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, writer(), asio::detached);
  asio::co_spawn(ex, heartbeat(), asio::detached);
  asio::co_spawn(ex, watchdog(), asio::detached);
  co_await reader();
}

void BridgeSession::close(std::string reason, std::uint16_t code) {
  if (done_) return;
  done_ = true;
  closeReason_ = closeReasonText(reason);
  closeCode_ = code;
  auto conns = std::move(conns_);
  conns_.clear();
  for (auto& [id, c] : conns) {
    c->closed = true;
    abortSocket(c->sock);
  }
  wake_.cancel();
  space_.cancel();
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
  if (control_.size() >= controlQueueCap) {
    close("control queue full");
    return;
  }
  control_.push_back({false, encodeControl(msg)});
  wakeWriter();
}

void BridgeSession::pushData(std::string data, bool binary) {
  if (done_) return;
  data_.push_back({binary, std::move(data)});
  wakeWriter();
}

asio::awaitable<void> BridgeSession::writer() {
  auto self = shared_from_this();
  while (!done_) {
    Outbound msg;
    if (!silent_ && !control_.empty()) {
      msg = std::move(control_.front());
      control_.pop_front();
    } else if (!silent_ && !data_.empty()) {
      msg = std::move(data_.front());
      data_.pop_front();
      if (data_.size() <= dataQueueCap / 2) space_.cancel();
    } else {
      co_await wake_.async_wait(nothrow);
      continue;
    }
    writeSince_ = std::chrono::steady_clock::now();
    auto ec = co_await ws_->write(msg.binary, msg.data);
    writeSince_ = {};
    if (ec) {
      close("write: " + ec.message());
      break;
    }
  }
  if (dropped_) co_return;
  ws_->setTimeout(std::chrono::seconds(5));
  co_await ws_->close(closeCode_, closeReason_);
  ws_->abort();
}

asio::awaitable<void> BridgeSession::heartbeat() {
  auto self = shared_from_this();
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

asio::awaitable<void> BridgeSession::watchdog() {
  auto self = shared_from_this();
  while (!done_) {
    watch_.expires_after(std::chrono::seconds(1));
    auto [ec] = co_await watch_.async_wait(nothrow);
    if (ec || done_) break;
    auto now = std::chrono::steady_clock::now();
    if (writeSince_ != SteadyTime{} && now - writeSince_ > writeStallLimit) {
      close("write: timed out");
      ws_->abort();
      break;
    }
    std::vector<std::shared_ptr<VisitorConn>> stalled;
    for (auto& [id, c] : conns_) {
      if (c->writeSince != SteadyTime{} && now - c->writeSince > writeStallLimit)
        stalled.push_back(c);
    }
    for (auto& c : stalled) resetVisitor(c, "visitor_stalled");
  }
}

asio::awaitable<void> BridgeSession::reader() {
  auto self = shared_from_this();
  beast::flat_buffer buf;
  while (!done_) {
    if (readDelay_.count() > 0) {
      delay_.expires_after(readDelay_);
      co_await delay_.async_wait(nothrow);
      if (done_) break;
    }
    buf.consume(buf.size());
    auto [ec, binary] = co_await ws_->read(buf);
    if (ec) {
      auto peer = ws_->peerClose();
      close("read: " + ec.message() + (peer.empty() ? "" : " (close " + peer + ")"));
      break;
    }
    lastRecv_ = std::chrono::steady_clock::now();
    std::string_view message(static_cast<const char*>(buf.data().data()), buf.size());
    if (binary) {
      co_await handleFrame(message);
    } else {
      handleControl(message);
    }
  }
}

asio::awaitable<void> BridgeSession::handleFrame(std::string_view message) {
  auto f = decodeFrame(message);
  if (!f) co_return;
  auto it = conns_.find(f->conn);
  if (it == conns_.end()) co_return;  // unknown or finished connection: dropped
  auto c = it->second;
  if (c->closed || c->clientEnded || f->payload.empty()) co_return;
  c->writeSince = std::chrono::steady_clock::now();
  auto [ec, n] = co_await asio::async_write(c->sock, asio::buffer(f->payload), nothrow);
  c->writeSince = {};
  if (ec && !c->closed) resetVisitor(c, "visitor_closed");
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
    c->closed = true;
    abortSocket(c->sock);
    forget(c);
    return;
  }
  if (c->clientEnded || c->closed) return;
  c->clientEnded = true;
  boost::system::error_code ec;
  c->sock.shutdown(tcp::socket::shutdown_send, ec);
  if (c->visitorEOF) finishVisitor(c);
}

void BridgeSession::forget(const std::shared_ptr<VisitorConn>& c) {
  auto it = conns_.find(c->id);
  if (it != conns_.end() && it->second == c) conns_.erase(it);
}

void BridgeSession::resetVisitor(const std::shared_ptr<VisitorConn>& c, std::string_view code) {
  if (c->closed) return;
  c->closed = true;
  abortSocket(c->sock);
  forget(c);
  Control m;
  m.type = "reset";
  m.conn = c->id;
  m.code = std::string(code);
  pushControl(m);
}

void BridgeSession::finishVisitor(const std::shared_ptr<VisitorConn>& c) {
  c->closed = true;
  boost::system::error_code ec;
  c->sock.close(ec);
  forget(c);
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
    pushData(encodeFrame(id, chunk), true);
    rest.remove_prefix(chunk.size());
  }
  asio::co_spawn(srv_->ioc, visitorReader(c), asio::detached);
  return true;
}

asio::awaitable<void> BridgeSession::visitorReader(std::shared_ptr<VisitorConn> c) {
  auto self = shared_from_this();
  for (;;) {
    while (!done_ && !c->closed && data_.size() >= dataQueueCap) {
      co_await space_.async_wait(nothrow);
    }
    if (done_ || c->closed) co_return;
    std::string frame;
    // The read fills the buffer; zeroing it first would only cost time.
    frame.resize_and_overwrite(frameHeader + maxPayload, [](char*, std::size_t n) { return n; });
    putConnID(frame.data(), c->id);
    auto [ec, n] = co_await c->sock.async_read_some(
        asio::buffer(frame.data() + frameHeader, maxPayload), nothrow);
    if (done_ || c->closed) co_return;
    if (ec == asio::error::eof) {
      c->visitorEOF = true;
      Control end;
      end.type = "end";
      end.conn = c->id;
      pushData(encodeControl(end), false);
      if (c->clientEnded) finishVisitor(c);
      co_return;
    }
    if (ec) {
      resetVisitor(c, "visitor_reset");
      co_return;
    }
    frame.resize(frameHeader + n);
    pushData(std::move(frame), true);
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
  asio::steady_timer deadline(ioc);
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
  auto refuse = [&](std::string why) -> asio::awaitable<void> {
    log->printf("visitor %s: %s", peer, why);
    co_await asio::async_write(*sp, asio::buffer(unrecognizedName), nothrow);
    boost::system::error_code ignore;
    sp->shutdown(tcp::socket::shutdown_send, ignore);
    sp->close(ignore);
  };
  if (hello.status == HelloStatus::invalid) {
    log->printf("visitor %s: %s", peer, hello.error);
    co_return;
  }
  if (hello.hello.sni.empty()) {
    co_await refuse("no server name in the client hello");
    co_return;
  }
  Tunnel* t = store.findByServerName(hello.hello.sni);
  auto it = t ? sessions.find(t->id) : sessions.end();
  if (it == sessions.end()) {
    co_await refuse(burrow::format("no attached tunnel for %q", hello.hello.sni));
    co_return;
  }
  std::string alpn;
  for (const auto& p : hello.hello.alpn) alpn += (alpn.empty() ? "" : ",") + p;
  auto session = it->second;
  if (!session->openVisitor(*sp, peer, hello.hello.sni, alpn, std::move(data))) {
    log->printf("visitor %s: bridge for %s is at its connection limit", peer, t->hostname);
  }
}

}  // namespace devserver
