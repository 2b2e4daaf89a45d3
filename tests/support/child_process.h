// A program run by a test: its own environment additions, standard input from /dev/null,
// standard output and error into files, killed and reaped when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/support/wait.h"

namespace burrow::testsupport {

class ChildProcess {
 public:
  struct Options {
    std::map<std::string, std::string> env;  // set on top of this process's environment
    std::string outPath;                     // standard output; "" for /dev/null
    std::string errPath;                     // standard error; "" for /dev/null
  };
  // argv[0] is the program's path.
  ChildProcess(const std::vector<std::string>& argv, const Options& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0 || ended_; }
  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;
  void signal(int sig) const;
  // Waits until standard error contains text.
  bool waitForErr(const std::string& text, std::chrono::milliseconds timeout = patience) const;
  // The exit status, or -1 when the process did not exit normally within the timeout.
  int wait(std::chrono::milliseconds timeout = patience);

 private:
  std::string outPath_, errPath_;
  pid_t pid_ = -1;
  bool ended_ = false;
};

}  // namespace burrow::testsupport
