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
#include "tests/support/devserver_process.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using burrow::testsupport::DevServerProcess;

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class Headless {
 public:
  Headless(const std::vector<std::string>& args, std::string errPath)
      : errPath_(std::move(errPath)) {
    std::vector<std::string> all = {BURROW_HEADLESS_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (posix_spawn(&pid_, all[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Headless() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  std::string stderrText() const { return readAll(errPath_); }
  bool waitForText(const std::string& text, std::chrono::milliseconds timeout = 15s) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (stderrText().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void signal(int sig) const { kill(pid_, sig); }
  // The exit status, or -1 when the process did not exit normally within the timeout.
  int wait(std::chrono::milliseconds timeout = 15s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

 private:
  std::string errPath_;
  pid_t pid_ = -1;
};

class HeadlessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "burrow-headless-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    auto srv = DevServerProcess::Start();
    ASSERT_TRUE(srv) << srv.error().message();
    srv_ = std::move(*srv);
    burrow::config::Config cfg;
    cfg.API = srv_->apiURL();
    ASSERT_TRUE(cfg.AddRoute("@", "127.0.0.1:3000", ""));
    ASSERT_TRUE(cfg.Save(configPath()));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string configPath() const { return dir_ + "/config.json"; }
  std::string errPath() const { return dir_ + "/stderr.txt"; }

  std::string dir_;
  std::unique_ptr<DevServerProcess> srv_;
};

TEST_F(HeadlessTest, StopsWithStatusZeroOnEitherSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    Headless proc({"-config", configPath()}, errPath());
    ASSERT_TRUE(proc.started());
    ASSERT_TRUE(proc.waitForText("attached: session")) << proc.stderrText();
    auto cfg = burrow::config::Load(configPath());
    ASSERT_TRUE(cfg);
    ASSERT_TRUE(srv_->waitAttached((*cfg)->TunnelID, 15s)) << proc.stderrText() << srv_->log();
    proc.signal(sig);
    EXPECT_EQ(proc.wait(), 0) << proc.stderrText();
    EXPECT_EQ(proc.stderrText().find("context canceled"), std::string::npos) << proc.stderrText();
  }
}

TEST_F(HeadlessTest, RunThatEndsByItselfPrintsItsErrorAndFails) {
  ASSERT_TRUE(srv_->admin("/admin/faults/attach", R"({"code":"bad_token","count":1})"));
  Headless proc({"--config=" + configPath()}, errPath());
  ASSERT_TRUE(proc.started());
  EXPECT_EQ(proc.wait(), 1) << proc.stderrText();
  auto text = proc.stderrText();
  // Logged by the loop, then printed once more as the run's result.
  std::size_t n = 0;
  for (auto at = text.find("fatal attach error: bad_token"); at != std::string::npos;
       at = text.find("fatal attach error: bad_token", at + 1))
    ++n;
  EXPECT_EQ(n, 2u) << text;
}

TEST_F(HeadlessTest, RefusesUnknownArguments) {
  Headless proc({"-verbose"}, errPath());
  ASSERT_TRUE(proc.started());
  EXPECT_EQ(proc.wait(), 2);
  EXPECT_NE(proc.stderrText().find("usage: burrow-headless [-config PATH]"), std::string::npos);
}

}  // namespace
