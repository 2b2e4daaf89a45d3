// The service frame (status, configuration hand-over, construction), the back-off and the
// configuration watcher.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <thread>

#include "internal/client/common/asio_context.h"
#include "internal/client/service/core.h"
#include "internal/client/service/service.h"
#include "internal/client/service/service_test_util.h"
#include "tests/support/clocks.h"

namespace burrow::service {
namespace {

namespace asio = boost::asio;
using namespace testing;
using std::chrono::nanoseconds;

// --- the frame

TEST(ServiceFrameTest, StatusReportsReachTheCurrentHandler) {
  TempDir dir;
  auto svc = NewService(dir.file("config.json"), "v1", nullptr, Options{});
  ASSERT_TRUE(svc) << svc.error().message();
  Core& core = (*svc)->core();
  EXPECT_EQ((*svc)->CurrentStatus(), Status{});

  Status attached;
  attached.Connected = true;
  attached.Session = "s1";
  attached.Routes = {"@", "app"};
  attached.LastConnectedAt = std::chrono::system_clock::now();
  // One list for each handler, so a report delivered to a handler that has been replaced would
  // show up in the wrong list.
  std::vector<Status> first, second;
  (*svc)->SetStatusHandler([&](const Status& s) { first.push_back(s); });
  core.report(attached);
  (*svc)->SetStatusHandler([&](const Status& s) { second.push_back(s); });
  Status failed;
  failed.LastError = "bridge down";
  core.report(failed);
  (*svc)->SetStatusHandler(nullptr);
  // With the handler removed, the report reaches neither list but still replaces the current
  // status, as the last check shows.
  core.report(Status{});

  EXPECT_EQ(first, std::vector<Status>{attached});
  EXPECT_EQ(second, std::vector<Status>{failed});
  EXPECT_EQ((*svc)->CurrentStatus(), Status{});
}

// One thread reports while another reads. Session and route always carry the same name within a
// report, so a reader that mixed two reports would see them differ.
TEST(ServiceFrameTest, CurrentStatusFromAnotherThreadSeesWholeReports) {
  TempDir dir;
  auto svc = NewService(dir.file("config.json"), "v1", nullptr, Options{});
  ASSERT_TRUE(svc);
  Core& core = (*svc)->core();
  std::atomic<bool> done = false;
  // Changed by the reader's thread alone and read here after join, so it needs no atomic.
  int torn = 0;
  std::thread reader([&] {
    while (!done) {
      Status s = (*svc)->CurrentStatus();
      // Each report pairs the session id with one route of the same name.
      if (s.Session.empty() != s.Routes.empty() || (!s.Routes.empty() && s.Routes[0] != s.Session))
        ++torn;
    }
  });
  for (int i = 0; i < 2000; ++i) {
    Status s;
    s.Connected = true;
    s.Session = "s" + std::to_string(i);
    s.Routes = {s.Session};
    core.report(s);
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  // The loop ends at i = 1999, so the last report must be the one left standing.
  EXPECT_EQ((*svc)->CurrentStatus().Session, "s1999");
}

TEST(ServiceFrameTest, SetConfigKeepsItsOwnCopy) {
  TempDir dir;
  auto svc = NewService(dir.file("config.json"), "v1", nullptr, Options{});
  ASSERT_TRUE(svc);
  config::Config window;
  window.API = "https://api.example.test/";
  window.Hostname = "h.example.test";
  (*svc)->SetConfig(window);
  window.Hostname = "edited.example.test";  // the window goes on editing its own record
  ASSERT_TRUE(window.AddRoute("app", "127.0.0.1:4000", ""));
  EXPECT_EQ((*svc)->Config()->Hostname, "h.example.test");
  EXPECT_TRUE((*svc)->Config()->Routes.empty());
  ASSERT_TRUE((*svc)->core().API());
  // The base comes back without the trailing slash the URL was given with.
  EXPECT_EQ((*svc)->core().API()->Base(), "https://api.example.test");

  auto shared = std::make_shared<config::Config>(window);
  (*svc)->SetConfig(std::shared_ptr<const config::Config>(shared));
  // Edits the very object that was handed over. The service still shows the earlier hostname, so
  // the shared_ptr overload copies the record instead of holding on to the pointer.
  shared->Hostname = "again.example.test";
  EXPECT_EQ((*svc)->Config()->Hostname, "edited.example.test");

  // An empty API URL still replaces the client.
  (*svc)->SetConfig(config::Config{});
  ASSERT_TRUE((*svc)->core().API());
  EXPECT_EQ((*svc)->core().API()->Base(), "");
}

TEST(ServiceFrameTest, SetConfigKeepsTheAPIClientWhileTheURLStays) {
  TempDir dir;
  auto svc = NewService(dir.file("config.json"), "v1", nullptr, Options{});
  ASSERT_TRUE(svc);
  config::Config cfg;
  cfg.API = "https://api.example.test";
  (*svc)->SetConfig(cfg);
  auto first = (*svc)->core().API();
  ASSERT_TRUE(first);

  struct Step {
    const char* name;
    std::string api;
    bool kept;  // compared with the client before the step
  };
  const std::vector<Step> steps = {
      {"same URL", "https://api.example.test", true},
      {"same URL with a trailing slash", "https://api.example.test/", true},
      {"other host", "https://other.example.test", false},
      {"same again", "https://other.example.test", true},
      {"other scheme", "http://other.example.test", false},
      {"empty", "", false},
      {"empty again", "", true},
  };
  // A copy of the client, moved on after each step, so "kept" refers to the step before and not to
  // the first client. That is why "same again" expects true after "other host" expected false.
  auto before = *first;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    cfg.API = step.api;
    // A different hostname at each step makes the replaced record visible even where the client is
    // kept.
    cfg.Hostname = std::string(step.name) + ".example.test";
    (*svc)->SetConfig(cfg);
    auto now = (*svc)->core().API();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->sameClient(before), step.kept);
    // The record is replaced either way.
    EXPECT_EQ((*svc)->Config()->Hostname, cfg.Hostname);
    before = *now;
  }
}

// Covers the three states of the file: absent, valid and unreadable as JSON. Absence is no error
// and gives a default configuration, while a parse failure is passed on with the loader's own
// message.
TEST(ServiceFrameTest, NewServiceLoadsTheFileAndReturnsItsError) {
  TempDir dir;
  auto missing = NewService(dir.file("config.json"), "v1", nullptr, Options{});
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(*(*missing)->Config(), config::Config{});
  // A service that starts without an API URL has no client at all, whereas SetConfig with an empty
  // URL creates one whose base is empty.
  EXPECT_FALSE((*missing)->core().API());
  EXPECT_EQ((*missing)->Paths().Config, config::ConfigPaths(dir.file("config.json")).Config);
  EXPECT_EQ((*missing)->Version(), "v1");
  EXPECT_TRUE((*missing)->Log());

  { std::ofstream(dir.file("config.json")) << R"({"api":"https://api.example.test"})"; }
  auto loaded = NewService(dir.file("config.json"), "v1", nullptr, Options{});
  ASSERT_TRUE(loaded);
  ASSERT_TRUE((*loaded)->core().API());
  EXPECT_EQ((*loaded)->core().API()->Base(), "https://api.example.test");

  { std::ofstream(dir.file("config.json"), std::ios::trunc) << "not json"; }
  auto bad = NewService(dir.file("config.json"), "v1", nullptr, Options{});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), config::Load(dir.file("config.json")).error().message());
}

