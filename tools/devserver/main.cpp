// burrow-devserver: a small local tunnel server for development, tests and the demo.
#include <unistd.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "internal/client/common/logger.h"
#include "tools/devserver/options.h"
#include "tools/devserver/server.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto opts = devserver::parseOptions(args);
  if (!opts) {
    std::cerr << "burrow-devserver: " << opts.error().message() << "\n" << devserver::usageText;
    return 2;
  }
  if (opts->help) {
    std::cout << devserver::usageText;
    return 0;
  }
  std::signal(SIGPIPE, SIG_IGN);
  auto log = burrow::Logger::standardError();
  // The calling thread runs the server's own context; the others run one worker context each.
  const auto threads = devserver::threadCount(*opts);
  boost::asio::io_context ioc(1);
  std::vector<std::unique_ptr<boost::asio::io_context>> workers;
  std::vector<boost::asio::io_context*> workerPtrs;
  for (std::size_t i = 1; i < threads; ++i) {
    workerPtrs.push_back(workers.emplace_back(std::make_unique<boost::asio::io_context>(1)).get());
  }
  devserver::Server server(ioc, workerPtrs, *opts, log);
  if (auto r = server.start(); !r) {
    log->printf("burrow-devserver: %v", r.error());
    return 1;
  }
  bool stopping = false;
  auto shutdown = [&](const std::string& why) {
    if (stopping) return;
    stopping = true;
    log->printf("%s: shutting down", why);
    server.stop();
    // Give close frames a moment, then end.
    auto t = std::make_shared<boost::asio::steady_timer>(server.executor(),
                                                         std::chrono::milliseconds(200));
    t->async_wait([&ioc, &workers, t](const boost::system::error_code&) {
      ioc.stop();
      for (auto& w : workers) w->stop();
    });
  };
  // Signals and standard input are handled on the server's strand, where stop() runs.
  boost::asio::signal_set signals(server.executor(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int sig) {
    if (!ec) shutdown("signal " + std::to_string(sig));
  });
  boost::asio::posix::stream_descriptor input(server.executor());
  std::array<char, 256> discard;
  std::function<void()> watchInput = [&] {
    input.async_read_some(boost::asio::buffer(discard),
                          [&](const boost::system::error_code& ec, std::size_t) {
                            if (ec) {
                              shutdown("standard input closed");
                              return;
                            }
                            watchInput();
                          });
  };
  if (opts->exitOnStdinEOF) {
    input.assign(::dup(0));
    watchInput();
  }
  std::vector<std::jthread> pool;
  for (auto& w : workers) {
    pool.emplace_back([w = w.get()] {
      auto guard = boost::asio::make_work_guard(*w);
      w->run();
    });
  }
  ioc.run();
  pool.clear();
  // The state is saved. The contexts hold each other's objects (a session on this one, its
  // visitors' sockets on the workers), so no order of tearing them down is safe: end here.
  std::fflush(nullptr);
  std::_Exit(0);
}
