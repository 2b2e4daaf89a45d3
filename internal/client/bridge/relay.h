// The relay of one bridged connection: the visitor's decrypted bytes to the target and the
// target's bytes back through TLS, raced against the idle limit and the connection's teardown.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

#include "internal/client/bridge/session.h"
#include "internal/client/bridge/tls.h"
#include "internal/client/common/context.h"

namespace burrow::bridge {

// What serving a connection and its relay share.
struct serveState {
  serveState(std::shared_ptr<bridgeConn> c, boost::asio::ssl::context& ctx);
  ~serveState() { endLife(); }

  std::shared_ptr<bridgeConn> bc;
  tlsStream tls;
  boost::asio::ip::tcp::socket target;
  boost::asio::steady_timer doneWake;   // wakes the relay's wait for the teardown
  boost::asio::steady_timer quietWake;  // wakes the idle watchdog when traffic resumes
  Context life;  // ends when the connection is torn down: aborts the target's lookup
  CancelFunc endLife;
  std::chrono::steady_clock::time_point lastTraffic;
  bool relaying = false;       // the relay has started
  bool endSent = false;        // the visitor direction's "end" is queued
  bool tlsBuffersHeld = true;  // OpenSSL may hold record buffers (from the handshake on)

  void traffic() {
    lastTraffic = std::chrono::steady_clock::now();
    if (!tlsBuffersHeld) {
      tlsBuffersHeld = true;
      quietWake.cancel();  // the watchdog gives them back once it is quiet again
    }
  }
  // Every byte of the connection passes one of these two.
  void countUp(std::size_t n) {  // written to the target
    traffic();
    if (auto* t = bc->tracker()) t->addUp(n);
  }
  void countDown(std::size_t n) {  // handed to TLS towards the visitor
    traffic();
    if (auto* t = bc->tracker()) t->addDown(n);
  }
  // One direction has ended; the connection is on its way out.
  void directionEnded() {
    traffic();  // the other direction's waiting period begins now
    if (auto* t = bc->tracker()) t->setState(tunnel::ConnState::closing);
    // Both have: only the clean-up is left, and the slot need not wait for it.
    if (++directionsEnded == 2) bc->markServed();
  }
  int directionsEnded = 0;
  void closeTarget();
  // The connection is torn down: whatever serving waits for (dial, PROXY header, relay) ends.
  void tornDown();
};

// How a relay ended.
enum class relayEnd {
  copied,    // both directions ended
  idle,      // a waiting period passed without traffic
  tornDown,  // the connection was torn down (server reset, session close, full queue)
};

struct relayOutcome {
  relayEnd how = relayEnd::copied;
  // Each direction's error when both ended; absent or closed-type errors are clean ends.
  boost::system::error_code up, down;
};

// Copies both ways until both directions have ended, a waiting period of idleLimit passes
// without traffic, or the connection is torn down; the copies still running are cancelled and
// awaited. The visitor direction closes TLS (close_notify) and queues its "end" when it ends
// by itself; a cancelled one leaves the "end" to the caller (st->endSent).
boost::asio::awaitable<relayOutcome> relay(std::shared_ptr<serveState> st,
                                           std::shared_ptr<session> s,
                                           std::chrono::steady_clock::duration idleLimit);

}  // namespace burrow::bridge
