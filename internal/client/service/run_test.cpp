// The run loop with a scripted attach: back-off, resets, stopping, fatal attach, reload
// failures, configuration changes (the frame and the watcher are in service_frame_test.cpp).
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <thread>

#include "internal/client/common/asio_context.h"
#include "internal/client/service/core.h"
#include "internal/client/service/service.h"
#include "internal/client/service/service_test_util.h"
#include "internal/client/tunnel/errors.h"
#include "tests/support/clocks.h"
#include "tests/support/wait.h"

namespace burrow::service {
namespace {

namespace asio = boost::asio;
using namespace testing;
using std::chrono::nanoseconds;

// Tests pass this value to waitsExcept, so the waits that remain are the back-off waits alone.
constexpr nanoseconds noWatch = 1h + 1ns;  // a watcher period no back-off wait can equal

// The configuration and the certificate share this name, so the identity a core is given agrees
// with the file it loads.
const std::string hostname = "t1.example.test";

// Gives each test its own directory holding a complete configuration, with cfg_ kept as the record
// that was written, so a test can compare against it or derive an edited version from it.
class RunLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.API = "http://127.0.0.1:1";
    cfg_.TunnelID = "t1";
    cfg_.Token = "secret";
    cfg_.Hostname = hostname;
    ASSERT_TRUE(cfg_.AddRoute("@", "127.0.0.1:3000", ""));
    writeConfig(path(), cfg_);
  }

  std::string path() const { return dir_.file("config.json"); }

  // Loads the file SetUp wrote, so a test that needs a damaged file damages it after this call.
  // The core gets the clock by address, so the clock has to outlive it; the tests declare the
  // clock first.
  std::unique_ptr<Core> makeCore(const Clock& clock, ConnectFn connect,
                                 nanoseconds watch = noWatch) {
    Options opts;
    opts.clock = &clock;
    opts.connect = std::move(connect);
    opts.watchInterval = watch;
    auto loaded = config::Load(path());
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so compiles
    // only in functions returning void.
    EXPECT_TRUE(loaded);
    auto core = std::make_unique<Core>(path(), "test", log_.logger(), *loaded, opts);
    // Without a certificate the loop would provision again before attaching, as the "no
    // certificate loaded" case further down shows, and the scripted attach would not be reached.
    core->installCertificate(cert_.cert);
    return core;
  }

  // Sets the file's modification time ahead of every earlier one.
  void touch(nanoseconds ahead) {
    // The offset counts from the present, so a test that touches the file repeatedly passes
    // growing offsets (1s, 2s, 3s) to make each time newer than the last one the watcher saw.
    std::filesystem::last_write_time(path(), std::filesystem::file_time_type::clock::now() + ahead);
  }

  TempDir dir_;
  config::Config cfg_;
  LogCapture log_;
  identity::testca::TestCA ca_;
  // Initialised from ca_, so it must stay declared after it: members are constructed in
  // declaration order.
  TestCertificate cert_ = makeCertificate(ca_, hostname);
};

