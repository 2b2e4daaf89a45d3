/*
 * Runs the server binary as a child process and learns its addresses from what it prints on
 * stderr. Start() settles the data directory, then launch() spawns the child and blocks until both
 * ready lines are in the log, the output ends or the start time-out passes. A reader thread
 * appends the child's stderr to LogPipe's text under its mutex, and the waiting methods sleep on
 * its condition variable. stop() reaps the child before it joins that thread, and restart() is
 * stop() followed by launch() on the same directory.
 */
#include "tests/support/devserver_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/client/common/format.h"
#include "internal/client/config/config.h"

#ifndef BURROW_DEVSERVER_PATH
#error "BURROW_DEVSERVER_PATH must name the burrow-devserver binary"
#endif

extern char** environ;

namespace burrow::testsupport {

struct DevServerProcess::LogPipe {
  int fd = -1;
  int stdinFD = -1;
  std::thread reader;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::string text;
  bool eof = false;

  void run() {
    char buf[4096];
    for (;;) {
      // The read blocks outside the lock, so log() and waitForLog() are not held up while the
      // server is quiet.
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mu);
      // A read error is treated like the end of output. Waking the waiters here lets launch() fail
      // at once when the server exits early, instead of sitting out its time-out.
      if (n <= 0) {
        eof = true;
        cv.notify_all();
        return;
      }
      text.append(buf, static_cast<std::size_t>(n));
      cv.notify_all();
    }
  }
  void closeInput() {
    if (stdinFD >= 0) ::close(stdinFD);
    stdinFD = -1;
  }
  // The thread is joined before fd is closed, because run() reads from fd and works on this object
  // through a plain pointer.
  ~LogPipe() {
    closeInput();
    if (reader.joinable()) reader.join();
    if (fd >= 0) ::close(fd);
  }
};

namespace {

// The text after marker up to the end of its line, once the log holds a whole such line.
std::optional<std::string> lineAfter(const std::string& log, std::string_view marker) {
  auto pos = log.find(marker);
  if (pos == std::string::npos) return std::nullopt;
  auto end = log.find('\n', pos);
  // A read can end in the middle of a line. Without this check a port such as 43210 could be taken
  // as 432.
  if (end == std::string::npos) return std::nullopt;
  return log.substr(pos + marker.size(), end - pos - marker.size());
}

std::uint16_t portOf(std::string_view hostPort) {
  auto colon = hostPort.rfind(':');
  return static_cast<std::uint16_t>(std::stoi(std::string(hostPort.substr(colon + 1))));
}

}  // namespace

burrow::Result<std::unique_ptr<DevServerProcess>> DevServerProcess::Start(
    DevServerOptions options) {
  // The constructor is private, which rules out std::make_unique. From here on an early return
  // destroys p, and with it the process and any directory it owns.
  std::unique_ptr<DevServerProcess> p(new DevServerProcess());
  p->options_ = std::move(options);
  if (p->options_.dataDir.empty()) {
    std::string base = std::filesystem::temp_directory_path().string() + "/burrow-devserver-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so base holds the real path afterwards.
    if (mkdtemp(base.data()) == nullptr) {
      return burrow::fail(burrow::Error::fromErrno("mkdtemp", base, errno));
    }
    p->dataDir_ = base;
    p->ownDataDir_ = true;
  } else {
    p->dataDir_ = p->options_.dataDir;
  }
  if (auto r = p->launch(); !r) return burrow::fail(r.error());
  return p;
}

