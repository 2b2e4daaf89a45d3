// The service frame: status reports, configuration replacement, the run loop and the watcher.
#include "internal/client/service/core.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/client/bridge/bridge.h"
#include "internal/client/common/asio_context.h"
#include "internal/client/common/heap.h"
#include "internal/client/common/task.h"
#include "internal/client/common/timers.h"
#include "internal/client/tunnel/errors.h"

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace burrow::service {

namespace {

constexpr std::chrono::nanoseconds firstBackoff = 250ms;
constexpr std::chrono::nanoseconds maxBackoff = 30s;
// Sockets of a run's own besides the bridged connections' targets: the bridge, API requests.
constexpr std::size_t kHomeSockets = 8;

Status failedStatus(std::string message) {
  Status s;
  s.LastError = std::move(message);
  return s;
}

Error contextError(const Context& ctx) { return ctx.err().value_or(Context::canceled()); }

std::optional<std::filesystem::file_time_type> modificationTime(const std::string& path) {
  std::error_code ec;
  auto t = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return t;
}

}  // namespace

unsigned runThreads(unsigned dataThreads) {
  if (dataThreads == 0) dataThreads = std::max(1u, std::thread::hardware_concurrency());
  return std::min(dataThreads, maxDataThreads);
}

std::function<asio::any_io_executor()> connectionExecutors(
    asio::io_context::executor_type home, std::vector<asio::io_context::executor_type> executors) {
  struct Dealer {
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::vector<asio::io_context::executor_type> executors;
    std::atomic<std::size_t> next{0};
  };
  auto d = std::make_shared<Dealer>(asio::make_work_guard(home), std::move(executors));
  if (d->executors.empty()) d->executors.push_back(home);
  return [d] {
    auto i = d->next.fetch_add(1, std::memory_order_relaxed) % d->executors.size();
    return asio::any_io_executor(d->executors[i]);
  };
}

OnThreadsFn onEachThread(std::vector<asio::io_context::executor_type> executors) {
  return
      [executors = std::move(executors)](std::function<void()> each, std::function<void()> last) {
        struct Round {
          std::function<void()> each, last;
          std::atomic<std::size_t> left;
        };
        if (executors.empty()) {
          if (last) last();
          return;
        }
        auto r = std::make_shared<Round>(std::move(each), std::move(last), executors.size());
        for (const auto& ex : executors) {
          asio::post(ex, [r] {
            if (r->each) r->each();
            if (r->left.fetch_sub(1, std::memory_order_acq_rel) == 1 && r->last) r->last();
          });
        }
      };
}

std::chrono::nanoseconds nextBackoff(std::chrono::nanoseconds d) {
  return std::min(2 * d, maxBackoff);
}

Core::Core(std::string configPath, std::string version, LoggerPtr log,
           std::shared_ptr<const config::Config> cfg, Options opts)
    : configPath_(std::move(configPath)),
      version_(std::move(version)),
      log_(log ? std::move(log) : Logger::standardError()),
      clock_(opts.clock ? opts.clock : &systemClock()),
      apiOptions_(opts.api),
      watchInterval_(opts.watchInterval),
      clockCheck_(std::max<std::chrono::nanoseconds>(opts.clockCheck, 1ns)),
      dataThreads_(runThreads(opts.dataThreads)),
      connect_(std::move(opts.connect)),
      paths_(config::ConfigPaths(configPath_)),
      config_(cfg ? std::move(cfg) : std::make_shared<const config::Config>()),
      cert_(std::make_shared<CertSlot>()) {
  if (!config_->API.empty()) api_ = newAPIClient(config_->API);
}

api::APIClient Core::newAPIClient(std::string_view base) const {
  api::Options opts = apiOptions_;
  if (opts.WaitClock == &systemClock()) opts.WaitClock = clock_;
  return api::NewAPIClient(base, opts);
}

void Core::SetStatusHandler(StatusHandler handler) {
  std::unique_lock lock(statusMu_);
  handler_ = std::move(handler);
}

void Core::SetConfig(std::shared_ptr<const config::Config> cfg) {
  if (!cfg) cfg = std::make_shared<const config::Config>();
  // The owner calls this on every refresh; the client stays while its URL does.
  std::string_view base = cfg->API;
  while (base.ends_with('/')) base.remove_suffix(1);
  std::optional<api::APIClient> client = API();
  if (!client || client->Base() != base) client = newAPIClient(cfg->API);
  std::unique_lock lock(mu_);
  config_ = withOwnFields(std::move(cfg));
  api_ = std::move(client);
}

Status Core::CurrentStatus() const {
  auto s = std::atomic_load(&status_);
  return s ? *s : Status{};
}

void Core::report(const Status& status) {
  auto stored = std::make_shared<Status>(status);
  StatusHandler handler;
  {
    std::shared_lock lock(statusMu_);
    handler = handler_;
    if (stored->LastError.empty()) stored->LastError = configError_;
  }
  std::atomic_store(&status_, std::shared_ptr<const Status>(stored));
  if (handler) handler(*stored);
}

void Core::setConfigError(std::string message) {
  std::unique_lock lock(statusMu_);
  configError_ = std::move(message);
}

void Core::Redial() {
  CancelFunc redial;
  {
    std::lock_guard lock(redialMu_);
    redial = redialNow_;
  }
  redial();
}

Context Core::armRedial() {
  auto [ctx, cancel] = withCancel(Context());
  std::lock_guard lock(redialMu_);
  redialNow_ = cancel;
  return ctx;
}

void Core::SetRenewalFailureHandler(RenewalFailureHandler handler) {
  std::unique_lock lock(statusMu_);
  renewalHandler_ = std::move(handler);
}

void Core::renewalFailed(const std::string& message) {
  log_->printf("%s", message);
  RenewalFailureHandler handler;
  {
    std::shared_lock lock(statusMu_);
    handler = renewalHandler_;
  }
  if (handler) handler(message);
}

config::Paths Core::Paths() const {
  std::shared_lock lock(mu_);
  return paths_;
}

std::shared_ptr<const config::Config> Core::Config() const {
  std::shared_lock lock(mu_);
  return config_;
}

std::optional<api::APIClient> Core::API() const {
  std::shared_lock lock(mu_);
  return api_;
}

Core::Snapshot Core::snapshot() const {
  std::shared_lock lock(mu_);
  return Snapshot{config_, paths_, api_};
}

asio::awaitable<bool> Core::wait(const Context& ctx, std::chrono::nanoseconds d) {
  co_return co_await sleepFor(ctx, d, *clock_);
}

asio::awaitable<Error> Core::Run(const Context& ctx) {
  report(Status{});
  if (auto ensured = co_await Ensure(ctx); !ensured) {
    report(failedStatus(ensured.error().message()));
    co_return ensured.error();
  }
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, refreshLoop(ctx), taskEnded(log_, "certificate refresh"));
  co_return co_await attachLoop(ctx);
}

