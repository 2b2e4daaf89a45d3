// The relay benchmark's API calls: HTTP/1.1 requests to the server's API port.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include "bench/relay/relay.h"
#include "internal/client/common/plain_stream.h"
#include "internal/client/common/tls_stream.h"

namespace relaybench {

namespace {

// Sends one request and returns the answer's body, whatever its status. Works on a connected plain
// stream or a TLS stream after its handshake; s and req are held by reference and must outlive the
// coroutine.
template <class Stream>
asio::awaitable<std::string> exchange(Stream& s, http::request<http::string_body>& req) {
  co_await http::async_write(s, req, asio::use_awaitable);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  co_await http::async_read(s, buf, res, asio::use_awaitable);
  co_return res.body();
}

// The body of one answer of the API (over TLS when a.caFile names the server's CA).
std::string apiCall(const Args& a, asio::ssl::context& tls, http::verb verb, std::string target,
                    const std::string& token) {
  http::request<http::string_body> req(verb, target, 11);
  req.set(http::field::host, a.host);
  // createTunnel passes an empty token, as it has none yet, and so sends no Authorization header.
  if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
  if (verb == http::verb::post) {
    req.set(http::field::content_type, "application/json");
    req.body() = "{}";
  }
  // Derives Content-Length from the body, so it has to follow the body's assignment.
  req.prepare_payload();
  asio::io_context ioc;
  const tcp::endpoint ep(asio::ip::make_address(a.host), a.apiPort);
  // Captures locals by reference, which holds because ioc.run() below returns only once the
  // coroutine has finished.
  auto call = [&]() -> asio::awaitable<std::string> {
    if (a.caFile.empty()) {
      burrow::PlainStream s(ioc);
      co_await beast::get_lowest_layer(s).async_connect(ep, asio::use_awaitable);
      co_return co_await exchange(s, req);
    }
    burrow::TlsStream s(ioc, tls);
    co_await beast::get_lowest_layer(s).async_connect(ep, asio::use_awaitable);
    co_await s.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    co_return co_await exchange(s, req);
  };
  // The future carries the body or the exception: run() returns normally either way, and get()
  // rethrows a failed connect, handshake or read to the caller.
  auto body = asio::co_spawn(ioc, call(), asio::use_future);
  ioc.run();
  return body.get();
}

}  // namespace

// Expects an answer shaped like {"tunnel": {"id": "..."}, "token": "..."}; at() throws if a field
// is absent.
std::pair<std::string, std::string> createTunnel(const Args& a, asio::ssl::context& tls) {
  auto v = json::parse(apiCall(a, tls, http::verb::post, "/api/tunnel", ""));
  return {std::string(v.at("tunnel").at("id").as_string()), std::string(v.at("token").as_string())};
}

// Needs the id and token that createTunnel returned, the token going out as the bearer credential.
std::string hostnameOf(const Args& a, asio::ssl::context& tls, const std::string& id,
                       const std::string& token) {
  auto v = json::parse(apiCall(a, tls, http::verb::get, "/api/tunnel/" + id, token));
  return std::string(v.at("hostname").as_string());
}

}  // namespace relaybench