TEST(NextBackoffTest, DoublesUpToThirtySeconds) {
  const std::vector<std::pair<nanoseconds, nanoseconds>> cases = {
      {250ms, 500ms}, {8s, 16s}, {16s, 30s}, {20s, 30s}, {30s, 30s}, {1h, 30s}};
  // Doubling 16s would give 32s, which is cut to 30s; an input already above the limit, such as
  // 1h, comes down to it.
  for (auto [in, out] : cases) EXPECT_EQ(nextBackoff(in), out) << in.count();
}

// --- the watcher

class WatchConfigTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.file("config.json"); }
  // Offsets count from base_, which is fixed when the fixture is built, so a scenario's times keep
  // their order however slowly it runs.
  void setTime(nanoseconds offset) { std::filesystem::last_write_time(path(), base_ + offset); }

  // Runs the watcher and the actions in turn; each action is followed by three polls, then the
  // number of signals taken from the channel is recorded.
  std::vector<int> watch(const std::vector<std::function<void()>>& actions) {
    // The 2s poll shrinks to 2s / 400 = 5ms, which is what makes the 15ms pause after an action
    // worth three polls.
    RecordingClock clock([](nanoseconds d) {
      return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d / 400);  // 5 ms
    });
    Options opts;
    opts.clock = &clock;
    Core core(path(), "test", log_.logger(), nullptr, opts);
    watching_ = &core;
    std::vector<int> signals;
    // The watcher and the actions are coroutines on the one thread that calls run(), so a poll
    // cannot fall into the middle of an action. Two time changes within one action are therefore
    // seen as one.
    asio::io_context io(1);
    auto [ctx, cancel] = withCancel(Context());
    auto changes = std::make_shared<ChangeChannel>(io.get_executor(), 1);
    asio::co_spawn(io, core.watchConfig(ctx, path(), changes), asio::detached);
    asio::co_spawn(
        io,
        [&, cancel = cancel]() -> asio::awaitable<void> {
          asio::steady_timer timer(io);
          // Gives the watcher time to note the file's starting state; otherwise the first action
          // could be taken as part of that state and go unsignalled.
          timer.expires_after(15ms);
          co_await timer.async_wait(asio::use_awaitable);
          for (const auto& action : actions) {
            action();
            timer.expires_after(15ms);
            co_await timer.async_wait(asio::use_awaitable);
            // Emptying the channel after each action frees its single slot, so every count belongs
            // to its own action.
            int n = 0;
            while (changes->try_receive([](boost::system::error_code) {})) ++n;
            signals.push_back(n);
          }
          // The watcher polls until its context is cancelled, and io.run() returns only when both
          // coroutines have finished.
          cancel();
        },
        asio::detached);
    io.run();
    // The core is local to this call, so the pointer must not outlast it.
    watching_ = nullptr;
    EXPECT_EQ(clock.waits(), std::vector<nanoseconds>{2s});
    return signals;
  }

  TempDir dir_;
  LogCapture log_;
  Core* watching_ = nullptr;  // the service whose watcher runs, during watch()
  std::filesystem::file_time_type base_ = std::filesystem::file_time_type::clock::now();
};

