// burrow-devserver: the control-plane API, the certificate authority, the bridge endpoint and
// the public TLS-passthrough listener, all on one single-threaded io_context.
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>

#include "internal/client/common/error.h"
#include "internal/client/common/logger.h"
#include "tools/devserver/options.h"

namespace devserver {

class Server {
 public:
  Server(boost::asio::io_context& ioc, Options options, burrow::LoggerPtr log);
  ~Server();

  // Opens the data directory, the CA and both listeners, logs the ready lines and starts
  // accepting. Runs on ioc's thread.
  burrow::Result<void> start();
  // Stops accepting, closes every bridge and saves the state.
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace devserver
