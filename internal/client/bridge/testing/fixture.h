// A test bed: an io_context, a scripted tunnel server, dependencies that record what the session
// reports and logs, and helpers that attach a session against a script.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/client/bridge/testing/harness.h"

namespace burrow::bridge::testing {

// Routes with the given names, every one to a port where nothing listens.
inline std::map<std::string, config::Route> routesNamed(std::vector<std::string> names) {
  std::map<std::string, config::Route> r;
  for (auto& n : names) r[n] = config::Route{"127.0.0.1:1", ""};
  return r;
}
// Built with BURROW_BRIDGE_POOL_THREADS, every fixture runs its bridged connections on a pool of
// that many threads, while the session stays on the test's io_context.
#ifdef BURROW_BRIDGE_POOL_THREADS
inline constexpr std::size_t poolThreads = BURROW_BRIDGE_POOL_THREADS;
#else
inline constexpr std::size_t poolThreads = 0;
#endif

struct Fixture {
  asio::io_context io;
  ScriptedServer server{io};
  LogLines log;
  std::shared_ptr<std::vector<tunnel::Status>> reports =
      std::make_shared<std::vector<tunnel::Status>>();
  TestTLS tls = makeTestTLS("tunnel.test");
  Dependencies deps;
  std::shared_ptr<ServerConn> conn;  // the server's end once accepted
  // The pool: an io_context of its own, run by poolThreads threads (a strand over its executor
  // fits inside any_io_executor, as the service's does).
  std::optional<asio::io_context> pool;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> poolWork;
  std::vector<std::jthread> poolRunners;
  std::vector<std::weak_ptr<tunnel::AttachedSession>> sessions;  // every attached one

  Fixture() {
    if (poolThreads > 0) {
      pool.emplace(static_cast<int>(poolThreads));
      poolWork.emplace(pool->get_executor());
      for (std::size_t i = 0; i < poolThreads; ++i)
        poolRunners.emplace_back([this] { pool->run(); });
      deps.connectionStrand = [ex = pool->get_executor()] {
        return asio::any_io_executor(asio::make_strand(ex));
      };
    }
    deps.log = log.logger();
    deps.version = "1.2.3";
    auto r = reports;
    deps.report = [r](const tunnel::Status& s) { r->push_back(s); };
    deps.webSocketURL = [this](std::string_view) -> Result<std::string> { return server.url(); };
    deps.tls = tls.server;
  }

  // With a pool, the connections' strands belong to it while their sessions' handlers wait on
  // io: every session is closed and gone (and with it every connection) before either goes.
  ~Fixture() {
    if (!pool) return;
    for (auto& w : sessions) {
      if (auto s = w.lock()) closeSession(*s);
      EXPECT_TRUE(runUntil(
          io, [&] { return w.expired(); }, 10000ms))
          << "a session outlived its test";
    }
    poolWork.reset();
    poolRunners.clear();  // joined once the pool's last handler has run
  }

  using Script = std::function<asio::awaitable<void>(std::shared_ptr<ServerConn>)>;

  // Runs connect against script; the result once connect has returned.
  Result<std::shared_ptr<tunnel::AttachedSession>> attach(std::shared_ptr<const config::Config> cfg,
                                                          Script script,
                                                          const Context& ctx = Context()) {
    std::optional<Result<std::shared_ptr<tunnel::AttachedSession>>> result;
    // The script is held by value: its coroutine may outlive this call (a connect that fails
    // early leaves the server side still reading).
    asio::co_spawn(
        io,
        [this, script]() -> asio::awaitable<void> {
          auto c = co_await server.accept();
          conn = c;
          co_await script(c);
        },
        asio::detached);
    asio::co_spawn(
        io, [&, cfg]() -> asio::awaitable<void> { result = co_await connect(ctx, cfg, deps); },
        asio::detached);
    EXPECT_TRUE(runUntil(io, [&] { return result.has_value(); }));
    if (!result) return fail("connect did not return");
    if (*result) sessions.push_back(**result);
    return std::move(*result);
  }

  // The usual server: answer the attach with "attached", then pump.
  static Script attached(std::int64_t heartbeatMs = 0, std::int64_t idleMs = 0,
                         std::string* attachText = nullptr) {
    return [=](std::shared_ptr<ServerConn> c) -> asio::awaitable<void> {
      auto text = co_await c->readText();
      if (attachText && text) *attachText = *text;
      serverControl m;
      m.Type = "attached";
      m.Session = "s-1";
      m.HeartbeatMs = heartbeatMs;
      m.IdleTimeoutMs = idleMs;
      m.Routes = {"ignored"};
      co_await c->sendText(encodeControl(m));
      c->pump();
    };
  }

  // A ping through the session and back: every message sent before it has been handled.
  void roundTrip(std::int64_t stamp) {
    conn->queueText(R"({"type":"ping","time_sent":)" + std::to_string(stamp) + "}");
    EXPECT_TRUE(runUntil(io, [&] {
      for (auto& c : conn->controls)
        if (c.Type == "pong" && c.TimeSent == stamp) return true;
      return false;
    }));
  }

  // Closes the session and runs until its close has finished.
  void closeSession(tunnel::AttachedSession& s, const std::string& reason = "shutdown") {
    bool closed = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await s.close(reason);
          closed = true;
        },
        asio::detached);
    EXPECT_TRUE(runUntil(io, [&] { return closed; }));
  }
};

}  // namespace burrow::bridge::testing
