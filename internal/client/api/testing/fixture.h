// A loopback HTTP(S) server for tests of API clients: it answers each request from a script (or
// a handler when the script is used up) and records every request it read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/loopback.h"

namespace burrow::api::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

// How the server answers one request.
struct Answer {
  int status = 200;
  std::string body;
  Headers headers;  // extra headers, e.g. {"Retry-After", "3"}; Content-Length is always set
  std::chrono::milliseconds delay{0};  // wait before answering
  bool drop = false;                   // close the connection without answering
  std::optional<std::string> raw;      // send these bytes instead of a response, then close

  static Answer json(int status, std::string body) {
    Answer a;
    a.status = status;
    a.body = std::move(body);
    a.headers = {{"Content-Type", "application/json"}};
    return a;
  }
};

// A request as the server read it.
struct Received {
  std::string method;
  std::string target;  // as on the request line: path and query, still percent-encoded
  Headers headers;     // in the order sent
  std::string body;
  std::string sni;  // the server name the client asked for in the TLS handshake

  // The first header of that name (any letter case), if sent.
  std::optional<std::string> header(std::string_view name) const;
  // Header names in lower case, sorted.
  std::vector<std::string> headerNames() const;
};

// PEM texts of the server's certificate chain (leaf first) and private key.
struct ServerTLS {
  std::string certChainPEM;
  std::string keyPEM;
};

class Fixture {
 public:
  // Listens on 127.0.0.1, port 0, on a thread of its own; serves TLS when tls is given.
  explicit Fixture(std::optional<ServerTLS> tls = std::nullopt);
  ~Fixture();
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string url() const;
  std::uint16_t port() const;

  // Answers for the next requests, in order, after those already queued.
  void script(std::vector<Answer> answers);
  // Answers requests once the script is used up (default: 404 with an empty body).
  void setHandler(std::function<Answer(const Received&)> handler);

  std::vector<Received> received() const;
  std::size_t requestCount() const;
  // Connections accepted, whether or not a request was read on them.
  std::size_t connectionCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

using testsupport::refusingPort;
using testsupport::unusedPort;

}  // namespace burrow::api::testing
