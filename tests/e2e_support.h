// What the end-to-end tests share: a running service against the local tunnel server, local
// targets on their own threads, visitors (curl and in-process TLS clients).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/client/bridge/bridge.h"
#include "internal/client/bridge/session.h"
#include "internal/client/service/core.h"
#include "internal/client/service/service.h"
#include "tests/support/devserver_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback.h"
#include "tests/support/resources.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace burrow::e2e {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

using SharedLog = testsupport::LogCapture;
using testsupport::echo;
using testsupport::httpAnswer;
using testsupport::Target;

// The service running against a devserver, on its own thread.
class Running {
 public:
  // routes: name → target and PROXY version.
  // dataThreads: the run's threads (service::Options::dataThreads); watchInterval: the
  // configuration watcher's period.
  Running(burrow::testsupport::DevServerProcess& srv, std::map<std::string, config::Route> routes,
          bridge::Limits limits = {}, std::string api = {}, unsigned dataThreads = 1,
          std::chrono::nanoseconds watchInterval = service::Options{}.watchInterval);
  ~Running();
  void stop();
  bool waitConnected(std::chrono::milliseconds timeout = testsupport::patience);
  std::string hostname() const;
  std::string host(const std::string& route) const;  // route "@" gives the hostname
  service::Status status() const { return svc_->CurrentStatus(); }
  service::Core& core() { return svc_->core(); }
  service::Service& service() { return *svc_; }
  std::size_t attaches() const { return attaches_.load(); }
  // The done signal of attach number n (from 1), and its close reason once it has ended.
  std::optional<Context> sessionDone(std::size_t n) const;
  std::string closeReason(std::size_t n) const;
  // Whether the session of attach number n has been destroyed, and with it its connection table.
  bool sessionReleased(std::size_t n) const;
  std::optional<Error> result() const;
  bool waitEnded(std::chrono::milliseconds timeout);
  SharedLog log;
  std::string dir;

 private:
  std::shared_ptr<service::Service> svc_;
  std::thread thread_;
  CancelFunc cancel_;
  mutable std::mutex mu_;
  std::vector<Context> dones_;
  std::vector<std::weak_ptr<bridge::session>> sessions_;
  std::map<std::size_t, std::string> reasons_;
  std::string countedSession_;  // the session of the last attach counted
  std::optional<Error> result_;
  std::atomic<std::size_t> attaches_{0};
  std::atomic<bool> ended_{false};
};

using testsupport::DevServerOptions;
using testsupport::DevServerProcess;

// Limits for tests that hold many visitors at once: a loaded machine may take any time over
// their handshakes and pauses, so no visitor deadline lies within such a test's reach.
bridge::Limits unhurried();

// Starts the local tunnel server with further flags; null (and a test failure) when it fails.
std::unique_ptr<DevServerProcess> startServer(std::vector<std::string> args = {});
// The tunnel the service's configuration names, "" (and a test failure) when unreadable.
std::string tunnelID(const Running& run);
// The server's admin view of one tunnel.
boost::json::value adminTunnel(const DevServerProcess& srv, const std::string& id);

struct CommandResult {
  int exitCode = -1;
  std::string out;
};
// Runs a shell command line, capturing its standard output.
CommandResult runCommand(const std::string& cmd);
// curl https://host:port/path trusting ca, host resolved to loopback.
CommandResult curl(const std::string& host, std::uint16_t port, const std::string& ca,
                   const std::string& extra = "", const std::string& path = "/");

// An in-process visitor: TLS to the public port with sni, verified against ca.
struct VisitorResult {
  boost::system::error_code ec;
  std::string sentSHA256, receivedSHA256;
  std::uint64_t received = 0;
};
// Sends `bytes` pseudo-random bytes and half-closes, reading everything that comes back. With a
// window, at most that many bytes are sent ahead of what has come back.
VisitorResult echoVisitor(std::uint16_t port, const std::string& sni, const std::string& caPEM,
                          std::uint64_t bytes, std::uint64_t window = 0);

using testsupport::readFile;
std::string sha256Hex(std::string_view data);

using testsupport::openFDs;

}  // namespace burrow::e2e
