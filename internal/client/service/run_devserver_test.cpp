// Whole runs with the real bridge against the local tunnel server: provision, attach, re-attach
// on a configuration change, stop; a fatal attach refusal ends the run.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "internal/client/service/core.h"
#include "internal/client/service/service.h"
#include "internal/client/service/service_test_util.h"
#include "internal/client/tunnel/errors.h"
#include "tests/support/devserver_process.h"

namespace burrow::service {
namespace {

using namespace testing;
using burrow::testsupport::DevServerProcess;

// Keeps every reported status and lets the test wait for one that matches.
class StatusLog {
 public:
  void add(const Status& s) {
    std::lock_guard lock(mu_);
    all_.push_back(s);
    cv_.notify_all();
  }
  // Returns the first match at index from or later, or nothing on timeout. Statuses already
  // recorded count too, so one reported before the call is not missed. A test that waits for a
  // change takes size() first: with 3 recorded, from = 3 skips those and starts at the fourth.
  std::optional<Status> waitFor(const std::function<bool(const Status&)>& match,
                                std::size_t from = 0,
                                std::chrono::milliseconds timeout = testsupport::patience) {
    std::unique_lock lock(mu_);
    std::optional<Status> found;
    cv_.wait_for(lock, timeout, [&] {
      for (std::size_t i = from; i < all_.size(); ++i) {
        if (match(all_[i])) {
          found = all_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return all_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Status> all_;
};

// Run executes on runner_ while the test body watches statuses_, the log and the server. The
// context is made in the constructor, so TearDown can cancel it even when SetUp stopped early.
class ServiceRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(served_.error(), "");
    srv_ = &served_.server();
    Options opts;
    opts.clock = &clock_;
#ifdef BURROW_SERVICE_DATA_THREADS
    opts.dataThreads = BURROW_SERVICE_DATA_THREADS;
#else
    opts.dataThreads = 1;  // the pool program runs the same cases on several
#endif
    auto svc = NewService(path(), "test", log_.logger(), opts);
    ASSERT_TRUE(svc) << svc.error().message();
    svc_ = std::move(*svc);
    // The connect function and the status handler are both set before start(), so the first attach
    // uses the real bridge and its statuses are recorded.
    svc_->core().setConnect(bridgeConnect(svc_->core()));
    svc_->SetStatusHandler([this](const Status& s) { statuses_.add(s); });
  }

  void start() {
    runner_ = std::thread([this] { result_ = svc_->Run(ctx_); });
  }
  // Waits for Run to return but does not cancel it. The join orders the thread's write of result_
  // before the read here. Call it once after start(), since joining a second time throws.
  Error finish() {
    runner_.join();
    return result_.value_or(Error("no result"));
  }
  void TearDown() override {
    // The cancel comes first: a test that stopped at an ASSERT leaves Run going, and the join
    // would then not return. A thread still joinable when destroyed would terminate the program.
    cancel_();
    if (runner_.joinable()) runner_.join();
  }

  std::string path() const { return served_.configPath(); }

  testsupport::ServerWithConfig served_{{{"@", "127.0.0.1:3000"}, {"app", "127.0.0.1:4000"}}};
  LogCapture log_;
  ScaledClock clock_{10};  // the 2 s watcher poll takes 200 ms
  DevServerProcess* srv_ = nullptr;
  std::shared_ptr<Service> svc_;
  StatusLog statuses_;
  Context ctx_;
  CancelFunc cancel_;
  std::thread runner_;
  std::optional<Error> result_;

 public:
  ServiceRunTest() { std::tie(ctx_, cancel_) = withCancel(Context()); }
};

TEST_F(ServiceRunTest, ProvisionsAttachesReattachesAndStops) {
  start();
  auto attached = statuses_.waitFor([](const Status& s) { return s.Connected; });
  ASSERT_TRUE(attached) << log_.all() << srv_->log();
  EXPECT_FALSE(attached->Session.empty());
  EXPECT_EQ(attached->Routes, (std::vector<std::string>{"@", "app"}));
  EXPECT_TRUE(attached->LastError.empty());
  EXPECT_NE(attached->LastConnectedAt, Time{});
  auto cfg = svc_->Config();
  ASSERT_FALSE(cfg->TunnelID.empty());
  EXPECT_TRUE(srv_->waitAttached(cfg->TunnelID, testsupport::patience));

  // A change of the file re-attaches with a new session.
  const auto seen = statuses_.size();
  // The content is unchanged; the new time alone counts as a change. Five seconds ahead keeps it
  // distinct from the old one even where file times are coarse.
  std::filesystem::last_write_time(path(), std::filesystem::file_time_type::clock::now() + 5s);
  auto again = statuses_.waitFor(
      [&](const Status& s) { return s.Connected && s.Session != attached->Session; }, seen);
  ASSERT_TRUE(again) << log_.all();
  EXPECT_EQ(log_.count("config changed; reconnecting"), 1);
  EXPECT_TRUE(srv_->waitForLog("session " + attached->Session + ": ", testsupport::patience))
      << srv_->log();

  cancel_();
  Error err = finish();
  EXPECT_TRUE(err.is(Context::canceled())) << err.message();
  // After a cancel the status is back to its default, with no LastError; the runs that fail
  // further down keep theirs.
  EXPECT_EQ(svc_->CurrentStatus(), Status{});
  // The session was closed before Run returned.
  EXPECT_TRUE(srv_->waitForLog("session " + again->Session + ": ", testsupport::patience))
      << srv_->log();
  // Serving needs the certificate that the run installed.
  EXPECT_TRUE(svc_->core().certificate());
}

TEST_F(ServiceRunTest, ASessionThatEndsByItselfSaysWhy) {
  start();
  auto attached = statuses_.waitFor([](const Status& s) { return s.Connected; });
  ASSERT_TRUE(attached) << log_.all() << srv_->log();
  const std::string tunnel = "/admin/tunnel/" + svc_->Config()->TunnelID;
  struct Case {
    const char* action;
    const char* line;  // the start of the line that says why
  };
  const Case cases[] = {
      {"/drain", "bridge closed: server drain"},
      {"/drop", "bridge closed: read: "},
  };
  std::string session = attached->Session;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    // Taken before the admin call, so that a quick re-attach is still found. Comparing sessions
    // rules out statuses that report the old one again.
    const auto seen = statuses_.size();
    ASSERT_TRUE(srv_->admin(tunnel + c.action));
    auto again = statuses_.waitFor(
        [&](const Status& s) { return s.Connected && s.Session != session; }, seen);
    ASSERT_TRUE(again) << log_.all();
    session = again->Session;
    EXPECT_EQ(log_.countPrefix(c.line), 1) << log_.all();
  }
  // Two cases, two lines: neither ending was logged twice, and no other session ended in between.
  EXPECT_EQ(log_.countPrefix("bridge closed: "), 2) << log_.all();
}

TEST_F(ServiceRunTest, ConnectionsAreDealtOutToThreadsOfTheirOwn) {
  // What the first attach saw, on the run's thread: its own context and the executors the
  // session would give its next connections.
  struct Seen {
    std::mutex mu;
    bool sampled = false;
    bool dealer = false;
    boost::asio::io_context* home = nullptr;
    std::vector<boost::asio::any_io_executor> dealt;
  };
  auto seen = std::make_shared<Seen>();
  const unsigned threads = svc_->core().dataThreads();
  // Replaces the connect function from SetUp with one that samples and then hands over to the real
  // bridge, so the run attaches as usual. It has to be in place before start().
  svc_->core().setConnect(
      [seen, threads, bridge = bridgeConnect(svc_->core()), core = &svc_->core()](
          const Context& ctx, std::shared_ptr<const config::Config> cfg)
          -> boost::asio::awaitable<Result<std::shared_ptr<AttachedSession>>> {
        auto ex = co_await boost::asio::this_coro::executor;
        {
          std::lock_guard lock(seen->mu);
          // Sampling again on a later attach would append to dealt and spoil the counts.
          if (!seen->sampled) {
            seen->sampled = true;
            // target gives null unless the executor is a plain io_context one; home then stays
            // null and the assertion below reports it.
            if (auto* home = ex.target<boost::asio::io_context::executor_type>())
              seen->home = &home->context();
            if (const auto& make = core->connectionStrand()) {
              seen->dealer = true;
              // One call more than there are other threads, to see the turn wrap: with 4 threads,
              // three connections land on different contexts and the fourth equals the first.
              for (unsigned i = 0; i < threads; ++i) seen->dealt.push_back(make());
            }
          }
        }
        co_return co_await bridge(ctx, std::move(cfg));
      });
  start();
  auto attached = statuses_.waitFor([](const Status& s) { return s.Connected; });
  ASSERT_TRUE(attached) << log_.all() << srv_->log();

  std::lock_guard lock(seen->mu);
  ASSERT_TRUE(seen->sampled);
  ASSERT_NE(seen->home, nullptr) << "the run's home is one io_context";
  if (threads == 1) {
    // One thread: connections stay on the session's executor.
    EXPECT_FALSE(seen->dealer);
    return;
  }
  ASSERT_TRUE(seen->dealer);
  ASSERT_EQ(seen->dealt.size(), threads);
  std::set<boost::asio::io_context*> contexts;
  for (unsigned i = 0; i + 1 < threads; ++i) {
    auto* io = seen->dealt[i].target<boost::asio::io_context::executor_type>();
    ASSERT_NE(io, nullptr);
    EXPECT_NE(&io->context(), seen->home) << "connection " << i << " landed on the session's";
    contexts.insert(&io->context());
  }
  EXPECT_EQ(contexts.size(), threads - 1) << "each of the other threads gets one in turn";
  EXPECT_EQ(seen->dealt.back(), seen->dealt.front()) << "then the turn starts again";

  // One connection's thread stalled: another connection's thread and the session go on.
  auto stalled = std::make_shared<std::promise<void>>();
  auto servedOther = std::make_shared<std::promise<void>>();
  std::promise<void> release;  // unfulfilled at the end of the test, it still ends the stall
  std::shared_future<void> released = release.get_future().share();
  auto isStalled = stalled->get_future();
  // The task holds copies of the promise pointer and the future, so it does not depend on locals
  // of the test.
  boost::asio::post(seen->dealt[0], [stalled, released] {
    stalled->set_value();
    released.wait();
  });
  // The other task is posted only once the stall is in effect. With three or more threads,
  // dealt[1] belongs to a different thread from the stalled one.
  ASSERT_EQ(isStalled.wait_for(testsupport::patience), std::future_status::ready);
  auto other = servedOther->get_future();
  boost::asio::post(seen->dealt[1], [servedOther] { servedOther->set_value(); });
  EXPECT_EQ(other.wait_for(testsupport::patience), std::future_status::ready);
  EXPECT_TRUE(svc_->CurrentStatus().Connected);
  release.set_value();
}

TEST_F(ServiceRunTest, FatalAttachRefusalEndsTheRun) {
  // Armed before start() so that the first attach meets it. It refuses once, so a retry could have
  // attached; the run ending without a cancel shows that there was none.
  ASSERT_TRUE(srv_->admin("/admin/faults/attach", R"({"code":"bad_token","count":1})"));
  start();
  Error err = finish();
  EXPECT_TRUE(err.is(tunnel::errFatalAttach())) << err.message();
  EXPECT_EQ(err.message(), "fatal attach error: bad_token");
  EXPECT_EQ(svc_->CurrentStatus().LastError, "attach: bad_token");
  EXPECT_FALSE(svc_->CurrentStatus().Connected);
  EXPECT_EQ(log_.count("bridge: fatal attach error: bad_token"), 1) << log_.all();
}

TEST_F(ServiceRunTest, FirstProvisioningFailureEndsTheRun) {
  // The config has no tunnel yet, so creating one is the step that fails, and the failure is
  // final: finish() returns without a cancel.
  srv_->stop();
  start();
  Error err = finish();
  EXPECT_TRUE(err.message().starts_with("create tunnel: ")) << err.message();
  EXPECT_EQ(svc_->CurrentStatus().LastError, err.message());
}

}  // namespace
}  // namespace burrow::service
