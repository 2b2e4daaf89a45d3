#include "internal/client/api/http.h"

#include <openssl/ssl.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <limits>
#include <type_traits>

#include "internal/client/common/asio_context.h"
#include "internal/client/common/format.h"
#include "internal/client/common/lookup.h"
#include "internal/client/config/config.h"
#include "internal/client/identity/tls_client.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;

namespace burrow::api {

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// "Get", "Post", "Delete": how transport errors name the request.
std::string methodTitle(std::string_view method) {
  std::string out(method);
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  return out;
}

template <class Stream>
constexpr bool isTLS = !std::is_same_v<Stream, beast::tcp_stream>;

// Why one exchange failed: the caller's context, the overall time-out, or the step's own error.
class Failure {
 public:
  Failure(const HTTPClient::Request& req, const Context& ctx, const Context& reqCtx,
          std::chrono::nanoseconds timeout)
      : prefix_(burrow::format("%s %q", methodTitle(req.method), config::RedactAPI(req.url))),
        ctx_(ctx),
        reqCtx_(reqCtx),
        timeout_(timeout) {}

  Error operator()(const Error& inner) const {
    if (auto err = ctx_.err()) return errorf("%s: %w", prefix_, *err);
    if (reqCtx_.done()) {
      return Error(burrow::format("%s: request timed out after %v", prefix_, timeout_));
    }
    return errorf("%s: %w", prefix_, inner);
  }
  Error operator()(std::string_view step, const boost::system::error_code& ec) const {
    return (*this)(Error::fromErrorCode(step, ec));
  }

 private:
  std::string prefix_;
  const Context& ctx_;
  const Context& reqCtx_;
  std::chrono::nanoseconds timeout_;
};

// Resolves host and port (an IP literal needs no lookup), but returns as soon as reqCtx ends: a
// stuck lookup finishes on its own thread.
asio::awaitable<Result<Endpoints>> lookup(const Context& reqCtx, const HTTPClient::Request& req,
                                          const Failure& failure) {
  auto endpoints = co_await lookupHost(reqCtx, req.host, req.port, req.lookup);
  if (!endpoints) co_return fail(failure(endpoints.error()));
  if (endpoints->empty()) co_return fail(failure(errorf("lookup %s: no such host", req.host)));
  co_return std::move(*endpoints);
}

template <class Stream>
asio::awaitable<Result<HTTPClient::Answer>> exchange(Stream& stream, const Context& reqCtx,
                                                     const HTTPClient::Request& req,
                                                     std::size_t maxBody, const Failure& failure) {
  auto endpoints = co_await lookup(reqCtx, req, failure);
  if (!endpoints) co_return fail(endpoints.error());

  auto [cec, ep] = co_await beast::get_lowest_layer(stream).async_connect(*endpoints, useTuple);
  if (cec) co_return fail(failure("connect", cec));

  if constexpr (isTLS<Stream>) {
    SSL* ssl = stream.native_handle();
    // The URL's host type decides between name and address; partial wildcards are accepted as
    // OpenSSL accepts them by default.
    identity::TLSPeer peer{
        .host = req.host, .isAddress = !req.hostIsName, .noPartialWildcards = false};
    if (auto set = identity::setTLSPeer(ssl, peer); !set) co_return fail(failure(set.error()));
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, useTuple);
    if (hec) {
      if (auto why = identity::verifyFailure(ssl)) {
        co_return fail(failure(Error::withPayload("tls handshake: " + *why, std::error_code(hec))));
      }
      co_return fail(failure("tls handshake", hec));
    }
  }

  http::request<http::string_body> out{http::string_to_verb(req.method), req.target, 11};
  out.set(http::field::host, req.hostHeader);
  if (req.body) {
    out.set(http::field::content_type, "application/json");
    out.body() = *req.body;
    out.prepare_payload();
  }
  if (!req.token.empty()) out.set(http::field::authorization, "Bearer " + req.token);
  auto [wec, written] = co_await http::async_write(stream, out, useTuple);
  if (wec) co_return fail(failure("write request", wec));

  beast::flat_buffer buffer;
  std::optional<http::response_parser<http::buffer_body>> parserSlot;
  // Informational answers (100 Continue and the like) precede the real one.
  for (;;) {
    parserSlot.emplace();
    parserSlot->body_limit(std::numeric_limits<std::uint64_t>::max());
    auto [hec, headerBytes] =
        co_await http::async_read_header(stream, buffer, *parserSlot, useTuple);
    if (hec) co_return fail(failure("read answer", hec));
    unsigned code = parserSlot->get().result_int();
    if (code < 100 || code > 199 || code == 101) break;
  }
  auto& parser = *parserSlot;

  HTTPClient::Answer answer;
  answer.status = static_cast<int>(parser.get().result_int());
  if (auto it = parser.get().find(http::field::retry_after); it != parser.get().end()) {
    answer.retryAfter = std::string(it->value());
  }
  std::array<char, 16 * 1024> chunk;
  while (!parser.is_done() && answer.body.size() < maxBody) {
    std::size_t want = std::min(chunk.size(), maxBody - answer.body.size());
    parser.get().body().data = chunk.data();
    parser.get().body().size = want;
    auto [bec, n] = co_await http::async_read(stream, buffer, parser, useTuple);
    answer.body.append(chunk.data(), want - parser.get().body().size);
    if (bec == http::error::need_buffer) bec = {};
    if (bec) {
      answer.readError = failure("read answer body", bec);
      break;
    }
  }
  co_return answer;
}

}  // namespace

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

HTTPClient::~HTTPClient() = default;

Result<HTTPClient::Request> HTTPClient::build(std::string_view method, std::string_view url,
                                              std::optional<std::string> body, std::string token) {
  auto parsed = urls::parse_uri(url);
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
  Failure failure(req, ctx, reqCtx, timeout_);
  if (ctx.done()) co_return fail(failure(Error("request not sent")));
  auto ex = co_await asio::this_coro::executor;
  Result<Answer> result;
  if (req.tls) {
    if (!tls_) co_return fail(failure(*tlsError_));
    beast::ssl_stream<beast::tcp_stream> stream(ex, *tls_);
    DoneGuard guard(reqCtx, ex, [&stream] { beast::get_lowest_layer(stream).close(); });
    result = co_await exchange(stream, reqCtx, req, maxBody, failure);
  } else {
    beast::tcp_stream stream(ex);
    DoneGuard guard(reqCtx, ex, [&stream] { stream.close(); });
    result = co_await exchange(stream, reqCtx, req, maxBody, failure);
  }
  cancelReq();
  co_return result;
}

}  // namespace burrow::api
