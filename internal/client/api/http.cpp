/*
 * Builds requests from URLs and sends them, each over a new connection. build checks and splits
 * the URL without touching the network; send derives a time-limited context, picks a TLS or plain
 * stream by the request's tls flag and hands it to detail::exchange. A TLS set-up failure in the
 * constructor is stored and comes back from the first and every later https send, so plain http
 * still works.
 */
#include "internal/client/api/http.h"

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include "internal/client/api/http_exchange.h"
#include "internal/client/common/asio_context.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace urls = boost::urls;

namespace burrow::api {

using detail::Failure;

HTTPClient::HTTPClient(std::chrono::nanoseconds timeout, bool tls) : timeout_(timeout) {
  if (!tls) {
    tlsError_ = Error("tls not set up for this client");
    return;
  }
  // The process's one verifying context: the roots are parsed once, not for every client.
  auto shared = identity::sharedTLSClientContext();
  if (!shared) {
    tlsError_ = shared.error();
    return;
  }
  // The wrapper owns one reference; the shared context keeps its own.
  SSL_CTX_up_ref(shared->get());
  tls_ = std::make_unique<asio::ssl::context>(shared->get());
}

// Defined here because the header only forward-declares ssl::context, and unique_ptr needs the
// complete type to delete it.
HTTPClient::~HTTPClient() = default;

Result<HTTPClient::Request> HTTPClient::build(std::string_view method, std::string_view url,
                                              std::optional<std::string> body, std::string token) {
  auto parsed = urls::parse_uri(url);
  // Parse errors quote this form of the URL, not the raw text.
  const std::string shown = config::RedactAPI(url);
  if (!parsed) return fail(burrow::format("parse %q: %s", shown, parsed.error().message()));
  urls::url_view u = *parsed;
  Request req;
  req.method = std::string(method);
  req.url = std::string(url);
  switch (u.scheme_id()) {
    case urls::scheme::https:
      req.tls = true;
      break;
    case urls::scheme::http:
      break;
    default:
      return fail(burrow::format("unsupported protocol scheme %q", u.scheme()));
  }
  switch (u.host_type()) {
    case urls::host_type::ipv4:
      req.host = u.host_ipv4_address().to_string();
      req.hostIsName = false;
      break;
    case urls::host_type::ipv6:
      req.host = u.host_ipv6_address().to_string();
      req.hostIsName = false;
      break;
    case urls::host_type::name:
      req.host = u.host();
      break;
    default:
      break;
  }
  if (req.host.empty()) return fail(burrow::format("parse %q: no host in URL", shown));
  // Boost.URL stops a port at its first non-digit and takes the rest for a path without the
  // leading "/" ("h:80x/a"); such a URL is malformed.
  std::string_view path = u.encoded_path();
  std::string port(u.port());
  if (!path.empty() && path.front() != '/') {
    port += path.substr(0, path.find('/'));
    return fail(burrow::format("parse %q: invalid port %q", shown, port));
  }
  if (port.size() > 5 || (!port.empty() && std::stoul(port) > 65535)) {
    return fail(burrow::format("parse %q: invalid port %q", shown, port));
  }
  req.port = port.empty() ? std::string(req.tls ? "443" : "80") : port;
  req.hostHeader = u.encoded_host_and_port();
  req.target = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
  if (u.has_query()) {
    req.target += '?';
    req.target += u.encoded_query();
  }
  req.body = std::move(body);
  req.token = std::move(token);
  return req;
}

asio::awaitable<Result<HTTPClient::Answer>> HTTPClient::send(const Context& ctx, const Request& req,
                                                             std::size_t maxBody) const {
  auto [reqCtx, cancelReq] = withTimeout(ctx, timeout_);
  // Holds references to both contexts, so it must not outlive them; it needs the two to tell the
  // caller's cancellation from the time-out.
  Failure failure(req, ctx, reqCtx, timeout_);
  if (ctx.done()) co_return fail(failure(Error("request not sent")));
  auto ex = co_await asio::this_coro::executor;
  Result<Answer> result;
  if (req.tls) {
    if (!tls_) co_return fail(failure(*tlsError_));
    burrow::TlsStream stream(ex, *tls_);
    // Declared after the stream and therefore destroyed before it, so the callback's reference
    // stays valid for the guard's whole life.
    DoneGuard guard(reqCtx, ex, [&stream] { beast::get_lowest_layer(stream).close(); });
    result = co_await detail::exchange(stream, reqCtx, req, maxBody, failure);
  } else {
    beast::tcp_stream stream(ex);
    DoneGuard guard(reqCtx, ex, [&stream] { stream.close(); });
    result = co_await detail::exchange(stream, reqCtx, req, maxBody, failure);
  }
  cancelReq();
  co_return result;
}

}  // namespace burrow::api
