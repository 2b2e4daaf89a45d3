// The HTTP client under the request routine: one exchange per call on a fresh connection, over
// TCP or TLS, bounded by an overall time-out and the caller's context.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/client/common/context.h"
#include "internal/client/common/error.h"
#include "internal/client/common/lookup.h"

namespace boost::asio::ssl {
class context;
}

namespace burrow::api {

class HTTPClient {
 public:
  // With tls, trusted roots come from OpenSSL's default verify paths as named now, through the
  // process's shared client context. Without it the client serves http only.
  HTTPClient(std::chrono::nanoseconds timeout, bool tls);
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  struct Request {
    std::string method;  // "GET", "POST", "DELETE"
    std::string url;     // the full text, for messages
    bool tls = false;
    std::string host;        // without brackets
    bool hostIsName = true;  // false for an IP literal: no SNI, the address is verified
    std::string port;
    std::string hostHeader;  // host[:port] as written
    std::string target;      // path and query
    std::optional<std::string> body;
    std::string token;
    LookupFunc lookup;  // the system's when empty
  };

  // The request for url; an unparsable URL or an unsupported scheme is an error.
  static Result<Request> build(std::string_view method, std::string_view url,
                               std::optional<std::string> body, std::string token);

  struct Answer {
    int status = 0;
    std::optional<std::string> retryAfter;
    std::string body;                // at most maxBody bytes; the rest is dropped
    std::optional<Error> readError;  // the body could not be read
  };

  // Sends req and reads the answer. The error is a transport failure: no answer arrived.
  boost::asio::awaitable<Result<Answer>> send(const Context& ctx, const Request& req,
                                              std::size_t maxBody) const;

 private:
  std::chrono::nanoseconds timeout_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
  std::optional<Error> tlsError_;
};

}  // namespace burrow::api