// Runs each script to its end and compares the back-off waits the loop asked the clock for.
// Nothing here calls stop directly; the script holds it and ends the run at the attach that
// follows its last step.
TEST_F(RunLoopTest, BackoffAfterFailuresAndResetAfterAttach) {
  const Step F{Step::Fail};
  const Step ended{Step::AttachEnded};
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<nanoseconds> waits;
  };
  // In the first case the wait after 16s would double to 32s and is cut to 30s. In the second, the
  // ended session adds no wait of its own and puts the next failure back to 250ms, so seven steps
  // give six waits.
  const std::vector<Case> cases = {
      {"doubling to the cap",
       {F, F, F, F, F, F, F, F, F},
       {250ms, 500ms, 1s, 2s, 4s, 8s, 16s, 30s, 30s}},
      {"an attached session resets the sequence",
       {F, F, F, F, ended, F, F},
       {250ms, 500ms, 1s, 2s, 250ms, 500ms}},
      {"a session that ends is retried at once", {ended, ended, F}, {250ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [stopCtx, stop] = withCancel(Context());
    Script script(c.steps, stop);
    RecordingClock clock;
    auto core = makeCore(clock, script.fn());
    Error err = runOn(stopCtx, [&](const Context& ctx) { return core->attachLoop(ctx); });
    EXPECT_TRUE(err.is(Context::canceled())) << err.message();
    EXPECT_EQ(clock.waitsExcept(noWatch), c.waits);
    // One call more than there are steps: the extra attach is the one at which the run is stopped.
    EXPECT_EQ(script.calls(), static_cast<int>(c.steps.size()) + 1);
    // A session that ended by itself must not be closed by the loop as well, so no close reason
    // was recorded.
    for (const auto& s : script.sessions()) EXPECT_TRUE(s->reasons().empty());
  }
  // The fixture's log gathers the lines of every case, and the first case alone has nine failures,
  // hence a lower bound instead of an exact count.
  EXPECT_GE(log_.count("bridge: scripted failure"), 9);
}

// Comparisons are by value: cfg_ is the fixture's own record, while the loop hands the attach one
// it read from the file.
TEST_F(RunLoopTest, AttachGetsTheReloadedConfiguration) {
  auto [stopCtx, stop] = withCancel(Context());
  Script script({{Step::AttachEnded}}, stop);
  RecordingClock clock;
  auto core = makeCore(clock, script.fn());
  runOn(stopCtx, [&](const Context& ctx) { return core->attachLoop(ctx); });
  auto configs = script.configs();
  // The scripted session ends by itself and the loop attaches again before it is stopped, so more
  // than one configuration may have been recorded.
  ASSERT_GE(configs.size(), 1u);
  EXPECT_EQ(*configs[0], cfg_);
  EXPECT_EQ(*core->Config(), cfg_);
  ASSERT_TRUE(core->API());
  EXPECT_EQ(core->API()->Base(), cfg_.API);
}

TEST_F(RunLoopTest, StopDuringWaitReturnsCancellationAtOnce) {
  auto [stopCtx, stop] = withCancel(Context());
  // The script gets an empty cancel function, leaving the test as the one that stops the run. The
  // second step is there to be counted if the wait wrongly led to another attach.
  Script script({{Step::Fail}, {Step::Fail}}, CancelFunc());
  // Every wait really lasts an hour.
  RecordingClock clock([](nanoseconds) { return std::chrono::steady_clock::duration(1h); });
  // Written by the hook on the runner's thread and polled from the test's thread, hence atomic.
  std::atomic<bool> waiting = false;
  // The watcher waits through the same clock, so the hook reacts to the first back-off period of
  // 250ms and ignores the rest.
  clock.setHook([&](nanoseconds d) {
    if (d == 250ms) waiting = true;
  });
  auto core = makeCore(clock, script.fn());
  std::optional<Error> err;
  std::thread runner(
      [&] { err = runOn(stopCtx, [&](const Context& ctx) { return core->attachLoop(ctx); }); });
  // Whether or not its timer has started yet, the wait ends as soon as the run is stopped.
  ASSERT_TRUE(testsupport::waitUntil([&] { return waiting.load(); }));
  // Measured from just before the stop. Since the wait itself lasts an hour, returning within two
  // seconds can come from the cancellation only, not from the timer running out.
  auto start = std::chrono::steady_clock::now();
  stop();
  runner.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->is(Context::canceled())) << err->message();
  EXPECT_EQ(script.calls(), 1);
}

// Unlike an ordinary failure, an error wrapping the fatal sentinel is returned from the loop as it
// is: one attach, no back-off wait, and the second scripted step stays unused.
TEST_F(RunLoopTest, FatalAttachEndsTheRunWithoutWaiting) {
  auto [stopCtx, stop] = withCancel(Context());
  // The %w verb wraps the sentinel, so is() still finds it while the message gains the detail
  // after the colon.
  Error fatal = errorf("%w: %s", tunnel::errFatalAttach(), "bad_token");
  Script script({{Step::Fail, fatal}, {Step::Fail}}, stop);
  RecordingClock clock;
  auto core = makeCore(clock, script.fn());
  Error err = runOn(stopCtx, [&](const Context& ctx) { return core->attachLoop(ctx); });
  EXPECT_TRUE(err.is(tunnel::errFatalAttach()));
  EXPECT_EQ(err.message(), "fatal attach error: bad_token");
  EXPECT_EQ(script.calls(), 1);
  EXPECT_TRUE(clock.waitsExcept(noWatch).empty());
  EXPECT_EQ(log_.count("bridge: fatal attach error: bad_token"), 1);
}

