#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "internal/client/bridge/session.h"
#include "internal/client/common/asio_context.h"
#include "internal/client/common/format.h"
#include "internal/client/common/task.h"
#include "internal/client/common/timers.h"

namespace asio = boost::asio;

namespace burrow::bridge {

namespace {

void report(const Dependencies& deps, tunnel::Status st) {
  if (deps.report) deps.report(st);
}

void reportFailure(const Dependencies& deps, std::string text) {
  tunnel::Status st;
  st.LastError = std::move(text);
  report(deps, std::move(st));
}

// Closes the WebSocket during the attach, bounded like any close.
asio::awaitable<void> closeWs(WsConn& ws, const Dependencies& deps, std::uint16_t code,
                              std::string_view reason) {
  auto ex = co_await asio::this_coro::executor;
  Watchdog dog(ex, [&ws] { ws.abort(); });
  dog.arm(deps.clock->realDuration(deps.limits.closeWait));
  co_await ws.close(code, closeReason(reason));
}

// One step of the attach (the write, the read) under the attach limit. When the limit passes,
// the close with code 1011 and the step's reason starts at once, beside the pending operation.
class AttachStep {
 public:
  AttachStep(asio::any_io_executor ex, WsConn& ws, const Dependencies& deps)
      : ex_(ex), ws_(ws), deps_(deps), dog_(ex, [this] { expire(); }) {
    std::tie(closed_, setClosed_) = withCancel(Context());
  }
  ~AttachStep() { dog_.disarm(); }

  void arm(std::string reason) {
    reason_ = std::move(reason);
    dog_.arm(deps_.clock->realDuration(deps_.limits.attachIO));
  }
  void disarm() { dog_.disarm(); }
  bool timedOut() const { return expired_; }

  // Closes with code and reason, or waits for the close that the limit started.
  asio::awaitable<void> close(std::uint16_t code, std::string_view reason) {
    if (!closing_) {
      closing_ = true;
      co_await closeWs(ws_, deps_, code, reason);
      setClosed_();
    }
    co_await waitDone(closed_);
  }

 private:
  void expire() {
    expired_ = true;
    closing_ = true;
    asio::co_spawn(
        ex_,
        [this]() -> asio::awaitable<void> {
          co_await closeWs(ws_, deps_, 1011, reason_);
          setClosed_();
        },
        taskEnded(deps_.log, "attach close", [this] {
          ws_.abort();
          setClosed_();
        }));
  }

