// The local tunnel server's HTTP API as tests call it, over plain HTTP or TLS.
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <exception>
#include <thread>

#include "internal/client/common/format.h"
#include "internal/client/common/plain_stream.h"
#include "internal/client/common/tls_stream.h"
#include "tests/support/devserver_process.h"

namespace burrow::testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;

namespace {

// Makes each operation return its error code in a tuple instead of throwing, so failures become
// Result values.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
constexpr auto requestTimeout = std::chrono::seconds(10);

// Shared by the plain and the TLS path. Both stream and req are references, so the caller keeps
// them alive until the exchange has ended.
template <class Stream>
asio::awaitable<burrow::Result<HTTPAnswer>> exchange(Stream& stream,
                                                     http::request<http::string_body>& req) {
  auto [wec, wn] = co_await http::async_write(stream, req, nothrow);
  if (wec) co_return burrow::fail(burrow::Error::fromErrorCode("write request", wec));
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // Must be set before the read. An answer body over 8 MiB then ends as a read error.
  parser.body_limit(8 << 20);
  auto [rec, rn] = co_await http::async_read(stream, buf, parser, nothrow);
  if (rec) co_return burrow::fail(burrow::Error::fromErrorCode("read answer", rec));
  auto& res = parser.get();
  HTTPAnswer a;
  a.status = static_cast<int>(res.result_int());
  a.body = res.body();
  if (auto it = res.find(http::field::retry_after); it != res.end()) {
    a.retryAfter = std::string(it->value());
  }
  co_return a;
}

}  // namespace

// Blocks the calling thread: each call opens its own connection, runs a private io_context until
// the exchange is over, and closes again. No state is kept between calls.
burrow::Result<HTTPAnswer> DevServerProcess::request(std::string_view method,
                                                     std::string_view target, std::string_view body,
                                                     std::string_view token) const {
  http::request<http::string_body> req(http::string_to_verb(method), target, 11);
  req.set(http::field::host, burrow::format("%s:%d", apiHost_, apiPort_));
  if (!token.empty()) req.set(http::field::authorization, burrow::format("Bearer %s", token));
  if (!body.empty()) {
    req.set(http::field::content_type, "application/json");
    req.body() = std::string(body);
  }
  req.keep_alive(false);
  // Derives Content-Length from the body, so it has to come after the body is set.
  req.prepare_payload();

  asio::io_context ioc;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  if (options_.apiTLS) {
    boost::system::error_code ec;
    // The CA file lies in the server's data directory and is read for each request. If it cannot
    // be loaded, the call fails before connecting.
    ctx.load_verify_file(caPath(), ec);
    if (ec) return burrow::fail(burrow::Error::fromErrorCode("load ca", ec));
    ctx.set_verify_mode(asio::ssl::verify_peer);
  }
  // make_address takes a numeric address only, which the loopback listener given in launch()
  // provides.
  tcp::endpoint ep(asio::ip::make_address(apiHost_), apiPort_);
  // The coroutine uses the locals of request() by reference, and its captures live in run itself.
  // Both stay valid because ioc.run() below finishes the coroutine before this function returns.
  auto run = [&]() -> asio::awaitable<burrow::Result<HTTPAnswer>> {
    beast::tcp_stream stream(ioc);
    // The 10 seconds start before the connect and are not renewed for the later steps.
    stream.expires_after(requestTimeout);
    auto [cec] = co_await stream.async_connect(ep, nothrow);
    if (cec) co_return burrow::fail(burrow::Error::fromErrorCode("connect", cec));
    if (!options_.apiTLS) {
      burrow::PlainStream plain(std::move(stream));
      co_return co_await exchange(plain, req);
    }
    burrow::TlsStream tls(std::move(stream), ctx);
    // Ties the certificate to the IP address the client dials; chain verification alone would
    // accept any certificate from this CA. It must be set before the handshake.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls.native_handle()), apiHost_.c_str());
    auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, nothrow);
    if (hec) co_return burrow::fail(burrow::Error::fromErrorCode("tls handshake", hec));
    co_return co_await exchange(tls, req);
  };
  auto fut = asio::co_spawn(ioc, run(), asio::use_future);
  // Returns once the coroutine is done, so get() does not wait. An exception from the coroutine is
  // rethrown there.
  ioc.run();
  return fut.get();
}

burrow::Result<CreatedTunnel> DevServerProcess::createTunnel() const {
  auto a = request("POST", options_.apiPrefix + "/api/tunnel", "{}");
  if (!a) return burrow::fail(a.error());
  // Integer division keeps the class of the status: 201 gives 2 and passes, 404 gives 4 and fails.
  if (a->status / 100 != 2)
    return burrow::fail(burrow::format("create tunnel: HTTP %d: %s", a->status, a->body));
  boost::system::error_code ec;
  auto v = json::parse(a->body, ec);
  if (ec || !v.is_object()) return burrow::fail("create tunnel: answer is not json");
  CreatedTunnel t;
  // Expects {"tunnel":{"id":…,"hostname":…},"token":…}, with the token beside the tunnel and not
  // inside it. at() and as_string() throw on a missing key or another type, and the catch turns
  // that into a failed result.
  try {
    const auto& tun = v.at("tunnel");
    t.id = std::string(tun.at("id").as_string());
    t.hostname = std::string(tun.at("hostname").as_string());
    t.token = std::string(v.at("token").as_string());
  } catch (const std::exception& e) {
    return burrow::fail(burrow::format("create tunnel: %s", e.what()));
  }
  return t;
}

// The path is sent as given, without apiPrefix, unlike in createTunnel().
burrow::Result<std::string> DevServerProcess::admin(std::string_view path,
                                                    std::string_view jsonBody) const {
  auto a = request("POST", path, jsonBody);
  if (!a) return burrow::fail(a.error());
  if (a->status / 100 != 2)
    return burrow::fail(burrow::format("admin %s: HTTP %d: %s", path, a->status, a->body));
  return a->body;
}

// Failed requests and other statuses are simply tried again. The deadline is looked at between
// requests, so a slow request can run past it, and a zero time-out fails without asking.
burrow::Result<void> DevServerProcess::waitAttached(std::string_view tunnelID,
                                                    std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string last;
  while (std::chrono::steady_clock::now() < deadline) {
    auto a = request("GET", burrow::format("/admin/tunnel/%s", tunnelID));
    // This is a plain text search, so it depends on the server writing the pair without a space
    // after the colon.
    if (a && a->status == 200 && a->body.find("\"attached\":true") != std::string::npos) return {};
    // Keeps the latest answer for the error message; a request that failed leaves the earlier one
    // in place.
    if (a) last = a->body;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return burrow::fail(burrow::format("tunnel %s not attached: %s", tunnelID, last));
}

}  // namespace burrow::testsupport
