// Starts the built burrow-devserver for a test: free loopback ports, a fresh temporary data
// directory, both ready lines awaited. The process is stopped (and the directory removed) when
// the object is destroyed. Fault injection goes through the server's admin endpoint.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/client/common/error.h"
#include "tests/support/temp_dir.h"

namespace burrow::testsupport {

struct DevServerOptions {
  std::string domain = "localhost";
  // Serve the API and the bridge over TLS with a certificate from the server's own CA.
  bool apiTLS = false;
  // Further command-line flags, e.g. {"--heartbeat", "200ms", "--idle-timeout", "1s"}.
  std::vector<std::string> extraArgs;
  // Reuse this data directory (kept on destruction) instead of a fresh temporary one.
  std::string dataDir;
  // How long to wait for both ready lines.
  std::chrono::milliseconds startTimeout{10000};
  // Serve the HTTP operations under this path ("/base"); apiURL() then ends with it, as a
  // client's configured API URL would. The bridge and the admin endpoint stay at the root.
  std::string apiPrefix;
};

// A tunnel as created through the API (no credentials needed).
struct CreatedTunnel {
  std::string id;
  std::string hostname;
  std::string token;
};

// The answer of an HTTP request to the server.
struct HTTPAnswer {
  int status = 0;
  std::string body;
  std::string retryAfter;  // the Retry-After header, empty when absent
};

class DevServerProcess {
 public:
  static burrow::Result<std::unique_ptr<DevServerProcess>> Start(DevServerOptions options = {});
  ~DevServerProcess();
  DevServerProcess(const DevServerProcess&) = delete;
  DevServerProcess& operator=(const DevServerProcess&) = delete;

  // "http://127.0.0.1:PORT" (https with apiTLS), then apiPrefix; no trailing slash.
  const std::string& apiURL() const { return apiURL_; }
  const std::string& apiHost() const { return apiHost_; }
  std::uint16_t apiPort() const { return apiPort_; }
  // The public (visitor) listener on 127.0.0.1.
  std::uint16_t publicPort() const { return publicPort_; }
  const std::string& dataDir() const { return dataDir_; }
  // The CA certificate that signs tunnel certificates (and the API certificate with apiTLS).
  std::string caPath() const { return dataDir_ + "/ca.pem"; }
  int pid() const { return pid_; }

  // Everything the server wrote to stderr so far.
  std::string log() const;
  // Waits until the log contains text; false on time-out.
  bool waitForLog(std::string_view text, std::chrono::milliseconds timeout) const;

  // One HTTP request to the API listener (TLS verified against caPath() with apiTLS).
  burrow::Result<HTTPAnswer> request(std::string_view method, std::string_view target,
                                     std::string_view body = {}, std::string_view token = {}) const;

  // POST apiPrefix + /api/tunnel.
  burrow::Result<CreatedTunnel> createTunnel() const;

  // POST to an admin path (see tools/devserver/README.md), e.g.
  // admin("/admin/faults/status", R"({"status":503,"count":2,"retry_after":"1"})").
  // Fails unless the answer is 2xx; returns its body.
  burrow::Result<std::string> admin(std::string_view path, std::string_view jsonBody = "{}") const;

  // Waits until the tunnel has an attached bridge session (polls the admin endpoint).
  burrow::Result<void> waitAttached(std::string_view tunnelID,
                                    std::chrono::milliseconds timeout) const;

  // Stops the process (SIGTERM, then SIGKILL after 5 s) and starts it again on new free ports
  // with the same data directory and flags.
  burrow::Result<void> restart();

  // Stops the process; the destructor does this too.
  void stop();

 private:
  DevServerProcess() = default;
  burrow::Result<void> launch();

  struct LogPipe;
  DevServerOptions options_;
  bool ownDataDir_ = false;
  std::string dataDir_;
  std::string apiURL_;
  std::string apiHost_;
  std::uint16_t apiPort_ = 0;
  std::uint16_t publicPort_ = 0;
  int pid_ = -1;
  std::shared_ptr<LogPipe> log_;
};

// A started local tunnel server and, in a temporary directory, a configuration file that names
// its API and the given routes (name to target).
class ServerWithConfig {
 public:
  // The file is dir()/subdir/config.json.
  explicit ServerWithConfig(const std::map<std::string, std::string>& routes,
                            std::string subdir = "", DevServerOptions options = {});
  // "" once both are ready, else what failed.
  const std::string& error() const { return error_; }
  DevServerProcess& server() { return *srv_; }
  const std::string& dir() const { return dir_.path(); }
  std::string configPath() const;

 private:
  TempDir dir_{"burrow-served"};
  std::string subdir_;
  std::unique_ptr<DevServerProcess> srv_;
  std::string error_;
};

}  // namespace burrow::testsupport
