// The devserver test's scripted clients and fixture: a bridge client over plain TCP or TLS driven
// step by step, a raw visitor of the public listener, and the server process per test.
#pragma once

// End-to-end tests of the built server: a scripted bridge client written here, real visitors
// (curl, openssl s_client) and raw sockets on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <random>
#include <thread>

#include "internal/client/common/format.h"
#include "internal/client/common/plain_stream.h"
#include "internal/client/common/timefmt.h"
#include "internal/client/common/tls_stream.h"
#include "tests/support/devserver_process.h"
#include "tools/devserver/test_hello.h"
#include "tools/devserver/test_names.h"

namespace devserver::testclient {

using namespace test::names;
using burrow::testsupport::CreatedTunnel;
using burrow::testsupport::DevServerOptions;
using burrow::testsupport::DevServerProcess;
using namespace std::chrono_literals;

inline constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

inline json::object parseObject(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) {
    ADD_FAILURE() << "not a json object: " << text;
    return {};
  }
  return v.get_object();
}

inline std::string str(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().get_string()) : "";
}

inline std::int64_t num(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return -1;
  if (it->value().is_int64()) return it->value().get_int64();
  if (it->value().is_uint64()) return static_cast<std::int64_t>(it->value().get_uint64());
  return -1;
}

inline std::string sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

inline std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::uint64_t v = gen();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

// Runs one step of the scripted client to completion on its own io_context.
template <class T>
T runStep(asio::io_context& ioc, asio::awaitable<T> step) {
  auto fut = asio::co_spawn(ioc, std::move(step), asio::use_future);
  ioc.restart();
  ioc.run();
  return fut.get();
}

struct Message {
  beast::error_code ec;
  bool binary = false;
  std::string data;
};

// The scripted bridge client: one WebSocket to /api/tunnel/{id}/connect, driven step by step.
template <class Stream>
class BasicBridge {
 public:
  template <class... Args>
  explicit BasicBridge(Args&... args) : ws_(ioc_, args...) {}

  asio::io_context& ioc() { return ioc_; }
  websocket::stream<Stream>& ws() { return ws_; }
  const websocket::response_type& handshakeAnswer() const { return res_; }

  beast::error_code handshake(std::string host, std::string target, std::string headerToken,
                              bool offerSubprotocol);
  void send(std::string_view data, bool binary = false);
  void sendControl(const json::object& o) { send(json::serialize(o)); }
  // One frame of a message (binary or text as set by the message's first frame), final or not.
  void sendFragment(std::string_view data, bool binary, bool fin);
  // A WebSocket ping; the pongs that come back are collected in pongs() by the reads.
  void ping(std::string_view payload);
  const std::vector<std::string>& pongs() const { return pongs_; }
  // Bytes straight onto the transport, bypassing the WebSocket framing.
  void sendRaw(std::string_view bytes);
  // The next message; a time-out shows as an error (and spoils the connection).
  Message read(std::chrono::milliseconds timeout = 30s);
  // The next text message as a JSON object.
  json::object control(std::chrono::milliseconds timeout = 30s);
  // The next control message, passing over data frames (of connections the test has done with).
  json::object controlAfterFrames(std::chrono::milliseconds timeout = 10s);
  json::object attach(const std::string& token, std::vector<std::string> routes = {"@", "web"},
                      int maxConns = 256);
  // After the server closed: the close code and reason it sent.
  websocket::close_reason closeReason() const { return ws_.reason(); }

 private:
  asio::io_context ioc_;
  websocket::stream<Stream> ws_;
  websocket::response_type res_;
  std::vector<std::string> pongs_;
};

// Each transport's client is compiled once, its reads apart (devserver_test_client_plain.cpp,
// _plain_read.cpp, _tls.cpp and _tls_read.cpp).
extern template class BasicBridge<burrow::PlainStream>;
extern template class BasicBridge<burrow::TlsStream>;

