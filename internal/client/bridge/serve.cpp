// Bridged connections on the session's side: an "open" becomes a served connection (TLS
// handshake, target, relay), ends and resets from the server reach it, and whatever ends serving
// frees its slot.
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/client/bridge/dial.h"
#include "internal/client/bridge/relay.h"
#include "internal/client/bridge/session.h"
#include "internal/client/common/format.h"
#include "internal/client/common/strings.h"
#include "internal/client/common/task.h"
#include "internal/client/common/timers.h"

namespace asio = boost::asio;

namespace burrow::bridge {

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

Error handshakeError(const boost::system::error_code& ec, bool timedOut) {
  if (timedOut) return Context::deadlineExceeded();
  return Error::fromErrorCode(ec);
}

// What the handshake settled, for the connection's record.
void noteHandshake(tunnel::ConnectionRegistry::Tracker& t, SSL* ssl) {
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl, &proto, &len);
  const char* version = SSL_get_version(ssl);
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  const char* cipherName = cipher ? SSL_CIPHER_get_name(cipher) : nullptr;
  t.handshakeDone(proto ? std::string(reinterpret_cast<const char*>(proto), len) : std::string(),
                  version ? version : "", cipherName ? cipherName : "");
}

}  // namespace

std::string routeForSNI(std::string_view hostname, std::string_view sni) {
  if (!sni.empty() && sni.back() == '.') sni.remove_suffix(1);
  std::string name = LowerASCII(sni);
  std::string host = LowerASCII(hostname);
  if (name == host) return "@";
  std::string suffix = "." + host;
  if (name.size() > suffix.size() && name.ends_with(suffix)) {
    std::string label = name.substr(0, name.size() - suffix.size());
    if (label.find('.') == std::string::npos && config::ValidRouteName(label)) return label;
  }
  return "";
}

void session::handleOpen(std::uint32_t id, std::string peer, std::string sni, std::string alpn) {
  std::string name = routeForSNI(cfg_->Hostname, sni);
  auto route = routes_.find(name);
  if (name.empty() || route == routes_.end()) {
    sendReset(id, "unknown_route");
    return;
  }
  // Connections whose serving is over count no longer, even before their clean-up has come
  // round to this strand.
  if (conns_.size() >= maxConnsPerBridge) releaseServed();
  if (conns_.size() >= maxConnsPerBridge) {
    sendReset(id, "too_many_connections");
    return;
  }
  // With a pool, the connection's TLS and copies run on a strand of their own.
  asio::any_io_executor cex = deps_.connectionStrand ? deps_.connectionStrand() : ex_;
  auto bc = std::make_shared<bridgeConn>(id, shared_from_this(), cex, std::move(peer),
                                         std::move(sni), std::move(alpn));
  if (deps_.connections) bc->setTracker(deps_.connections->open(id, bc->peer(), name, bc->sni()));
  if (auto old = conns_.find(id); old != conns_.end()) {
    std::erase_if(replaced_, [](const std::weak_ptr<bridgeConn>& w) { return w.expired(); });
    replaced_.push_back(old->second);
  }
  conns_[id] = bc;
  // Whatever ends serving, the slot is freed and the connection torn down.
  auto self = shared_from_this();
  asio::co_spawn(cex, serveConn(self, bc, route->second),
                 taskEnded(deps_.log, format("bridged connection %d", id), [self, bc] {
                   bc->fullClose();
                   bc->markServed();
                   self->finishConn(bc, {}, false);
                 }));
}

void session::endFromServer(std::uint32_t id) {
  auto it = conns_.find(id);
  if (it != conns_.end()) it->second->remoteEnd();
}

void session::resetFromServer(std::uint32_t id, std::string_view code) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  auto bc = std::move(it->second);
  conns_.erase(it);
  if (auto* t = bc->tracker()) t->noteReset(code, true);
  bc->remoteReset();
}

void session::resetConn(std::uint32_t id, std::string_view code) {
  std::shared_ptr<bridgeConn> bc;
  if (auto it = conns_.find(id); it != conns_.end()) {
    bc = std::move(it->second);
    conns_.erase(it);
  }
  sendReset(id, code);
  if (bc) {
    if (auto* t = bc->tracker()) t->noteReset(code);
    bc->remoteReset();
  }
}

