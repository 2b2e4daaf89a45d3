// The bridge: one WebSocket to the tunnel server that carries every visitor connection as a
// numbered stream, terminated here with the tunnel's own certificate and relayed to the route's
// local target. connect() attaches it and returns the running session.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/client/bridge/errors.h"
#include "internal/client/common/clock.h"
#include "internal/client/common/context.h"
#include "internal/client/common/error.h"
#include "internal/client/common/logger.h"
#include "internal/client/common/lookup.h"
#include "internal/client/config/config.h"
#include "internal/client/tunnel/connections.h"
#include "internal/client/tunnel/errors.h"
#include "internal/client/tunnel/session.h"
#include "internal/client/tunnel/status.h"

namespace burrow::bridge {

using namespace std::chrono_literals;

// Time limits of the bridge; tests shorten them.
struct Limits {
  std::chrono::nanoseconds dial = 15s;          // bridge dial and WebSocket handshake
  std::chrono::nanoseconds attachIO = 10s;      // writing the attach, reading its answer
  std::chrono::nanoseconds write = 30s;         // each message written on a running session
  std::chrono::nanoseconds closeWait = 5s;      // waiting for the server's answering close frame
  std::chrono::nanoseconds tlsHandshake = 15s;  // visitor TLS handshake
  std::chrono::nanoseconds targetDial = 10s;    // local target dial
  // Each waiting period while serving ends after this long without traffic in either direction.
  std::chrono::nanoseconds idleConn = 60s;
};

// What the service provides to a session.
struct Dependencies {
  LoggerPtr log;
  std::string version;                                // sent in the attach
  std::function<void(const tunnel::Status&)> report;  // status reports; may be empty
  // The bridge URL (ws:// or wss://) for a tunnel id (the API client's WebSocketURL).
  std::function<Result<std::string>(std::string_view tunnelID)> webSocketURL;
  // Server-side TLS for visitors: TLS 1.2+, ALPN "http/1.1" only, certificate chosen per handshake.
  std::shared_ptr<boost::asio::ssl::context> tls;
  const Clock* clock = &systemClock();  // wall time for pings and idle detection; scales timers
  Limits limits;
  // Name lookups of the bridge host and of targets; the system's when empty.
  LookupFunc lookup;
  // Where bridged connections are recorded; none when empty.
  std::shared_ptr<tunnel::ConnectionRegistry> connections;
  // Makes the executor of each bridged connection (its TLS, target and copies), so that
  // connections use several cores: the executor of an io_context that one thread runs, dealt
  // out in turn, or a strand of its own on a pool. Empty runs them on the session's executor.
  // A concrete executor (io_context's, a strand over one) fits inside any_io_executor without a
  // shared, fence-counted copy.
  std::function<boost::asio::any_io_executor()> connectionStrand;
  // Runs each once on every thread that connectionStrand deals out, then last on one of them:
  // for what only a thread can do for itself, such as handing back its allocator's cache. Empty
  // when the connections run on the session's thread or on a shared pool.
  std::function<void(std::function<void()> each, std::function<void()> last)> onConnectionThreads;
};

inline constexpr std::size_t maxPayload = 32768;
inline constexpr std::size_t maxConnsPerBridge = 256;
inline constexpr std::size_t maxRoutes = 128;

// Dials and attaches the bridge for cfg. Run it on a strand (or a single-threaded io_context):
// the session's tasks run there, and its close() must be awaited there too. Cancelling ctx aborts
// the dial and the attach; the running session no longer depends on it.
boost::asio::awaitable<Result<std::shared_ptr<tunnel::AttachedSession>>> connect(
    const Context& ctx, std::shared_ptr<const config::Config> cfg, const Dependencies& deps);

// The route name for a visitor's server name under hostname: "@", one label, or "" for none.
std::string routeForSNI(std::string_view hostname, std::string_view sni);

}  // namespace burrow::bridge
