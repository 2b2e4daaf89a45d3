/*
 * Spawns a program with its standard streams redirected, then lets a test signal it, poll its
 * output files and collect its exit status. The steps share pid_: it is positive while the child
 * is unreaped and -1 after a failed spawn or a completed wait, which turns later signals and the
 * destructor's kill into no-ops.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string_view>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace burrow::testsupport {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Options& options)
    : outPath_(options.outPath), errPath_(options.errPath) {
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv = *e;
    // Inherited entries that options.env also names are dropped, so the old value does not sit
    // beside the new: with PATH set there, the parent's PATH is skipped.
    if (!options.env.contains(std::string(kv.substr(0, kv.find('='))))) envText.emplace_back(kv);
  }
  for (const auto& [k, v] : options.env) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string out = outPath_.empty() ? "/dev/null" : outPath_;
  const std::string err = errPath_.empty() ? "/dev/null" : errPath_;
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argp.data(), envp.data()) != 0)
    pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string ChildProcess::out() const { return outPath_.empty() ? "" : readFile(outPath_); }
std::string ChildProcess::err() const { return errPath_.empty() ? "" : readFile(errPath_); }

void ChildProcess::signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

bool ChildProcess::waitForErr(const std::string& text, std::chrono::milliseconds timeout) const {
  return waitUntil([&] { return err().find(text) != std::string::npos; }, timeout);
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
  int code = -1;
  waitUntil(
      [&] {
        // With no child left to reap, a second wait returns -1 at once, even if the first returned
        // 0.
        if (pid_ <= 0) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        // The system may reuse a reaped pid, so it is forgotten here before signal() or the
        // destructor could hit another process.
        pid_ = -1;
        ended_ = true;
        code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return true;
      },
      timeout);
  return code;
}

}  // namespace burrow::testsupport