// Each attempt reloads the file before attaching, so a file that cannot be used counts as a failed
// attempt: it is logged, reported as a status and retried with the same back-off as a failed
// attach.
TEST_F(RunLoopTest, ReloadFailuresAreLoggedReportedAndRetried) {
  struct Case {
    const char* name;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"no API", R"({"tunnel_id":"t1","token":"secret","hostname":"t1.example.test"})"},
      {"not JSON", "{"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeConfig(path(), cfg_);
    RecordingClock clock;
    auto [stopCtx, stop] = withCancel(Context());
    Script script({}, stop);
    // The core is built while the file is still good, because makeCore dereferences the loaded
    // configuration. The damage done next is therefore met by the loop's own reload.
    auto core = makeCore(clock, script.fn());
    { std::ofstream(path(), std::ios::trunc) << c.content; }
    auto expected = config::Load(path());
    // The first file loads but names no API, which gives noAPIError; the second does not parse,
    // which gives the loader's own error. The expected text is chosen the same way for both.
    std::string message = expected ? noAPIError().message() : expected.error().message();
    std::atomic<int> waits = 0;
    // Stops at the third back-off wait. Each wait follows one failed reload, so 250ms, 500ms and
    // 1s go with exactly three log lines and three statuses. The watcher's period is left out of
    // the count.
    clock.setHook([&, stop = stop](nanoseconds d) {
      if (d != noWatch && ++waits == 3) stop();
    });
    std::vector<Status> statuses;
    core->SetStatusHandler([&](const Status& s) { statuses.push_back(s); });
    Error err = runOn(stopCtx, [&](const Context& ctx) { return core->attachLoop(ctx); });
    EXPECT_TRUE(err.is(Context::canceled()));
    EXPECT_EQ(script.calls(), 0);
    EXPECT_EQ(clock.waitsExcept(noWatch), (std::vector<nanoseconds>{250ms, 500ms, 1s}));
    EXPECT_EQ(log_.count("config: " + message), 3) << log_.all();
    ASSERT_EQ(statuses.size(), 3u);
    EXPECT_EQ(statuses.back().LastError, message);
    EXPECT_FALSE(statuses.back().Connected);
    EXPECT_EQ(core->CurrentStatus(), statuses.back());
  }
}