asio::awaitable<Error> Core::attachLoop(const Context& ctx) {
  auto ex = co_await asio::this_coro::executor;
  auto changes = std::make_shared<ChangeChannel>(ex, 1);
  asio::co_spawn(ex, watchConfig(ctx, configPath_, changes), taskEnded(log_, "config watch"));

  auto delay = firstBackoff;
  for (;;) {
    // Requests made before this attempt are answered by it; a sleep during it counts.
    const Context redial = armRedial();
    WallJumpWatch jumps(*clock_, 2 * clockCheck_);
    auto attempt = co_await attachOnce(ctx);
    if (attempt.fatal) co_return *attempt.fatal;
    if (attempt.session) {
      if (auto end = co_await serveAttached(ctx, *attempt.session, *changes, redial))
        co_return *end;
      // Any attached session, however short, starts the back-off again; the next attempt is
      // made at once.
      delay = firstBackoff;
      continue;
    }
    switch (co_await waitBackoff(ctx, delay, redial, jumps)) {
      case WaitEnd::stopped:
        co_return contextError(ctx);
      case WaitEnd::cutShort:
        // The network is not the one that failed: a new sequence for it.
        delay = firstBackoff;
        break;
      case WaitEnd::elapsed:
        delay = nextBackoff(delay);
        break;
    }
  }
}

asio::awaitable<Core::WaitEnd> Core::waitBackoff(const Context& ctx, std::chrono::nanoseconds delay,
                                                 const Context& redial, WallJumpWatch& jumps) {
  if (ctx.done()) co_return WaitEnd::stopped;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  DoneGuard stopped(ctx, ex, [&timer] { timer.cancel(); });
  DoneGuard redialled(redial, ex, [&timer] { timer.cancel(); });
  // The wait is scaled once; its slices are the same share of the real wait as the check
  // period is of the delay.
  const auto total = clock_->realDuration(delay);
  auto slice = total;
  if (delay > clockCheck_) {
    slice = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        total * (static_cast<double>(clockCheck_.count()) / static_cast<double>(delay.count())));
    slice = std::max<std::chrono::steady_clock::duration>(slice, 1ms);
  }
  const auto end = std::chrono::steady_clock::now() + total;
  for (;;) {
    if (ctx.done()) co_return WaitEnd::stopped;
    if (redial.done()) {
      log_->print("network changed; reconnecting");
      co_return WaitEnd::cutShort;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) co_return WaitEnd::elapsed;
    timer.expires_at(std::min(end, now + slice));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ctx.done()) co_return WaitEnd::stopped;
    if (auto jump = jumps.check()) {
      log_->printf("clock jumped by %s; reconnecting",
                   formatDuration(std::chrono::round<std::chrono::seconds>(*jump)));
      co_return WaitEnd::cutShort;
    }
  }
}

