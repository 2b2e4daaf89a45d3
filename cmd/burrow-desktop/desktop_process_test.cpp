// burrow-desktop as a process: the command line's exit codes and streams, and quitting on
// SIGTERM or SIGINT while connected to the local tunnel server (the bridge is closed with 1001
// "shutdown" and the program exits 0) or while the tunnel is still being provisioned.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/client/config/config.h"
#include "tests/support/devserver_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using burrow::testsupport::DevServerProcess;

constexpr const char* usage =
    "Usage of burrow-desktop:\n"
    "  -autostart\n"
    "    \tstart the tunnel service when the app launches\n";

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class TempDir : public burrow::testsupport::TempDir {
 public:
  TempDir() : burrow::testsupport::TempDir("burrow-desktop") {}
};

// The built burrow-desktop with its own environment, standard output and error in files.
class Desktop {
 public:
  Desktop(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          std::string dir)
      : outPath_(dir + "/stdout.txt"), errPath_(dir + "/stderr.txt") {
    std::vector<std::string> all = {BURROW_DESKTOP_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv = *e;
      if (!env.contains(std::string(kv.substr(0, kv.find('='))))) envText.emplace_back(kv);
    }
    for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    if (posix_spawn(&pid_, all[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Desktop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  std::string out() const { return readAll(outPath_); }
  std::string err() const { return readAll(errPath_); }
  void signal(int sig) const { kill(pid_, sig); }
  // The exit status, or -1 when it did not exit normally within the timeout.
  int wait(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

 private:
  std::string outPath_;
  std::string errPath_;
  pid_t pid_ = -1;
};

// Waits until the service has written a tunnel id into the configuration.
std::string waitForTunnelID(const std::string& configPath, std::chrono::milliseconds timeout) {
  std::string id;
  burrow::testsupport::waitUntil(
      [&] {
        auto cfg = burrow::config::Load(configPath);
        if (cfg) id = (*cfg)->TunnelID;
        return !id.empty();
      },
      timeout);
  return id;
}

TEST(DesktopProcess, CommandLineExitCodesAndStreams) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  const std::string u = usage;
  const std::vector<Case> cases = {
      {{"-h"}, 0, u, ""},
      {{"-help"}, 0, u, ""},
      {{"--help"}, 0, u, ""},
      {{"-bogus"}, 2, "", "flag provided but not defined: -bogus\n" + u},
      {{"--autostart=maybe"},
       2,
       "",
       "invalid boolean value \"maybe\" for -autostart: parse error\n" + u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    TempDir dir;
    // No display at all: these must end before the toolkit is touched.
    Desktop proc(c.args, {{"QT_QPA_PLATFORM", "none-such"}, {"XDG_CONFIG_HOME", dir.path()}},
                 dir.path());
    ASSERT_TRUE(proc.started());
    EXPECT_EQ(proc.wait(30s), c.code);
    EXPECT_EQ(proc.out(), c.out);
    EXPECT_EQ(proc.err(), c.err);
  }
}

TEST(DesktopProcess, QuitSignalWithErrorDialogsOpenExits) {
  TempDir dir;
  const std::string configDir = dir.path() + "/config/burrow";
  std::filesystem::create_directories(configDir);
  std::ofstream(configDir + "/config.json") << "{\"api\": ";
  Desktop proc({}, {{"QT_QPA_PLATFORM", "offscreen"}, {"XDG_CONFIG_HOME", dir.path() + "/config"}},
               dir.path());
  ASSERT_TRUE(proc.started());
  // The log file is opened at start-up, after the signal handlers are in place.
  burrow::testsupport::waitUntil(
      [&] { return std::filesystem::exists(configDir + "/burrow-desktop.log"); });
  ASSERT_TRUE(std::filesystem::exists(configDir + "/burrow-desktop.log")) << proc.err();
  proc.signal(SIGTERM);
  EXPECT_EQ(proc.wait(30s), 0) << proc.err();
}

// A local tunnel server and a configuration pointing at it, routing "web" to a closed port.
class ServerAndConfig {
 public:
  ServerAndConfig() {
    auto srv = DevServerProcess::Start();
    if (!srv) {
      error_ = srv.error().message();
      return;
    }
    srv_ = std::move(*srv);
    burrow::config::Config cfg;
    cfg.API = srv_->apiURL();
    if (auto r = cfg.AddRoute("web", "127.0.0.1:9", ""); !r) error_ = r.error().message();
    if (auto r = cfg.Save(configPath()); !r) error_ = r.error().message();
  }
  const std::string& error() const { return error_; }
  DevServerProcess& server() { return *srv_; }
  std::string configPath() const { return dir_.path() + "/config/burrow/config.json"; }
  const std::string& dir() const { return dir_.path(); }
  std::map<std::string, std::string> env() const {
    return {{"QT_QPA_PLATFORM", "offscreen"},
            {"XDG_CONFIG_HOME", dir_.path() + "/config"},
            {"SSL_CERT_FILE", srv_->caPath()}};
  }

 private:
  TempDir dir_;
  std::unique_ptr<DevServerProcess> srv_;
  std::string error_;
};

TEST(DesktopAgainstServer, QuitSignalWhileConnectedClosesTheBridgeWithShutdown) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    ServerAndConfig s;
    ASSERT_EQ(s.error(), "");
    Desktop proc({"--autostart"}, s.env(), s.dir());
    ASSERT_TRUE(proc.started());
    const std::string id = waitForTunnelID(s.configPath(), 30s);
    ASSERT_FALSE(id.empty()) << proc.err() << s.server().log();
    ASSERT_TRUE(s.server().waitAttached(id, 30s)) << proc.err() << s.server().log();
    // The server counts the bridge as attached before the desktop has read its answer; the
    // desktop's own log says when it has.
    const std::string log = s.dir() + "/config/burrow/burrow-desktop.log";
    ASSERT_TRUE(burrow::testsupport::waitUntil([&] {
      return burrow::testsupport::readFile(log).find("attached: session") != std::string::npos;
    })) << burrow::testsupport::readFile(log);
    proc.signal(sig);
    EXPECT_EQ(proc.wait(30s), 0) << proc.err();
    EXPECT_TRUE(s.server().waitForLog("(close 1001 \"shutdown\")", 10s)) << s.server().log();
  }
}

TEST(DesktopAgainstServer, QuitWhileProvisioningExits) {
  ServerAndConfig s;
  ASSERT_EQ(s.error(), "");
  // The certificate stays "issuing", so the run is still provisioning when the signal comes.
  ASSERT_TRUE(
      s.server().admin("/admin/faults/certificate", R"({"issuing_polls":100000,"binds":1})"));
  Desktop proc({"--autostart"}, s.env(), s.dir());
  ASSERT_TRUE(proc.started());
  ASSERT_FALSE(waitForTunnelID(s.configPath(), 30s).empty()) << proc.err() << s.server().log();
  proc.signal(SIGTERM);
  EXPECT_EQ(proc.wait(30s), 0) << proc.err();
  EXPECT_EQ(s.server().log().find("bridge attached"), std::string::npos);
}

}  // namespace