// Removes one part of the identity at a time and tells from the log which provisioning step ran.
// The scripted attach must stay uncalled, since provisioning does not succeed.
TEST_F(RunLoopTest, IncompleteIdentityProvisionsAgainBeforeAttaching) {
  // The API URL leads nowhere, so provisioning fails and names the step it reached.
  struct Case {
    const char* name;
    std::function<void(config::Config&)> change;
    bool installCert;
    std::string logPrefix;
  };
  // Without a token or a tunnel id there is no tunnel to ask about, so one is created. With both
  // present, a missing hostname or certificate leads to fetching the existing tunnel instead.
  const std::vector<Case> cases = {
      {"no token", [](config::Config& c) { c.Token.clear(); }, true, "config: create tunnel: "},
      {"no tunnel id", [](config::Config& c) { c.TunnelID.clear(); }, true,
       "config: create tunnel: "},
      {"no hostname", [](config::Config& c) { c.Hostname.clear(); }, true, "config: get tunnel: "},
      {"no certificate loaded", [](config::Config&) {}, false, "config: get tunnel: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A log for each case, since the hook and the final check count prefixes and would otherwise
    // be satisfied by lines of an earlier case.
    LogCapture log;
    auto cfg = cfg_;
    c.change(cfg);
    writeConfig(path(), cfg);
    auto [stopCtx, stop] = withCancel(Context());
    Script script({{Step::Attach}}, stop);
    RecordingClock clock;
    Options opts;
    opts.clock = &clock;
    opts.connect = script.fn();
    opts.watchInterval = noWatch;
    // Built directly because makeCore installs the certificate unconditionally. With no
    // configuration passed in, the loop has to take the changed record from the file.
    Core core(path(), "test", log.logger(), nullptr, opts);
    if (c.installCert) core.installCertificate(cert_.cert);
    // Provisioning against a dead URL would be retried without end, so the run is stopped at the
    // first wait after a "config: " line has appeared.
    clock.setHook([&, stop = stop](nanoseconds) {
      if (log.countPrefix("config: ") > 0) stop();
    });
    Error err = runOn(stopCtx, [&](const Context& ctx) { return core.attachLoop(ctx); });
    EXPECT_TRUE(err.is(Context::canceled())) << err.message();
    EXPECT_EQ(script.calls(), 0);
    EXPECT_GE(log.countPrefix(c.logPrefix), 1) << log.all();
  }
}

TEST_F(RunLoopTest, TwoChangesWithinOnePollCauseOneReattach) {
  auto [stopCtx, stop] = withCancel(Context());
  // The test expects two sessions; the third step lets a surplus reattach show up as a third
  // session.
  Script script({{Step::Attach}, {Step::Attach}, {Step::Attach}}, stop);
  // The 2 s poll takes 100 ms; nothing else waits here.
  RecordingClock clock([](nanoseconds d) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d / 20);
  });
  auto core = makeCore(clock, script.fn(), 2s);
  std::optional<Error> err;
  // Carries the address of the run's io_context from the runner's thread to this one, which needs
  // it to post the gate.
  testsupport::Watched<boost::asio::io_context*> io(nullptr);
  std::thread runner([&] {
    err = runOn(
        stopCtx, [&](const Context& ctx) { return core->attachLoop(ctx); },
        [&](boost::asio::io_context& c) { io.set(&c); });
  });
  ASSERT_TRUE(script.waitSessions(1));
  // Both changes land while the run's thread is held, so that no poll falls between them.
  auto gate = std::make_shared<testsupport::Watched<int>>(0);  // 1 held, 2 released
  // The handler blocks the thread that runs the io_context, so the poll timer cannot be served
  // until the gate is set to 2.
  boost::asio::post(*io.get(), [gate] {
    gate->set(1);
    gate->waitFor([](int v) { return v == 2; });
  });
  // The edits may begin only once the thread is really held; before that a poll could still slip
  // in between them.
  ASSERT_TRUE(gate->waitFor([](int v) { return v == 1; }));
  config::Config changed = cfg_;
  ASSERT_TRUE(changed.AddRoute("app", "127.0.0.1:4000", ""));
  writeConfig(path(), changed);
  touch(1s);
  touch(2s);
  gate->set(2);
  EXPECT_TRUE(script.waitSessions(2));
  // Three more polls, which must find nothing new.
  EXPECT_FALSE(script.waitSessions(3, 350ms));
  stop();
  runner.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->is(Context::canceled()));
  auto sessions = script.sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0]->reasons(), std::vector<std::string>{"config changed"});
  EXPECT_EQ(sessions[1]->reasons(), std::vector<std::string>{"shutdown"});
  EXPECT_EQ(log_.count("config changed; reconnecting"), 1);
  EXPECT_EQ(script.configs()[1]->Routes, changed.Routes);
  // No 250ms entry: reattaching after a configuration change goes without a back-off.
  EXPECT_EQ(clock.waits(), std::vector<nanoseconds>{2s});
  // Closing reports the empty status: nothing attached remains visible.
  EXPECT_EQ(core->CurrentStatus(), Status{});
}

// The attach fails, the file changes during the wait, and the pending signal closes the session
// that attaches next, although that session started after the edit. The attach after it stays
// until the stop.
TEST_F(RunLoopTest, ChangeDuringBackoffClosesTheNextSessionAtOnce) {
  auto [stopCtx, stop] = withCancel(Context());
  Script script({{Step::Fail}, {Step::Attach}, {Step::Attach}}, stop);
  // The back-off wait lasts 300 ms, the poll 20 ms: the change is seen while waiting.
  RecordingClock clock(
      [](nanoseconds d) { return std::chrono::steady_clock::duration(d == 2s ? 20ms : 300ms); });
  // Touches the file at the moment the back-off begins. The poll comes round every 20ms, well
  // within the 300ms wait, so the change is noticed before the next attach.
  clock.setHook([&](nanoseconds d) {
    if (d == 250ms) touch(1s);
  });
  auto core = makeCore(clock, script.fn(), 2s);
  std::optional<Error> err;
  std::thread runner(
      [&] { err = runOn(stopCtx, [&](const Context& ctx) { return core->attachLoop(ctx); }); });
  EXPECT_TRUE(script.waitSessions(2));
  stop();
  runner.join();
  auto sessions = script.sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0]->reasons(), std::vector<std::string>{"config changed"});
  EXPECT_EQ(sessions[1]->reasons(), std::vector<std::string>{"shutdown"});
  EXPECT_EQ(log_.count("config changed; reconnecting"), 1);
}

