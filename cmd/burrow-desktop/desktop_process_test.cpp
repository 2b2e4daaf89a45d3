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
#include "tests/support/child_process.h"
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

class TempDir : public burrow::testsupport::TempDir {
 public:
  TempDir() : burrow::testsupport::TempDir("burrow-desktop") {}
};

// The built burrow-desktop with its own environment, standard output and error in files.
class Desktop : public burrow::testsupport::ChildProcess {
 public:
  Desktop(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          const std::string& dir)
      : ChildProcess(withProgram(args),
                     {.env = env, .outPath = dir + "/stdout.txt", .errPath = dir + "/stderr.txt"}) {
  }

 private:
  static std::vector<std::string> withProgram(const std::vector<std::string>& args) {
    std::vector<std::string> all = {BURROW_DESKTOP_PATH};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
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
class ServerAndConfig : public burrow::testsupport::ServerWithConfig {
 public:
  ServerAndConfig() : ServerWithConfig({{"web", "127.0.0.1:9"}}, "config/burrow") {}
  std::map<std::string, std::string> env() {
    return {{"QT_QPA_PLATFORM", "offscreen"},
            {"XDG_CONFIG_HOME", dir() + "/config"},
            {"SSL_CERT_FILE", server().caPath()}};
  }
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
