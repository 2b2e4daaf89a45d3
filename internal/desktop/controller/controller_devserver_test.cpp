// A real service run through the controller against the local tunnel server: stopping it while
// connected closes the bridge with 1001 "shutdown" at the server, soon enough for the desktop's
// quit, which waits at most 2 s for the cancelled run.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "internal/client/config/config.h"
#include "internal/client/service/service.h"
#include "internal/desktop/controller/controller.h"
#include "internal/desktop/controller/task_loop.h"
#include "tests/support/devserver_process.h"

namespace burrow::desktop {
namespace {

using namespace std::chrono_literals;
using burrow::testsupport::DevServerProcess;

// How long the desktop waits on quit for the cancelled run to close its bridge.
constexpr auto quitWait = 2000ms;
constexpr auto patience = 15s;

class ControllerDevServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(served_.error(), "");
    srv_ = &served_.server();
  }
  std::string configPath() const { return served_.configPath(); }

  burrow::testsupport::ServerWithConfig served_{{{"@", "127.0.0.1:3000"}}};
  DevServerProcess* srv_ = nullptr;
};

TEST_F(ControllerDevServerTest, StopWhileConnectedClosesTheBridgeWithShutdown) {
  auto svc = service::NewService(configPath(), "test", std::make_shared<Logger>([](auto) {}));
  ASSERT_TRUE(svc) << svc.error().message();
  std::shared_ptr<service::Service> service = std::move(*svc);

  std::mutex mu;
  std::condition_variable cv;
  bool connected = false;
  service->SetStatusHandler([&](const service::Status& s) {
    std::lock_guard lock(mu);
    if (s.Connected) connected = true;
    cv.notify_all();
  });

  TaskLoop loop;
  RunController ctl([&loop](RunController::Task task) { loop.post(std::move(task)); });
  std::optional<Error> result;
  bool cancelled = false;
  ASSERT_TRUE(ctl.start(service, [&](const Error& err, bool c) {
    result = err;
    cancelled = c;
  }));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, patience, [&] { return connected; }));
  }
  const auto session = service->CurrentStatus().Session;
  ASSERT_FALSE(session.empty());
  auto cfg = config::Load(configPath());
  ASSERT_TRUE(cfg) << cfg.error().message();
  ASSERT_TRUE(srv_->waitAttached((*cfg)->TunnelID, patience)) << srv_->log();

  ASSERT_TRUE(ctl.stop());
  EXPECT_TRUE(ctl.waitForRuns(quitWait)) << srv_->log();
  EXPECT_TRUE(srv_->waitForLog("session " + session + ": read:", patience)) << srv_->log();
  const auto log = srv_->log();
  const auto closed =
      log.find("bridge closed: tunnel " + (*cfg)->TunnelID + ", session " + session);
  ASSERT_NE(closed, std::string::npos) << log;
  const auto line = log.substr(closed, log.find('\n', closed) - closed);
  EXPECT_NE(line.find(R"((close 1001 "shutdown"))"), std::string::npos) << line;

  ASSERT_TRUE(ctl.waitForRuns(patience));
  while (!result && loop.runFor(patience) > 0) {
  }
  ASSERT_TRUE(result);
  EXPECT_TRUE(cancelled) << result->message();
  EXPECT_FALSE(service->CurrentStatus().Connected);
}

}  // namespace
}  // namespace burrow::desktop