void session::finishConn(std::shared_ptr<bridgeConn> bc, std::string code, bool sendEndToo) {
  asio::dispatch(
      ex_, [self = shared_from_this(), bc = std::move(bc), code = std::move(code), sendEndToo] {
        if (!code.empty()) self->sendReset(bc->id(), code);
        if (sendEndToo) self->sendEnd(bc->id());
        self->releaseConn(*bc);
      });
}

void session::releaseConn(const bridgeConn& bc) {
  if (auto it = conns_.find(bc.id()); it != conns_.end() && it->second.get() == &bc)
    conns_.erase(it);
}

void session::releaseServed() {
  // Their own clean-up still sends what it owes; finding no entry, it removes nothing else.
  std::erase_if(conns_, [](const auto& entry) { return entry.second->served(); });
}

asio::awaitable<void> session::serveConn(std::shared_ptr<session> self,
                                         std::shared_ptr<bridgeConn> bc, config::Route route) {
  const auto& clock = *deps_.clock;
  auto st = std::make_shared<serveState>(bc, *deps_.tls);
  const std::string sniText = escapeControl(bc->sni());  // for log lines
  // Registered before the first suspension, so that a teardown at any step reaches serving. The
  // connection holds the state only weakly: the two never keep each other alive.
  bc->onDone([w = std::weak_ptr<serveState>(st)] {
    if (auto s = w.lock()) s->tornDown();
  });

  // The reset that serving ends with, if any.
  std::string_view code = co_await [&]() -> asio::awaitable<std::string_view> {
    {
      Watchdog dog(bc->get_executor(), [bc] { bc->Close(); });
      dog.arm(clock.realDuration(deps_.limits.tlsHandshake));
      auto ec = co_await st->tls.handshake();
      dog.disarm();
      // A handshake needs several times the memory of an established connection.
      settleMemory();
      if (ec) {
        if (deps_.log)
          deps_.log->printf("tls handshake for %s: %v", sniText, handshakeError(ec, dog.fired()));
        co_return "upstream_io_error";
      }
      if (auto* t = bc->tracker()) noteHandshake(*t, st->tls.native_handle());
    }
    auto dialed = co_await dialTarget(st->life, st->target, route, bc->peer(), bc->sni(),
                                      clock.realDuration(deps_.limits.targetDial), deps_.lookup);
    // Torn down meanwhile: the dial's own outcome no longer matters.
    if (bc->isDone()) co_return "io_error";
    if (!dialed && dialed.error().step == dialStep::connect) {
      if (deps_.log) deps_.log->printf("connect %s: %v", route.Target, dialed.error().err);
      co_return "upstream_connect_failed";
    }
    if (!dialed) {
      if (deps_.log) deps_.log->printf("proxy protocol for %s: %v", sniText, dialed.error().err);
      co_return "upstream_io_error";
    }
    if (auto* t = bc->tracker()) t->setState(tunnel::ConnState::open);
    auto out = co_await relay(st, self, clock.realDuration(deps_.limits.idleConn));
    switch (out.how) {
      case relayEnd::idle:
        co_return "idle_timeout";
      case relayEnd::tornDown:
        co_return "io_error";
      case relayEnd::copied:
        // A teardown can end both copies (the closed-pipe error) before its own signal is
        // seen, most often when the connection runs on another thread than its teardown.
        if (bc->isDone() && (out.up == closedPipeCode() || out.down == closedPipeCode()))
          co_return "io_error";
        break;
    }
    if (!isClosedError(out.up) || !isClosedError(out.down)) co_return "upstream_io_error";
    co_return "";
  }();

  auto* tracker = bc->tracker();
  if (!code.empty() && tracker) tracker->noteReset(code);
  st->closeTarget();
  bc->fullClose();
  bc->markServed();
  // A relay cut short still sends its "end", after the reset; the slot is free before the
  // server can see either.
  finishConn(bc, std::string(code), st->relaying && !st->endSent);
  if (tracker) tracker->finish();
  settleMemory();
}

}  // namespace burrow::bridge
