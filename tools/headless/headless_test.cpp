// burrow-headless as a process against the local tunnel server: stops on SIGTERM and SIGINT
// with status 0, ends by itself with status 1 and the error printed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/client/config/config.h"
#include "tests/support/child_process.h"
#include "tests/support/devserver_process.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using burrow::testsupport::DevServerProcess;

// The built burrow-headless with standard error in a file.
class Headless : public burrow::testsupport::ChildProcess {
 public:
  Headless(const std::vector<std::string>& args, std::string errPath)
      : ChildProcess(withProgram(args), {.env = {}, .outPath = "", .errPath = std::move(errPath)}) {
  }
  std::string stderrText() const { return err(); }
  bool waitForText(const std::string& text) const { return waitForErr(text); }

 private:
  // Static because it runs while the base class is being initialised, before this object exists.
  // The program's path goes first, ahead of the arguments.
  static std::vector<std::string> withProgram(const std::vector<std::string>& args) {
    std::vector<std::string> all = {BURROW_HEADLESS_PATH};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
};

class HeadlessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so tests can use srv_ without
    // checking it.
    ASSERT_EQ(served_.error(), "");
    srv_ = &served_.server();
  }

  std::string configPath() const { return served_.configPath(); }
  std::string errPath() const { return served_.dir() + "/stderr.txt"; }

  // GoogleTest builds a new fixture for each test, so each has its own instance of this. srv_
  // points into it.
  burrow::testsupport::ServerWithConfig served_{{{"@", "127.0.0.1:3000"}}};
  burrow::testsupport::DevServerProcess* srv_ = nullptr;
};

TEST_F(HeadlessTest, StopsWithStatusZeroOnEitherSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    Headless proc({"-config", configPath()}, errPath());
    ASSERT_TRUE(proc.started());
    ASSERT_TRUE(proc.waitForText("attached: session")) << proc.stderrText();
    auto cfg = burrow::config::Load(configPath());
    ASSERT_TRUE(cfg);
    // The server must see the tunnel as well, so that the signal arrives while both sides hold the
    // session.
    ASSERT_TRUE(srv_->waitAttached((*cfg)->TunnelID, 30s)) << proc.stderrText() << srv_->log();
    proc.signal(sig);
    EXPECT_EQ(proc.wait(), 0) << proc.stderrText();
    // A cancelled run is a normal stop: main prints the run's error only when it was not
    // cancelled.
    EXPECT_EQ(proc.stderrText().find("context canceled"), std::string::npos) << proc.stderrText();
  }
}

TEST_F(HeadlessTest, RunThatEndsByItselfPrintsItsErrorAndFails) {
  // Set before the process starts, so that its first attach meets the fault.
  ASSERT_TRUE(srv_->admin("/admin/faults/attach", R"({"code":"bad_token","count":1})"));
  Headless proc({"--config=" + configPath()}, errPath());
  ASSERT_TRUE(proc.started());
  // No signal is sent: the refused attach ends the run, and main returns 1 for a run that was not
  // cancelled.
  EXPECT_EQ(proc.wait(), 1) << proc.stderrText();
  auto text = proc.stderrText();
  // Logged by the loop, then printed once more as the run's result.
  std::size_t n = 0;
  // Each search starts one character after the last match, so every occurrence is counted once.
  for (auto at = text.find("fatal attach error: bad_token"); at != std::string::npos;
       at = text.find("fatal attach error: bad_token", at + 1))
    ++n;
  EXPECT_EQ(n, 2u) << text;
}

TEST_F(HeadlessTest, RefusesUnknownArguments) {
  Headless proc({"-verbose"}, errPath());
  ASSERT_TRUE(proc.started());
  // Arguments are parsed before the service is created, so this status comes without a run.
  EXPECT_EQ(proc.wait(), 2);
  EXPECT_NE(proc.stderrText().find("usage: burrow-headless [-config PATH]"), std::string::npos);
}

TEST_F(HeadlessTest, RefusesThreadCountsThatAreNotNumbers) {
  // Each value fails in its own way: no digits, a minus sign that an unsigned parse does not take,
  // a rest after the number, one more than the limit of 1024, and no value at all.
  for (std::vector<std::string> args : {std::vector<std::string>{"-threads", "many"},
                                        {"-threads=-1"},
                                        {"--threads=4x"},
                                        {"-threads", "1025"},
                                        {"-threads"}}) {
    SCOPED_TRACE(args.front());
    Headless proc(args, errPath());
    ASSERT_TRUE(proc.started());
    EXPECT_EQ(proc.wait(), 2) << proc.stderrText();
    EXPECT_NE(proc.stderrText().find("[-threads N]"), std::string::npos) << proc.stderrText();
  }
}

// Every spelling of the flag runs the service; the run stops cleanly on its threads.
TEST_F(HeadlessTest, RunsWithAThreadCount) {
  // Zero is valid and stands for one thread per core. The vectors are taken by value because the
  // loop appends to them and the elements of an initializer list are const.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-threads", "3"}, {"--threads=1"}, {"-threads=0"}}) {
    SCOPED_TRACE(args.front());
    args.push_back("-config");
    args.push_back(configPath());
    Headless proc(args, errPath());
    ASSERT_TRUE(proc.started());
    // The signal must wait for the attach, so that the stop is tested on a service at work.
    ASSERT_TRUE(proc.waitForText("attached: session")) << proc.stderrText();
    proc.signal(SIGTERM);
    EXPECT_EQ(proc.wait(), 0) << proc.stderrText();
  }
}

}  // namespace