  asio::any_io_executor ex_;
  WsConn& ws_;
  const Dependencies& deps_;
  Watchdog dog_;
  std::string reason_;
  bool expired_ = false;
  bool closing_ = false;
  Context closed_;
  CancelFunc setClosed_;
};

// A period in milliseconds from the server, bounded: a non-positive value takes the default,
// anything beyond a day is a day (larger values would overflow the clock's nanoseconds).
std::chrono::milliseconds serverPeriod(std::int64_t ms, std::chrono::milliseconds fallback) {
  constexpr std::int64_t maxMs = 24LL * 60 * 60 * 1000;
  if (ms <= 0) return fallback;
  return std::chrono::milliseconds(std::min(ms, maxMs));
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<tunnel::AttachedSession>>> connect(
    const Context& ctx, std::shared_ptr<const config::Config> cfg, const Dependencies& depsIn) {
  Dependencies deps = depsIn;
  if (!deps.clock) deps.clock = &systemClock();
  auto ex = co_await asio::this_coro::executor;

  if (!deps.webSocketURL) co_return fail("no bridge URL source");
  auto url = deps.webSocketURL(cfg->TunnelID);
  if (!url) co_return fail(url.error());

  DialOptions opts{*url, "Bearer " + cfg->Token, deps.clock->realDuration(deps.limits.dial),
                   deps.lookup};
  auto dialed = co_await dialWebSocket(ctx, opts);
  if (!dialed) {
    reportFailure(deps, dialed.error().message());
    co_return fail(errorf("dial bridge: %w", dialed.error()));
  }
  std::unique_ptr<WsConn> ws = std::move(*dialed);
  ws->setReadLimit(65536);

  std::map<std::string, config::Route> routes(cfg->Routes.begin(), cfg->Routes.end());
  std::vector<std::string> names;
  for (const auto& [name, r] : routes) names.push_back(name);
  std::sort(names.begin(), names.end());
  if (names.size() > maxRoutes) {
    Error err = errorf("too many routes (%d, max 128)", names.size());
    reportFailure(deps, err.message());
    co_await closeWs(*ws, deps, 1008, "too many routes");
    co_return fail(err);
  }

  // The attach exchange is bounded by its own limits and by ctx. At the limit the close frame
  // goes out beside the pending operation (a close may overlap a read or a write), so that the
  // server learns why; the operation then ends with the close, or when the close deadline drops
  // the socket.
  DoneGuard guard(ctx, ex, [&] { ws->abort(); });
  AttachStep step(ex, *ws, deps);

  std::string attach =
      encodeAttach(attachOut{cfg->Token, names, deps.version, static_cast<int>(maxConnsPerBridge)});
  step.arm("attach write");
  auto wec = co_await ws->write(false, asio::buffer(attach));
  step.disarm();
  if (wec || step.timedOut()) {
    Error err = step.timedOut() ? Error("write: i/o timeout")
                                : (ctx.done() ? *ctx.err() : Error::fromErrorCode(wec));
    co_await step.close(1011, "attach write");
    co_return fail(err);
  }

  std::string answer;
  step.arm("attach read");
  auto [rec, binary] = co_await ws->read(answer);
  step.disarm();
  if (rec || step.timedOut()) {
    Error err = step.timedOut() ? Error("read: i/o timeout")
                                : (ctx.done() ? *ctx.err() : Error::fromErrorCode(rec));
    co_await step.close(1011, "attach read");
    co_return fail(errorf("attach: %w", err));
  }
  if (binary) {
    co_await closeWs(*ws, deps, 1002, "expected attach answer");
    co_return fail("attach: unexpected binary answer");
  }
  auto decoded = decodeControl(answer);
  if (!decoded) {
    co_await closeWs(*ws, deps, 1002, "bad attach answer");
    co_return fail(errorf("attach answer: %w", decoded.error()));
  }
  const serverControl& m = *decoded;
  if (m.Type == "attach_error") {
    // The server's code enters the status and the log: escaped, so that it stays one line.
    const std::string code = escapeControl(m.Code);
    reportFailure(deps, "attach: " + code);
    co_await closeWs(*ws, deps, 1008, m.Code);
    if (m.Code == "bad_token" || m.Code == "cert_not_ready")
      co_return fail(errorf("%w: %s", tunnel::errFatalAttach(), code));
    co_return fail(errorf("attach: %s", code));
  }
  if (m.Type != "attached") {
    Error err = errorf("attach: unexpected message %q", m.Type);
    co_await closeWs(*ws, deps, 1002, "expected attached");
    reportFailure(deps, err.message());
    co_return fail(err);
  }

  ws->setReadLimit(maxPayload + 4);
  using std::chrono::milliseconds;
  milliseconds heartbeat = serverPeriod(m.HeartbeatMs, milliseconds(15000));
  milliseconds idle = serverPeriod(m.IdleTimeoutMs, milliseconds(45000));
  auto s =
      std::make_shared<session>(ex, std::move(ws), cfg, std::move(routes), deps, heartbeat, idle);
  s->touch();

  tunnel::Status st;
  st.Connected = true;
  const std::string sessionID = escapeControl(m.Session);
  st.Session = sessionID;
  st.Routes = names;
  st.LastConnectedAt = deps.clock->now();
  s->setStatus(st);
  s->start();
  report(deps, std::move(st));
  if (deps.log)
    deps.log->printf("attached: session %s, %d route(s), heartbeat %s", sessionID, names.size(),
                     formatDuration(heartbeat));
  co_return std::shared_ptr<tunnel::AttachedSession>(std::move(s));
}

}  // namespace burrow::bridge