// Redial is called three times, but the call before the run is dropped: the two made during it
// give two log lines and, with the initial attach, three calls in total.
TEST_F(RunLoopTest, RedialClosesTheAttachedSessionOncePerRequest) {
  auto [stopCtx, stop] = withCancel(Context());
  Script script({{Step::Attach}, {Step::Attach}, {Step::Attach}}, stop);
  RecordingClock clock;
  auto core = makeCore(clock, script.fn());
  core->Redial();  // before any run: nothing to redial, and nothing kept for later
  std::optional<Error> err;
  std::thread runner(
      [&] { err = runOn(stopCtx, [&](const Context& ctx) { return core->attachLoop(ctx); }); });
  ASSERT_TRUE(script.waitSessions(1));
  // Each request waits for its session to be attached first, so that the two cannot fall together
  // on the same session.
  core->Redial();
  ASSERT_TRUE(script.waitSessions(2));
  core->Redial();
  ASSERT_TRUE(script.waitSessions(3));
  stop();
  runner.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->is(Context::canceled())) << err->message();
  auto sessions = script.sessions();
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_EQ(sessions[0]->reasons(), std::vector<std::string>{"network changed"});
  EXPECT_EQ(sessions[1]->reasons(), std::vector<std::string>{"network changed"});
  EXPECT_EQ(sessions[2]->reasons(), std::vector<std::string>{"shutdown"});
  EXPECT_EQ(script.calls(), 3);
  EXPECT_EQ(log_.count("network changed; reconnecting"), 2);
  // Redialling is no failure: no back-off wait at all.
  EXPECT_TRUE(clock.waitsExcept(noWatch).empty());
}

TEST_F(RunLoopTest, RedialOrClockJumpEndsTheBackoffWait) {
  // The first back-off wait would last an hour of real time.
  struct Case {
    const char* name;
    std::function<void(Core&, testsupport::JumpingClock&)> event;
    std::string logLine;
  };
  const std::vector<Case> cases = {
      {"the network changed", [](Core& core, testsupport::JumpingClock&) { core.Redial(); },
       "network changed; reconnecting"},
      {"the machine slept", [](Core&, testsupport::JumpingClock& clock) { clock.jump(2h); },
       "clock jumped by 2h0m0s; reconnecting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [stopCtx, stop] = withCancel(Context());
    Script script({{Step::Fail}, {Step::Attach}}, stop);
    // The factor slows the clock 14400 times (3600 s / 0.25 s), so the back-off is real enough to
    // be interrupted and far too long to expire during the test.
    testsupport::JumpingClock clock(250e-3 / 3600);  // 250 ms of it are an hour
    Options opts;
    opts.clock = &clock;
    opts.connect = script.fn();
    opts.watchInterval = noWatch;
    // Compared every 5 ms of real time: 1/720000 of the hour.
    opts.clockCheck = std::chrono::duration_cast<nanoseconds>(250ms / 720000.0);
    auto loaded = config::Load(path());
    ASSERT_TRUE(loaded);
    LogCapture log;
    Core core(path(), "test", log.logger(), *loaded, opts);
    core.installCertificate(cert_.cert);
    std::optional<Error> err;
    std::thread runner(
        [&] { err = runOn(stopCtx, [&](const Context& ctx) { return core.attachLoop(ctx); }); });
    // The event must come after the failed attach, since it is the back-off that it has to cut
    // short.
    ASSERT_TRUE(log.waitFor("bridge: scripted failure"));
    c.event(core, clock);
    // The first step failed and produced no session, so the first session to appear belongs to the
    // second attach.
    EXPECT_TRUE(script.waitSessions(1));
    stop();
    runner.join();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->is(Context::canceled())) << err->message();
    EXPECT_EQ(script.calls(), 2);
    auto sessions = script.sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]->reasons(), std::vector<std::string>{"shutdown"});
    EXPECT_EQ(log.count(c.logLine), 1) << log.all();
  }
}

