// One HTTP exchange over one transport. The template is instantiated once per transport, each in
// a unit of its own (http_plain.cpp, http_tls.cpp); the client (http.cpp) sees two functions.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <limits>
#include <type_traits>

#include "internal/client/api/http.h"
#include "internal/client/common/format.h"
#include "internal/client/common/lookup.h"
#include "internal/client/common/strings.h"
#include "internal/client/common/tls_stream.h"
#include "internal/client/config/config.h"
#include "internal/client/identity/tls_client.h"

namespace burrow::api::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Makes an awaited operation return its error code as the first tuple element instead of throwing,
// which the structured bindings below rely on.
inline constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// "Get", "Post", "Delete": how transport errors name the request.
inline std::string methodTitle(std::string_view method) {
  // substr(1) would throw on an empty string. "POST" becomes "P" + "ost".
  if (method.empty()) return "";
  return std::string(method.substr(0, 1)) + LowerASCII(method.substr(1));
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

  // The order matters: once a context has ended, the step's own error is often just a consequence,
  // such as a closed socket. The caller's context is asked first, because reqCtx is derived from
  // it; only then is an ended reqCtx reported as a time-out, and inner is dropped. Otherwise inner
  // is wrapped.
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
inline asio::awaitable<Result<Endpoints>> lookup(const Context& reqCtx,
                                                 const HTTPClient::Request& req,
                                                 const Failure& failure) {
  auto endpoints = co_await lookupHost(reqCtx, req.host, req.port, req.lookup);
  if (!endpoints) co_return fail(failure(endpoints.error()));
  // A lookup that succeeds with no addresses is made an error here, so the connect step has at
  // least one endpoint to try.
  if (endpoints->empty()) co_return fail(failure(errorf("lookup %s: no such host", req.host)));
  co_return std::move(*endpoints);
}

asio::awaitable<Result<HTTPClient::Answer>> exchange(beast::tcp_stream& stream,
                                                     const Context& reqCtx,
                                                     const HTTPClient::Request& req,
                                                     std::size_t maxBody, const Failure& failure);
asio::awaitable<Result<HTTPClient::Answer>> exchange(burrow::TlsStream& stream,
                                                     const Context& reqCtx,
                                                     const HTTPClient::Request& req,
                                                     std::size_t maxBody, const Failure& failure);

// Runs resolve, connect, handshake, write and read in that order on the caller's stream. A failure
// up to and including the answer's header is returned as the error; once a status is known, a
// failure goes into the answer's readError, so the caller keeps the status and the bytes received
// so far.
template <class Stream>
asio::awaitable<Result<HTTPClient::Answer>> exchangeOver(Stream& stream, const Context& reqCtx,
                                                         const HTTPClient::Request& req,
                                                         std::size_t maxBody,
                                                         const Failure& failure) {
  auto endpoints = co_await lookup(reqCtx, req, failure);
  if (!endpoints) co_return fail(endpoints.error());

  // Tries the endpoints in turn and fails only if none accepts. The connect is done on the lowest
  // layer, which is the TCP stream for both transports.
  auto [cec, ep] = co_await beast::get_lowest_layer(stream).async_connect(*endpoints, useTuple);
  if (cec) co_return fail(failure("connect", cec));

  // Has to be if constexpr: tcp_stream has no native_handle or async_handshake, so the branch must
  // not be compiled for it.
  if constexpr (isTLS<Stream>) {
    SSL* ssl = stream.native_handle();
    // The URL's host type decides between name and address; partial wildcards are accepted as
    // OpenSSL accepts them by default.
    identity::TLSPeer peer{
        .host = req.host, .isAddress = !req.hostIsName, .noPartialWildcards = false};
    // Must precede the handshake, since the certificate is checked against this peer while it
    // runs.
    if (auto set = identity::setTLSPeer(ssl, peer); !set) co_return fail(failure(set.error()));
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, useTuple);
    if (hec) {
      // A verification failure gives a more telling text than the handshake's code; the code still
      // travels along as the payload.
      if (auto why = identity::verifyFailure(ssl)) {
        co_return fail(failure(Error::withPayload("tls handshake: " + *why, std::error_code(hec))));
      }
      co_return fail(failure("tls handshake", hec));
    }
  }

  http::request<http::string_body> out{http::string_to_verb(req.method), req.target, 11};
  out.set(http::field::host, req.hostHeader);
  // prepare_payload sets Content-Length from the body, so it has to follow the assignment. A
  // request without a body gets neither header.
  if (req.body) {
    out.set(http::field::content_type, "application/json");
    out.body() = *req.body;
    out.prepare_payload();
  }
  if (!req.token.empty()) out.set(http::field::authorization, "Bearer " + req.token);
  auto [wec, written] = co_await http::async_write(stream, out, useTuple);
  if (wec) co_return fail(failure("write request", wec));

  // Lives outside the loop because a read may take in bytes beyond a header; the next header or
  // the body then starts from them.
  beast::flat_buffer buffer;
  std::optional<http::response_parser<http::buffer_body>> parserSlot;
  // Informational answers (100 Continue and the like) precede the real one.
  for (;;) {
    // A parser handles one message only, so each header gets a new one, built in place.
    parserSlot.emplace();
    // Lifts Beast's own limit, which would turn a long body into an error; the loop below bounds
    // the size through maxBody instead.
    parserSlot->body_limit(std::numeric_limits<std::uint64_t>::max());
    auto [hec, headerBytes] =
        co_await http::async_read_header(stream, buffer, *parserSlot, useTuple);
    if (hec) co_return fail(failure("read answer", hec));
    unsigned code = parserSlot->get().result_int();
    // 101 ends the loop although it is below 200, as no further HTTP answer follows it.
    if (code < 100 || code > 199 || code == 101) break;
  }
  auto& parser = *parserSlot;

  HTTPClient::Answer answer;
  answer.status = static_cast<int>(parser.get().result_int());
  if (auto it = parser.get().find(http::field::retry_after); it != parser.get().end()) {
    answer.retryAfter = std::string(it->value());
  }
  std::array<char, 16 * 1024> chunk;
  // With maxBody 20000 the first pass asks for 16384 bytes and the next for at most 3616 if the
  // first was filled. Reaching maxBody ends the loop without an error and leaves the rest unread.
  while (!parser.is_done() && answer.body.size() < maxBody) {
    std::size_t want = std::min(chunk.size(), maxBody - answer.body.size());
    parser.get().body().data = chunk.data();
    parser.get().body().size = want;
    auto [bec, n] = co_await http::async_read(stream, buffer, parser, useTuple);
    // After the read, body().size is the unused room, so the difference is what arrived. It is
    // appended before the error check, which keeps the bytes of a read that failed midway.
    answer.body.append(chunk.data(), want - parser.get().body().size);
    // Only says that chunk is full, which is normal for a body longer than one chunk.
    if (bec == http::error::need_buffer) bec = {};
    if (bec) {
      answer.readError = failure("read answer body", bec);
      break;
    }
  }
  co_return answer;
}

}  // namespace burrow::api::detail
