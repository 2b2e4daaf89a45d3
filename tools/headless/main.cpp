// burrow-headless: runs the tunnel service without a window, for development, benchmarks and
// fault tests. Stops on SIGINT or SIGTERM.
#include <cstdio>
#include <string>
#include <string_view>

#include "internal/client/common/logger.h"
#include "internal/client/config/config.h"
#include "internal/client/service/service.h"
#include "internal/desktop/controller/controller.h"
#include "internal/desktop/controller/stop_signals.h"
#include "internal/desktop/controller/task_loop.h"

#ifndef BURROW_VERSION
#define BURROW_VERSION "dev"
#endif

namespace {

constexpr const char* usage = "usage: burrow-headless [-config PATH]\n";

// Accepts -config PATH, -config=PATH and the same with two dashes.
bool parseArgs(int argc, char** argv, std::string& configPath) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--")) arg.remove_prefix(1);
    if (arg == "-config" && i + 1 < argc) {
      configPath = argv[++i];
    } else if (arg.starts_with("-config=")) {
      configPath = std::string(arg.substr(8));
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string configPath = burrow::config::DefaultPath();
  if (!parseArgs(argc, argv, configPath)) {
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
  auto svc = burrow::service::NewService(configPath, BURROW_VERSION, log);
  if (!svc) {
    log->print(svc.error().message());
    return 1;
  }

  int status = 1;
  runs.start(std::move(*svc), [&](const burrow::Error& err, bool cancelled) {
    if (!cancelled) log->print(err.message());
    status = cancelled ? 0 : 1;
    loop.quit();
  });
  loop.run();
  return status;
}
