// burrow-devserver: the control-plane API, the certificate authority, the bridge endpoint and
// the public TLS-passthrough listener. Its own state lives on one io_context; visitors' sockets
// are spread over worker contexts, each run by a thread of its own.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <vector>

#include "internal/client/common/error.h"
#include "internal/client/common/logger.h"
#include "tools/devserver/options.h"

namespace devserver {

class Server {
 public:
  Server(boost::asio::io_context& ioc, std::vector<boost::asio::io_context*> workers,
         Options options, burrow::LoggerPtr log);
  ~Server();

  // Opens the data directory, the CA and both listeners, logs the ready lines and starts
  // accepting. Call before ioc runs.
  burrow::Result<void> start();
  // Stops accepting, closes every bridge and saves the state. Call on executor().
  void stop();
  // The strand the server's own state lives on.
  boost::asio::any_io_executor executor() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace devserver
