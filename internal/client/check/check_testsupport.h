// Loopback peers for the route check tests: a TLS server that records what the
// client offered, a plain TCP target that records what it received, and a listener whose accept
// queue is full so that connecting to it never completes.
#pragma once

#include <gmock/gmock.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/client/identity/testing/test_ca.h"
#include "tests/support/asio_run.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"

namespace burrow::check::testing {

using testsupport::run;

// The short names every check test file uses; `using namespace testing::names;` brings them in.
namespace names {
namespace asio = boost::asio;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::run;
}  // namespace names

// A leaf with a fresh key for names, each a DNS name or an IP address.
identity::testca::IssuedLeaf issueFor(const identity::testca::TestCA& ca,
                                      const std::vector<std::string>& names);

// A directory under the test temp dir, removed with everything in it.
class TempDir : public testsupport::TempDir {
 public:
  TempDir() : testsupport::TempDir("burrow-check") {}
};
using testsupport::ScopedEnv;

// An io_context on its own thread.
class ServerThread {
 public:
  ServerThread();
  virtual ~ServerThread();
  void stop();

 protected:
  boost::asio::io_context io_;

 private:
  std::thread thread_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
};

// What a TLS server saw of one client.
struct TlsClientSeen {
  std::string serverName;  // SNI, empty when none was sent
  bool sentCertificate = false;
  bool handshakeDone = false;
  int version = 0;  // negotiated protocol version, when done
};

class TlsServer : public ServerThread {
 public:
  enum class Mode {
    Handshake,            // completes handshakes, then waits for the client to close
    Silent,               // accepts and never answers
    OnlyTLS11,            // will not speak TLS 1.2 or later
    CloseAfterHandshake,  // completes handshakes, then closes the connection at once
  };
  TlsServer(const identity::testca::IssuedLeaf& leaf, Mode mode);
  ~TlsServer() override;
  unsigned short port() const { return port_; }
  boost::asio::ip::tcp::endpoint endpoint() const;
  int accepted() const { return accepted_.load(); }
  // Client hellos that offered any application protocol.
  int alpnOffers() const { return alpnOffers_.load(); }
  std::vector<TlsClientSeen> seen() const;

 private:
  void record(const TlsClientSeen& s);
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<int> alpnOffers_{0};
  mutable std::mutex mu_;
  std::vector<TlsClientSeen> seen_;
};

// A plain TCP target on loopback.
class TcpTarget : public ServerThread {
 public:
  enum class Mode { ReadUntilEOF, CloseAtOnce };
  // Binds the loopback address of the given family (v4 unless v6 is true).
  TcpTarget(Mode mode, bool v6 = false);
  ~TcpTarget() override;
  // "127.0.0.1:port" or "[::1]:port".
  std::string target() const;
  // The bytes of the first connection that ended (EOF or error), waiting up to timeout.
  std::optional<std::string> firstFinished(std::chrono::milliseconds timeout);

 private:
  boost::asio::ip::tcp::acceptor acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> finished_;
};

// A listener that never accepts, with its queue filled, so that new connections hang in the
// handshake until the dialler gives up.
class Blackhole {
 public:
  Blackhole();
  ~Blackhole();
  std::string target() const;
  unsigned short port() const { return port_; }
  // False when the queue could not be shown to be full (the test then cannot rely on it).
  bool full() const { return full_; }

 private:
  int listener_ = -1;
  std::vector<int> fillers_;
  unsigned short port_ = 0;
  bool full_ = false;
};

// The SHA-256 fingerprint of the certificate file as the openssl command prints it
// ("sha256 Fingerprint=AB:..."), without its prefix; nothing when the command fails.
std::optional<std::string> opensslFingerprint(const std::string& certFile);

// A port on loopback that refuses connections for as long as the test runs.
inline unsigned short refusedPort() { return testsupport::refusingPort(); }
using testsupport::haveIPv6Loopback;

}  // namespace burrow::check::testing
