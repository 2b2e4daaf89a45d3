#include <algorithm>
#include <boost/asio/this_coro.hpp>

#include "internal/client/bridge/session.h"
#include "internal/client/common/asio_context.h"
#include "internal/client/common/format.h"

namespace asio = boost::asio;

namespace burrow::bridge {

namespace {

void report(const Dependencies& deps, service::Status st) {
  if (deps.report) deps.report(st);
}

void reportFailure(const Dependencies& deps, std::string text) {
  service::Status st;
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

}  // namespace

asio::awaitable<Result<std::shared_ptr<service::AttachedSession>>> connect(
    const Context& ctx, std::shared_ptr<const config::Config> cfg, const Dependencies& depsIn) {
  Dependencies deps = depsIn;
  if (!deps.clock) deps.clock = &systemClock();
  auto ex = co_await asio::this_coro::executor;

  if (!deps.webSocketURL) co_return fail("no bridge URL source");
  auto url = deps.webSocketURL(cfg->TunnelID);
  if (!url) co_return fail(url.error());

  DialOptions opts{*url, "Bearer " + cfg->Token, deps.clock->realDuration(deps.limits.dial)};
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

  // The attach exchange is bounded by its own limits and by ctx.
  bool timedOut = false;
  Watchdog ioDog(ex, [&] {
    timedOut = true;
    ws->abort();
  });
  DoneGuard guard(ctx, ex, [&] { ws->abort(); });

  std::string attach =
      encodeAttach(attachOut{cfg->Token, names, deps.version, static_cast<int>(maxConnsPerBridge)});
  ioDog.arm(deps.clock->realDuration(deps.limits.attachIO));
  auto wec = co_await ws->write(false, asio::buffer(attach));
  ioDog.disarm();
  if (wec) {
    Error err = timedOut ? Error("write: i/o timeout")
                         : (ctx.done() ? *ctx.err() : Error::fromErrorCode(wec));
    co_await closeWs(*ws, deps, 1011, "attach write");
    co_return fail(err);
  }

  std::string answer;
  ioDog.arm(deps.clock->realDuration(deps.limits.attachIO));
  auto [rec, binary] = co_await ws->read(answer);
  ioDog.disarm();
  if (rec) {
    Error err = timedOut ? Error("read: i/o timeout")
                         : (ctx.done() ? *ctx.err() : Error::fromErrorCode(rec));
    co_await closeWs(*ws, deps, 1011, "attach read");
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
    reportFailure(deps, "attach: " + m.Code);
    co_await closeWs(*ws, deps, 1008, m.Code);
    if (m.Code == "bad_token" || m.Code == "cert_not_ready")
      co_return fail(errorf("%w: %s", errFatalAttach(), m.Code));
    co_return fail(errorf("attach: %s", m.Code));
  }
  if (m.Type != "attached") {
    Error err = errorf("attach: unexpected message %q", m.Type);
    co_await closeWs(*ws, deps, 1002, "expected attached");
    reportFailure(deps, err.message());
    co_return fail(err);
  }

  ws->setReadLimit(maxPayload + 4);
  using std::chrono::milliseconds;
  milliseconds heartbeat = m.HeartbeatMs > 0 ? milliseconds(m.HeartbeatMs) : milliseconds(15000);
  milliseconds idle = m.IdleTimeoutMs > 0 ? milliseconds(m.IdleTimeoutMs) : milliseconds(45000);
  auto s =
      std::make_shared<session>(ex, std::move(ws), cfg, std::move(routes), deps, heartbeat, idle);
  s->touch();
  s->start();

  service::Status st;
  st.Connected = true;
  st.Session = m.Session;
  st.Routes = names;
  st.LastConnectedAt = deps.clock->now();
  report(deps, std::move(st));
  if (deps.log)
    deps.log->printf("attached: session %s, %d route(s), heartbeat %s", m.Session, names.size(),
                     formatDuration(heartbeat));
  co_return std::shared_ptr<service::AttachedSession>(std::move(s));
}

}  // namespace burrow::bridge