burrow::Result<void> DevServerProcess::launch() {
  int fds[2];
  // Close-on-exec keeps these ends out of other children. A stray copy of a write end would hold
  // back the end of input that the reader thread and the server each rely on.
  if (pipe2(fds, O_CLOEXEC) != 0) return burrow::fail(burrow::Error::fromErrno("pipe", "", errno));
  // The server's standard input: when this process ends, however it ends, the server follows.
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return burrow::fail(burrow::Error::fromErrno("pipe", "", errno));
  }
  std::vector<std::string> args{BURROW_DEVSERVER_PATH, "--exit-on-stdin-eof"};
  for (const char* a : {"--api-listen", "127.0.0.1:0", "--public-listen", "127.0.0.1:0"}) {
    args.emplace_back(a);
  }
  args.insert(args.end(), {"--data-dir", dataDir_, "--domain", options_.domain});
  if (options_.apiTLS) args.emplace_back("--api-tls");
  if (!options_.apiPrefix.empty()) args.insert(args.end(), {"--api-prefix", options_.apiPrefix});
  for (const auto& a : options_.extraArgs) args.push_back(a);
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates on descriptors 2 and 0 lose the close-on-exec flag, so the child keeps just
  // these two ends. Its stdout is not captured.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  ::close(in[0]);
  // posix_spawn returns the error number itself, so rc is passed on and not errno.
  if (rc != 0) {
    ::close(fds[0]);
    ::close(in[1]);
    return burrow::fail(burrow::Error::fromErrno("spawn", args[0], rc));
  }
  pid_ = pid;
  log_ = std::make_shared<LogPipe>();
  // LogPipe owns both descriptors from here; the error paths above had to close them by hand.
  log_->fd = fds[0];
  log_->stdinFD = in[1];
  log_->reader = std::thread([l = log_.get()] { l->run(); });

  std::unique_lock lock(log_->mu);
  std::optional<std::string> api, pub;
  bool ready = log_->cv.wait_for(lock, options_.startTimeout, [&] {
    api = lineAfter(log_->text, "api listening on ");
    pub = lineAfter(log_->text, "public listening on ");
    return (api && pub) || log_->eof;
  });
  // The text is copied and the lock released before stop(), which joins the reader. That thread
  // needs the same mutex to finish, so holding it would deadlock.
  std::string text = log_->text;
  lock.unlock();
  if (!ready || !api || !pub) {
    stop();
    return burrow::fail(burrow::format("burrow-devserver did not become ready: %s", text));
  }
  apiURL_ = *api + options_.apiPrefix;
  auto hostPort = std::string_view(*api).substr(api->find("://") + 3);
  apiHost_ = std::string(hostPort.substr(0, hostPort.rfind(':')));
  apiPort_ = portOf(hostPort);
  publicPort_ = portOf(*pub);
  return {};
}

void DevServerProcess::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool gone = false;
    // 500 polls of 10 ms give the server about 5 seconds to end by itself.
    for (int i = 0; i < 500 && !gone; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        gone = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (!gone) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    // The child has been reaped, so its number may be reused. Clearing pid_ makes a second stop()
    // signal nobody.
    pid_ = -1;
  }
  if (log_) {
    // log_ itself stays, so log() still returns the output of a stopped server until the next
    // launch() replaces it.
    log_->closeInput();
    if (log_->reader.joinable()) log_->reader.join();
  }
}

DevServerProcess::~DevServerProcess() {
  stop();
  if (ownDataDir_) {
    // The server is stopped first so that it no longer writes into the directory. The error_code
    // overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dataDir_, ec);
  }
}

// Ports and URL are read afresh, so copies a test took earlier are stale, and the log starts empty
// again.
burrow::Result<void> DevServerProcess::restart() {
  stop();
  return launch();
}

std::string DevServerProcess::log() const {
  if (!log_) return {};
  std::lock_guard lock(log_->mu);
  return log_->text;
}

// Text that arrived before the call counts too, since the condition is tested before the first
// sleep.
bool DevServerProcess::waitForLog(std::string_view text, std::chrono::milliseconds timeout) const {
  if (!log_) return false;
  std::unique_lock lock(log_->mu);
  return log_->cv.wait_for(lock, timeout,
                           [&] { return log_->text.find(text) != std::string::npos; });
}

ServerWithConfig::ServerWithConfig(const std::map<std::string, std::string>& routes,
                                   std::string subdir, DevServerOptions options)
    : subdir_(std::move(subdir)) {
  auto srv = DevServerProcess::Start(std::move(options));
  // srv_ stays null on this path, so error() has to be checked before server() is used.
  if (!srv) {
    error_ = srv.error().message();
    return;
  }
  srv_ = std::move(*srv);
  burrow::config::Config cfg;
  cfg.API = srv_->apiURL();
  for (const auto& [name, target] : routes) {
    // A failed route does not end the loop or prevent the save; error_ keeps the last failure.
    if (auto r = cfg.AddRoute(name, target, ""); !r) error_ = r.error().message();
  }
  if (auto r = cfg.Save(configPath()); !r) error_ = r.error().message();
}

std::string ServerWithConfig::configPath() const {
  return subdir_.empty() ? dir_.file("config.json") : dir_.file(subdir_ + "/config.json");
}

}  // namespace burrow::testsupport
