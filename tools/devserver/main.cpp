// burrow-devserver: a small local tunnel server for development, tests and the demo.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <csignal>
#include <iostream>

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
  boost::asio::io_context ioc(1);
  devserver::Server server(ioc, *opts, log);
  if (auto r = server.start(); !r) {
    log->printf("burrow-devserver: %v", r.error());
    return 1;
  }
  boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    log->printf("signal %d: shutting down", sig);
    server.stop();
    // Give close frames a moment, then end.
    auto t = std::make_shared<boost::asio::steady_timer>(ioc, std::chrono::milliseconds(200));
    t->async_wait([&ioc, t](const boost::system::error_code&) { ioc.stop(); });
  });
  ioc.run();
  return 0;
}