asio::awaitable<Core::AttachAttempt> Core::attachOnce(const Context& ctx) {
  auto cfg = co_await reload(ctx);
  if (!cfg) {
    log_->printf("config: %v", cfg.error());
    report(failedStatus(cfg.error().message()));
    co_return AttachAttempt{};
  }
  Result<std::shared_ptr<AttachedSession>> session = fail("no attach operation configured");
  if (connect_) session = co_await connect_(ctx, std::move(*cfg));
  if (session) co_return AttachAttempt{std::move(*session), std::nullopt};
  log_->printf("bridge: %v", session.error());
  if (session.error().is(tunnel::errFatalAttach()))
    co_return AttachAttempt{nullptr, session.error()};
  co_return AttachAttempt{};
}

asio::awaitable<std::optional<Error>> Core::serveAttached(const Context& ctx,
                                                          AttachedSession& session,
                                                          ChangeChannel& changes,
                                                          const Context& redial) {
  for (;;) {
    auto event = co_await (waitDone(session.done()) ||
                           changes.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           waitDone(ctx) || waitDone(redial));
    if (ctx.done()) {
      co_await closeSession(session, "shutdown");
      co_return contextError(ctx);
    }
    if (event.index() == 0) {
      // A session that ended by itself says why only here (a failed read or write, silence, a
      // full queue); the attach that follows is otherwise unexplained.
      if (auto reason = session.endReason(); !reason.empty())
        log_->printf("bridge closed: %s", reason);
      setConfigError({});
      report(Status{});
      co_return std::nullopt;
    }
    if (event.index() == 3) {
      log_->print("network changed; reconnecting");
      co_await closeSession(session, "network changed");
      co_return std::nullopt;
    }
    if (event.index() == 1 && !std::get<0>(std::get<1>(event))) {
      if (auto bad = unusableConfig()) {
        keepServing(*bad);
        continue;
      }
      log_->print("config changed; reconnecting");
      co_await closeSession(session, "config changed");
      co_return std::nullopt;
    }
  }
}

std::optional<Error> Core::unusableConfig() const {
  auto loaded = config::Load(configPath_);
  if (!loaded) return loaded.error();
  if ((*loaded)->API.empty()) return noAPIError();
  return std::nullopt;
}

void Core::keepServing(const Error& err) {
  std::string message = err.message();
  bool known = false;
  {
    std::shared_lock lock(statusMu_);
    known = configError_ == message;
  }
  // Each save of the same broken text is one more poll's news, not a new error.
  if (!known) log_->printf("config: %v; still serving with the previous configuration", err);
  setConfigError(message);
  Status status = CurrentStatus();
  status.LastError = std::move(message);
  report(status);
}

asio::awaitable<void> Core::closeSession(AttachedSession& session, std::string reason) {
  // A bad edit's error belonged to this session; the empty status follows its end.
  setConfigError({});
  co_await session.close(std::move(reason));
  report(Status{});
}

asio::awaitable<Result<std::shared_ptr<const config::Config>>> Core::reload(const Context& ctx) {
  auto loaded = config::Load(configPath_);
  if (!loaded) co_return fail(loaded.error());
  std::shared_ptr<const config::Config> cfg = std::move(*loaded);
  if (cfg->API.empty()) co_return fail(noAPIError());
  if (cfg->TunnelID.empty() || cfg->Token.empty() || cfg->Hostname.empty() || !certificate()) {
    auto ensured = co_await ensure(ctx);
    if (!ensured) co_return fail(ensured.error());
    cfg = std::move(*ensured);
  }
  auto client = newAPIClient(cfg->API);
  {
    std::unique_lock lock(mu_);
    config_ = cfg;
    api_ = std::move(client);
  }
  co_return cfg;
}

asio::awaitable<void> Core::watchConfig(Context ctx, std::string path,
                                        std::shared_ptr<ChangeChannel> changes) {
  auto last = modificationTime(path).value_or(std::filesystem::file_time_type::min());
  auto ex = co_await asio::this_coro::executor;
  Ticker ticker(ex, clock_->realDuration(watchInterval_));
  DoneGuard guard(ctx, ex, [&ticker] { ticker.cancel(); });
  while (!ctx.done()) {
    if (!co_await ticker.tick() || ctx.done()) break;
    auto t = modificationTime(path);
    if (t && *t > last) {
      auto own = isOwnSave(*t);
      if (!own) continue;  // a save of ours is under way: look again at the next tick
      last = *t;
      if (!*own) changes->try_send(boost::system::error_code{});  // dropped when one is pending
    }
  }
}

