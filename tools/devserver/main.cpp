// burrow-devserver: a small local tunnel server for development, tests and the demo.
#include <unistd.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <csignal>
#include <functional>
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
  bool stopping = false;
  auto shutdown = [&](const std::string& why) {
    if (stopping) return;
    stopping = true;
    log->printf("%s: shutting down", why);
    server.stop();
    // Give close frames a moment, then end.
    auto t = std::make_shared<boost::asio::steady_timer>(ioc, std::chrono::milliseconds(200));
    t->async_wait([&ioc, t](const boost::system::error_code&) { ioc.stop(); });
  };
  boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int sig) {
    if (!ec) shutdown("signal " + std::to_string(sig));
  });
  boost::asio::posix::stream_descriptor input(ioc);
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
  ioc.run();
  return 0;
}
