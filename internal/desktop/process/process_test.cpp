// The command-line client probe against real files and real processes.
#include "internal/desktop/process/process_unix.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace burrow::desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testsupport::patience;

class TempDir : public testsupport::TempDir {
 public:
  TempDir() : testsupport::TempDir("burrow-process") {}
};

// A child process running program with args, killed and reaped at the end of the scope.
class Child {
 public:
  // The default argument suits sleep: a child that would live 30 seconds unless killed.
  explicit Child(const std::string& program, std::vector<std::string> args = {"30"}) {
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of all, which must therefore not change until the spawn; the
    // closing null ends the list.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn returns an error number instead of setting errno; after a failure pid_ must be
    // -1 so that the destructor does nothing.
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Child() {
    // kill with -1 would signal every process the user may signal, so the check matters after reap
    // or a failed spawn.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // Kills the child and reaps it.
  void end() {
    kill(pid_, SIGKILL);
    reap();
  }
  // Waits for the child's end; returns its wait status.
  int reap() {
    int status = 0;
    waitpid(pid_, &status, 0);
    // The kernel may reuse the number once the child is reaped, so it is forgotten here.
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
};

// Waits until /proc shows that pid runs an executable with that file name.
bool waitForExe(pid_t pid, const std::string& name) {
  // Polls every 5 ms until patience runs out; an unreadable link counts as not yet there.
  const auto until = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    auto target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (!ec && target.filename() == name) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

std::string sleepPath() {
  for (const char* p : {"/bin/sleep", "/usr/bin/sleep"}) {
    if (fs::exists(p)) return p;
  }
  // Empty when neither path exists, which callers assert against or notice as a failed spawn.
  return {};
}

TEST(ReadCLIpid, ParsesTheNumberOrGivesZero) {
  struct Case {
    const char* text;
    int want;
  };
  // The whole trimmed text must be one int: "42abc" and "4 2" leave a rest, "+-3" has two signs,
  // and the long run of nines overflows. A negative number such as -5 is passed through, and
  // processAlive and isBurrowCLI refuse it.
  const std::vector<Case> cases = {
      {" 4242\n", 4242}, {"4242", 4242}, {"\t+17 \r\n", 17}, {"-5", -5},
      {"0", 0},          {"letters", 0}, {"42abc", 0},       {"4 2", 0},
      {"", 0},           {" \n", 0},     {"+-3", 0},         {"99999999999999999999", 0},
      {"0x10", 0},       {"12.5", 0},
  };
  // 5002 characters exceed the 4096-character limit, although trimming would leave a valid 42.
  const std::string padded = "42" + std::string(5000, ' ');
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.path() + "/burrow.pid";
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    {
      std::ofstream out(path, std::ios::trunc | std::ios::binary);
      out << c.text;
    }
    EXPECT_EQ(readCLIpid(path), c.want);
  }
  // Far longer than any PID file: not taken as one.
  {
    std::ofstream out(path, std::ios::trunc | std::ios::binary);
    out << padded;
  }
  EXPECT_EQ(readCLIpid(path), 0);
}

TEST(ReadCLIpid, MissingOrUnreadableFileGivesZero) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  EXPECT_EQ(readCLIpid(dir.path() + "/burrow.pid"), 0);
  // A directory is refused before it is opened as a file.
  EXPECT_EQ(readCLIpid(dir.path()), 0);
}

TEST(ProcessAlive, OwnProcessIsAliveAndAReapedChildIsNot) {
  EXPECT_TRUE(processAlive(getpid()));
  Child child(sleepPath(), {"0"});
  ASSERT_GT(child.pid(), 0);
  // Copied first because reap sets the child's own pid to -1.
  const pid_t pid = child.pid();
  // Until it is reaped, an ended child is a zombie that still accepts signal 0 and would count as
  // alive.
  child.reap();
  EXPECT_FALSE(processAlive(pid));
  for (int pid : {0, -1}) EXPECT_FALSE(processAlive(pid)) << pid;
}

TEST(ProcessAlive, ProcessOfAnotherUserCountsAsAlive) {
  // A child that has given up root asks about process 1, which it may not signal.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // _exit leaves without running the test program's exit handlers, and the status carries the
    // answer: 0 for alive, 1 for not, 3 or 4 when the premise fails.
    if (getuid() == 0 && setuid(65534) != 0) _exit(3);
    if (kill(1, 0) == 0 || errno != EPERM) _exit(4);
    _exit(processAlive(1) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 4) {
    GTEST_SKIP() << "no process here refuses signals to this user";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(IsBurrowCLI, ChildRunningAnExecutableNamedBurrow) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  ASSERT_FALSE(sleepPath().empty());
  const std::string fake = dir.path() + "/burrow";
  // A copy rather than a symbolic link, because /proc/PID/exe names the resolved file.
  fs::copy_file(sleepPath(), fake);
  fs::permissions(fake, fs::perms::owner_all);
  Child child(fake);
  ASSERT_GT(child.pid(), 0);
  ASSERT_TRUE(waitForExe(child.pid(), "burrow"));
  EXPECT_TRUE(isBurrowCLI(child.pid()));
}

TEST(IsBurrowCLI, OtherProgramsAndEndedProcessesAreNot) {
  Child child(sleepPath());
  ASSERT_GT(child.pid(), 0);
  ASSERT_TRUE(waitForExe(child.pid(), "sleep"));
  EXPECT_FALSE(isBurrowCLI(child.pid()));
  EXPECT_FALSE(isBurrowCLI(getpid()));
  const pid_t pid = child.pid();
  // After end, /proc has no directory for the pid, which isBurrowCLI takes as no.
  child.end();
  EXPECT_FALSE(isBurrowCLI(pid));
  EXPECT_FALSE(isBurrowCLI(0));
}

TEST(NamesBurrowCLI, ExeNameFirstThenComm) {
  struct Case {
    const char* name;
    // An empty optional means the source could not be read.
    std::optional<std::string> exe;
    std::optional<std::string> comm;
    bool want;
  };
  const std::vector<Case> cases = {
      {"installed client", "/usr/local/bin/burrow", std::nullopt, true},
      {"replaced while running", "/usr/bin/burrow (deleted)", std::nullopt, true},
      {"desktop app", "/usr/bin/burrow-desktop", std::nullopt, false},
      {"name in a directory", "/opt/burrow/sleep", std::nullopt, false},
      // A process may set its comm to anything; a readable exe decides.
      {"renamed comm", "/usr/bin/sleep", "burrow\n", false},
      {"other user's client", std::nullopt, "burrow\n", true},
      {"other user's program", std::nullopt, "sleep\n", false},
      {"nothing readable", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(namesBurrowCLI(c.exe, c.comm), c.want) << c.name;
  }
}

TEST(TerminateProcess, SendsSigterm) {
  Child child(sleepPath());
  ASSERT_GT(child.pid(), 0);
  terminateProcess(child.pid());
  // Blocks until the child ends; a sleep left unsignalled would exit normally after 30 seconds and
  // fail the next check.
  const int status = child.reap();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
}  // namespace burrow::desktop