// --- the owner's view

Service::Service(std::unique_ptr<Core> core) : core_(std::move(core)) {}
Service::~Service() = default;

void Service::SetStatusHandler(StatusHandler handler) {
  core_->SetStatusHandler(std::move(handler));
}

void Service::SetRenewalFailureHandler(RenewalFailureHandler handler) {
  core_->SetRenewalFailureHandler(std::move(handler));
}

void Service::Redial() { core_->Redial(); }

void Service::SetConfig(const config::Config& cfg) {
  core_->SetConfig(std::make_shared<const config::Config>(cfg));
}

void Service::SetConfig(const std::shared_ptr<const config::Config>& cfg) {
  core_->SetConfig(cfg ? std::make_shared<const config::Config>(*cfg) : nullptr);
}

Status Service::CurrentStatus() const { return core_->CurrentStatus(); }

Error Service::Run(const Context& ctx) {
  const unsigned threads = core_->dataThreads();
  // One io_context per thread, each run by that thread alone: no scheduler, timer queue or
  // reactor is shared between threads, and a handler runs where its objects live. The run loop
  // and the session live on the first; bridged connections are dealt out to the others in
  // turn. The run's tasks (refresh loop, watcher, session tasks, bridged connections) end with
  // runCtx, which ends when the run does.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (unsigned i = 0; i < threads; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    // A context opens its reactor's descriptors with its first timer or socket: now, so that a
    // run holds the same descriptors from its start to its end, however its connections fell.
    asio::steady_timer opened(*contexts.back());
    // The reactor keeps the state of every socket it has had. Made now for the context's share
    // of a full table of connections, it is not made during a burst, where it would stay behind
    // among the burst's freed memory and keep its pages from going back.
    const bool servesConnections = i > 0 || threads == 1;
    const std::size_t share = bridge::maxConnsPerBridge / std::max(1u, threads - 1);
    reserveSocketStates(*contexts.back(), kHomeSockets + (servesConnections ? share : 0));
  }
  asio::io_context& home = *contexts.front();
  auto [runCtx, cancel] = withCancel(ctx);
  std::optional<Error> result;
  if (threads > 1) {
    std::vector<asio::io_context::executor_type> others;
    for (unsigned i = 1; i < threads; ++i) others.push_back(contexts[i]->get_executor());
    core_->setOnConnectionThreads(onEachThread(others));
    core_->setConnectionStrand(connectionExecutors(home.get_executor(), std::move(others)));
  }
  asio::co_spawn(
      home, [&]() -> asio::awaitable<void> { result = co_await core_->Run(runCtx); },
      [&](std::exception_ptr e) {
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            result = Error(format("run: %s", ex.what()));
          } catch (...) {
            result = Error("run: unknown failure");
          }
        }
        cancel();
        // Sessions still closing hold their own copies; once the last is gone, the home
        // context runs out of work.
        core_->setConnectionStrand({});
        core_->setOnConnectionThreads({});
      });
  auto runIO = [this](asio::io_context& io) {
    for (;;) {
      try {
        io.run();
        break;
      } catch (const std::exception& ex) {
        core_->Log()->printf("run: %s", ex.what());
      }
    }
  };
  {
    // The other contexts have no work of their own between connections: they keep running until
    // the home context has none left, which is when no session, and so no connection, exists.
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> idle;
    std::vector<std::jthread> helpers;
    for (unsigned i = 1; i < threads; ++i) {
      idle.emplace_back(contexts[i]->get_executor());
      helpers.emplace_back([&runIO, &io = *contexts[i]] { runIO(io); });
    }
    runIO(home);
    idle.clear();
  }  // joined: no handler of the run runs any more
  core_->setConnectionStrand({});
  core_->setOnConnectionThreads({});
  cancel();
  return result.value_or(contextError(runCtx));
}

const std::string& Service::ConfigPath() const { return core_->ConfigPath(); }
config::Paths Service::Paths() const { return core_->Paths(); }
std::shared_ptr<const config::Config> Service::Config() const { return core_->Config(); }
const std::string& Service::Version() const { return core_->Version(); }
const LoggerPtr& Service::Log() const { return core_->Log(); }

Result<std::shared_ptr<Service>> NewService(const std::string& configPath, std::string version,
                                            LoggerPtr log, Options opts) {
  auto cfg = config::Load(configPath);
  if (!cfg) return fail(cfg.error());
  auto core = std::make_unique<Core>(configPath, std::move(version), std::move(log),
                                     std::move(*cfg), std::move(opts));
  return std::make_shared<Service>(std::move(core));
}

}  // namespace burrow::service