// The status counts drive this test: the report of the attached session is the first, and each of
// the two bad saves adds one more, repeating that session with the error beside it.
TEST_F(RunLoopTest, BadEditKeepsTheSessionAndAFixReattachesOnce) {
  auto [stopCtx, stop] = withCancel(Context());
  Script script({{Step::Attach}, {Step::Attach}}, stop);
  // The 2 s poll takes 20 ms; nothing else waits here.
  RecordingClock clock([](nanoseconds d) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d / 100);
  });
  auto core = makeCore(clock, script.fn(), 2s);
  // The status handler runs on the test's thread for the direct reports and on the run's thread
  // for reload errors, so the list is guarded by a mutex.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Status> statuses;
  core->SetStatusHandler([&](const Status& s) {
    std::lock_guard lock(mu);
    statuses.push_back(s);
    cv.notify_all();
  });
  auto waitStatuses = [&](std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, testsupport::patience, [&] { return statuses.size() >= n; });
  };
  std::optional<Error> err;
  std::thread runner(
      [&] { err = runOn(stopCtx, [&](const Context& ctx) { return core->attachLoop(ctx); }); });
  ASSERT_TRUE(script.waitSessions(1));
  Status attached;
  attached.Connected = true;
  attached.Session = "s-1";
  attached.Routes = {"@"};
  core->report(attached);

  // Broken twice over: each save is a change, the same error is logged once.
  { std::ofstream(path(), std::ios::trunc) << "{"; }
  auto broken = config::Load(path());
  ASSERT_FALSE(broken);
  const std::string message = broken.error().message();
  const std::string logged =
      "config: " + message + "; still serving with the previous configuration";
  touch(1s);
  ASSERT_TRUE(waitStatuses(2));
  // Same content with a newer time: the failure is reported again as a status, but its log line is
  // not repeated.
  touch(2s);
  ASSERT_TRUE(waitStatuses(3));
  {
    std::lock_guard lock(mu);
    Status expected = attached;
    expected.LastError = message;
    EXPECT_EQ(statuses[1], expected);
    EXPECT_EQ(statuses[2], expected);
  }
  EXPECT_EQ(log_.count(logged), 1) << log_.all();
  // The broken file must not cost the visitor traffic its session, so nothing has closed it yet.
  EXPECT_TRUE(script.sessions()[0]->reasons().empty());
  // A report of the session meanwhile keeps the error in view.
  core->report(attached);
  EXPECT_EQ(core->CurrentStatus().LastError, message);

  config::Config fixed = cfg_;
  ASSERT_TRUE(fixed.AddRoute("app", "127.0.0.1:4000", ""));
  writeConfig(path(), fixed);
  // The earlier touches set the file's time ahead of the present, so the plain write above may
  // look older than the last time seen. Going to 3s makes the corrected file newer again.
  touch(3s);
  ASSERT_TRUE(script.waitSessions(2));
  stop();
  runner.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->is(Context::canceled())) << err->message();
  auto sessions = script.sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0]->reasons(), std::vector<std::string>{"config changed"});
  EXPECT_EQ(sessions[1]->reasons(), std::vector<std::string>{"shutdown"});
  EXPECT_EQ(log_.count("config changed; reconnecting"), 1);
  EXPECT_EQ(log_.count(logged), 1);
  EXPECT_EQ(script.configs()[1]->Routes, fixed.Routes);
  // The error went with the session it was shown beside.
  EXPECT_EQ(core->CurrentStatus(), Status{});
}

// The file loads but has no API URL. Run returns the first provisioning's error where attachLoop
// would log it and retry, so the test needs neither a cancellable context nor a stop from the
// script.
TEST_F(RunLoopTest, RunWithoutAPIFailsAtOnceAndReportsIt) {
  { std::ofstream(path(), std::ios::trunc) << "{}"; }
  Script script({{Step::Attach}}, CancelFunc());
  RecordingClock clock;
  auto core = makeCore(clock, script.fn());
  std::vector<Status> statuses;
  core->SetStatusHandler([&](const Status& s) { statuses.push_back(s); });
  Error err = runOn(Context(), [&](const Context& ctx) { return core->Run(ctx); });
  EXPECT_EQ(err.message(), noAPIError().message());
  EXPECT_EQ(script.calls(), 0);
  // Run reports the empty status first and the error second; the error then remains as the current
  // status after the run has ended.
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0], Status{});
  EXPECT_EQ(statuses[1].LastError, noAPIError().message());
  EXPECT_EQ(core->CurrentStatus(), statuses[1]);
}

}  // namespace
}  // namespace burrow::service
