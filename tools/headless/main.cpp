// burrow-headless: runs the tunnel service without a window, for development, benchmarks and
// fault tests. Stops on SIGINT or SIGTERM.
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "internal/client/common/logger.h"
#include "internal/client/config/config.h"
#include "internal/client/service/core.h"
#include "internal/client/service/service.h"
#include "internal/desktop/controller/controller.h"
#include "internal/desktop/controller/stop_signals.h"
#include "internal/desktop/controller/task_loop.h"

#ifndef BURROW_VERSION
#define BURROW_VERSION "dev"
#endif

namespace {

constexpr const char* usage = "usage: burrow-headless [-config PATH] [-threads N]\n";

// A thread count of 0 to 1024 (0: one per core).
bool parseThreads(std::string_view text, unsigned& threads) {
  unsigned n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n > 1024) return false;
  threads = n;
  return true;
}

// Accepts -config PATH, -config=PATH, -threads N, -threads=N and the same with two dashes.
bool parseArgs(int argc, char** argv, std::string& configPath, unsigned& threads) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--")) arg.remove_prefix(1);
    if (arg == "-config" && i + 1 < argc) {
      configPath = argv[++i];
    } else if (arg.starts_with("-config=")) {
      configPath = std::string(arg.substr(8));
    } else if (arg == "-threads" && i + 1 < argc) {
      if (!parseThreads(argv[++i], threads)) return false;
    } else if (arg.starts_with("-threads=")) {
      if (!parseThreads(arg.substr(9), threads)) return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string configPath = burrow::config::DefaultPath();
  unsigned threads = 0;  // one per core
  if (!parseArgs(argc, argv, configPath, threads)) {
    std::fputs(usage, stderr);
    return 2;
  }

  // The main thread is the owner's thread: the run's completion and the signals' stop request
  // arrive on it through the loop.
  burrow::desktop::TaskLoop loop;
  burrow::desktop::RunController runs(
      [&loop](burrow::desktop::RunController::Task task) { loop.post(std::move(task)); });
  // Before any other thread exists, so that every thread has the signals blocked.
  burrow::desktop::StopSignals signals(
      [&loop, &runs](int) { loop.post([&runs] { runs.stop(); }); });

  auto log = burrow::Logger::standardError();
  burrow::service::Options opts;
  opts.dataThreads = threads;
  auto svc = burrow::service::NewService(configPath, BURROW_VERSION, log, opts);
  if (!svc) {
    log->print(svc.error().message());
    return 1;
  }
  (*svc)->core().setConnect(burrow::service::bridgeConnect((*svc)->core()));

  int status = 1;
  runs.start(std::move(*svc), [&](const burrow::Error& err, bool cancelled) {
    if (!cancelled) log->print(err.message());
    status = cancelled ? 0 : 1;
    loop.quit();
  });
  loop.run();
  return status;
}
