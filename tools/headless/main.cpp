// burrow-headless: runs the tunnel service without a window, for development, benchmarks and
// fault tests. Stops on SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "internal/client/common/context.h"
#include "internal/client/common/logger.h"
#include "internal/client/config/config.h"
#include "internal/client/service/service.h"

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

  // Signals are taken by one thread with sigwait; every other thread has them blocked.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto log = burrow::Logger::standardError();
  auto svc = burrow::service::NewService(configPath, BURROW_VERSION, log);
  if (!svc) {
    log->print(svc.error().message());
    return 1;
  }

  auto [ctx, cancel] = burrow::withCancel(burrow::Context());
  std::thread signals([&stopSignals, cancel = cancel] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    cancel();
  });

  burrow::Error err = (*svc)->Run(ctx);
  const bool cancelled = ctx.done() && err.is(burrow::Context::canceled());
  if (!cancelled) log->print(err.message());

  // Wakes the signal thread when the run ended by itself.
  if (!ctx.done()) pthread_kill(signals.native_handle(), SIGTERM);
  signals.join();
  return cancelled ? 0 : 1;
}