class Bridge : public BasicBridge<burrow::PlainStream> {
 public:
  Bridge(const DevServerProcess& srv, const std::string& tunnelID, const std::string& headerToken,
         bool offerSubprotocol = true) {
    beast::error_code ec;
    beast::get_lowest_layer(ws()).socket().connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv.apiPort()), ec);
    if (ec) {
      ADD_FAILURE() << "connect: " << ec.message();
      return;
    }
    handshakeError =
        handshake(burrow::format("127.0.0.1:%d", srv.apiPort()),
                  "/api/tunnel/" + tunnelID + "/connect", headerToken, offerSubprotocol);
  }
  beast::error_code handshakeError;
};

// A raw TCP visitor of the public listener (blocking socket with time-outs).
class Visitor {
 public:
  // receiveBuffer: the socket's receive buffer in bytes (0: the system's, which grows to
  // megabytes), so that a visitor that does not read soon has its server's writes wait.
  explicit Visitor(std::uint16_t port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      ADD_FAILURE() << "visitor connect";
  }
  ~Visitor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Visitor(const Visitor&) = delete;
  Visitor& operator=(const Visitor&) = delete;

  std::string localAddress() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return burrow::format("127.0.0.1:%d", ntohs(a.sin_port));
  }
  bool sendAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Abortive close: the server sees a reset.
  void abort() {
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }
  // Reads until the server ends the stream. ended: EOF or reset (not a time-out).
  struct Drain {
    std::string data;
    bool ended = false;
    bool reset = false;
  };
  Drain readToEnd(std::size_t limit = 1 << 30) {
    Drain d;
    char buf[65536];
    while (d.data.size() < limit) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        d.data.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) d.ended = true;
      if (n < 0 && errno == ECONNRESET) d.ended = d.reset = true;
      break;
    }
    return d;
  }

 private:
  int fd_ = -1;
};

inline int shell(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline DevServerOptions withArgs(std::vector<std::string> args) {
  DevServerOptions o;
  o.extraArgs = std::move(args);
  return o;
}

class DevServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  // A failure comes with what the server logged (a sanitizer's report among it).
  void TearDown() override {
    if (HasFailure() && srv) std::cerr << "server log:\n" << srv->log();
  }
  // Unless asked for the server's own defaults, its heartbeat and idle limit lie beyond any
  // test's length: however slowly a loaded machine runs a test, no ping it did not ask for comes
  // between the messages it reads. Flags the test passes come later and win.
  void start(DevServerOptions options, bool defaultHeartbeat = false) {
    if (!defaultHeartbeat) {
      options.extraArgs.insert(options.extraArgs.begin(),
                               {"--heartbeat", "24h", "--idle-timeout", "48h"});
    }
    srv.reset();
    auto r = DevServerProcess::Start(std::move(options));
    ASSERT_TRUE(r) << r.error().message();
    srv = std::move(*r);
    auto t = srv->createTunnel();
    ASSERT_TRUE(t) << t.error().message();
    tun = *t;
  }
  // An attached scripted client for tun.
  std::unique_ptr<Bridge> attached(int maxConns = 256) {
    auto b = std::make_unique<Bridge>(*srv, tun.id, tun.token);
    EXPECT_FALSE(b->handshakeError) << b->handshakeError.message();
    auto answer = b->attach(tun.token, {"@", "web"}, maxConns);
    EXPECT_EQ(str(answer, "type"), "attached") << json::serialize(answer);
    return b;
  }
  // The next control message must be the answer to a ping: nothing else arrived in between
  // but the server's own heartbeat pings (a slow run outlasts the 15 s period).
  void expectOnlyPong(Bridge& b, std::int64_t stamp) {
    b.sendControl({{"type", "ping"}, {"time_sent", stamp}});
    auto m = b.control();
    for (int pings = 0; str(m, "type") == "ping" && pings < 8; ++pings) m = b.control();
    EXPECT_EQ(str(m, "type"), "pong") << json::serialize(m);
    EXPECT_EQ(num(m, "time_sent"), stamp);
  }
  std::string tmpFile(const std::string& name) { return srv->dataDir() + "/" + name; }

  std::unique_ptr<DevServerProcess> srv;
  CreatedTunnel tun;
};

}  // namespace devserver::testclient