TEST_F(WatchConfigTest, NewerTimesSignalOnceAndOthersDoNot) {
  { std::ofstream(path()) << "{}"; }
  setTime(0s);
  auto signals = watch({
      [&] { setTime(1s); },   // newer
      [&] {},                 // unchanged
      [&] { setTime(-5s); },  // moved backwards
      [&] { setTime(1s); },   // back to the last seen time: not newer
      [&] {
        setTime(2s);
        setTime(3s);
      },                                         // twice before one poll
      [&] { std::filesystem::remove(path()); },  // vanished
      [&] {
        std::ofstream(path()) << "{}";
        setTime(4s);
      },  // reappeared, newer
  });
  // Moving back to -5s does not lower the time the watcher compares with: returning to 1s
  // afterwards is still not newer and gives 0.
  EXPECT_EQ(signals, (std::vector<int>{1, 0, 0, 0, 1, 0, 1}));
}

// setExpiry makes the core save the file itself, which gives it a newer time just as an owner's
// edit would. The watcher has to tell the two apart.
TEST_F(WatchConfigTest, TheServicesOwnSavesAreNotChanges) {
  { std::ofstream(path()) << "{}"; }
  setTime(0s);
  const auto now = std::chrono::system_clock::now();
  auto signals = watch({
      [&] { watching_->setExpiry(now + 24h); },
      [&] {
        watching_->setExpiry(now + 48h);
        watching_->setExpiry(now + 72h);
      },
      [&] {
        std::ofstream(path()) << "{}";
        // The core's saves carry the real time, which is already past base_; an hour ahead is
        // clearly newer than those.
        setTime(1h);
      },  // the owner's edit after them
  });
  EXPECT_EQ(signals, (std::vector<int>{0, 0, 1}));
  // A save that failed would leave the file unchanged and give no signal either, so the zeros
  // above mean something only if no failure was logged.
  EXPECT_EQ(log_.countPrefix("save config: "), 0) << log_.all();
}

// With no file at the start there is no earlier time to compare with, so even offset 0 counts as a
// change.
TEST_F(WatchConfigTest, MissingFileAtStartCountsItsAppearance) {
  auto signals = watch({
      [&] {},
      [&] {
        std::ofstream(path()) << "{}";
        setTime(0s);
      },
  });
  EXPECT_EQ(signals, (std::vector<int>{0, 1}));
}

// Here nothing is received until all three changes have been made, in contrast to watch(), which
// empties the channel after each action.
TEST_F(WatchConfigTest, PendingSignalIsKeptAndExtraOnesDropped) {
  { std::ofstream(path()) << "{}"; }
  setTime(0s);
  // Each wait lasts 2ms whatever its nominal length, so the 12ms pause after a change leaves room
  // for several polls.
  RecordingClock clock([](nanoseconds) { return std::chrono::steady_clock::duration(2ms); });
  Options opts;
  opts.clock = &clock;
  Core core(path(), "test", log_.logger(), nullptr, opts);
  asio::io_context io(1);
  auto [ctx, cancel] = withCancel(Context());
  // With room for one signal, the first change fills the channel and the next two find it full.
  // They must be dropped without blocking the watcher, which leaves one to receive.
  auto changes = std::make_shared<ChangeChannel>(io.get_executor(), 1);
  asio::co_spawn(io, core.watchConfig(ctx, path(), changes), asio::detached);
  int received = 0;
  asio::co_spawn(
      io,
      [&, cancel = cancel]() -> asio::awaitable<void> {
        asio::steady_timer timer(io);
        for (int i = 1; i <= 3; ++i) {  // three changes, each seen by its own poll
          setTime(std::chrono::seconds(i));
          timer.expires_after(12ms);
          co_await timer.async_wait(asio::use_awaitable);
        }
        while (changes->try_receive([](boost::system::error_code) {})) ++received;
        cancel();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(received, 1);
}

}  // namespace
}  // namespace burrow::service
