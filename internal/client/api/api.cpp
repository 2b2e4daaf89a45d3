#include "internal/client/api/api.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <optional>

#include "internal/client/api/http.h"
#include "internal/client/api/request.h"
#include "internal/client/common/asio_context.h"
#include "internal/client/common/format.h"
#include "internal/client/config/config.h"

namespace asio = boost::asio;
namespace urls = boost::urls;

namespace burrow::api {

namespace {

bool usesTLS(std::string_view base) {
  auto u = urls::parse_uri_reference(base);
  return u && u->scheme_id() == urls::scheme::https;
}

}  // namespace

struct APIClient::Shared {
  Shared(std::string b, Options o) : base(std::move(b)), opts(o), http(o.Timeout, usesTLS(base)) {}
  std::string base;
  Options opts;
  HTTPClient http;
};

namespace {

using SharedPtr = std::shared_ptr<const APIClient::Shared>;

// The request routine: sends method base+path with the JSON body (already encoded) and the
// bearer token, and retries as the mode allows. The answer body of a 2xx status, or the error.
asio::awaitable<Result<std::string>> doRequest(SharedPtr s, Context ctx, std::string method,
                                               std::string path, std::optional<std::string> body,
                                               std::string token, repeat mode) {
  auto req = HTTPClient::build(method, s->base + path, std::move(body), std::move(token));
  if (!req) co_return fail(req.error());
  req->lookup = s->opts.Lookup;
  const Clock& clock = *s->opts.WaitClock;
  for (int attempt = 0;; ++attempt) {
    auto answer = co_await s->http.send(ctx, *req, maxAnswerBytes);
    std::chrono::nanoseconds retryAfter{0};
    if (!answer) {
      if (attempt >= maxAttempts - 1 || mode == repeatOnce || ctx.done()) {
        co_return fail(answer.error());
      }
    } else {
      if (answer->readError) co_return fail(*answer->readError);
      if (answer->status >= 200 && answer->status <= 299) co_return std::move(answer->body);
      APIError e = parseAPIError(answer->status, answer->body, answer->retryAfter);
      if (attempt >= maxAttempts - 1 || !transient(e.Status, mode) || ctx.done()) {
        co_return fail(e.toError());
      }
      retryAfter = e.RetryAfter;
    }
    if (!co_await sleepFor(ctx, backoff(attempt, retryAfter), clock)) {
      co_return fail(ctx.err().value_or(Context::canceled()));
    }
  }
}

std::string tunnelPath(std::string_view id) { return "/api/tunnel/" + escapeSegment(id); }

asio::awaitable<Result<CreatedTunnel>> createTunnel(SharedPtr s, Context ctx) {
  auto body = co_await doRequest(s, ctx, "POST", "/api/tunnel", std::string("{}"), "", repeatOnce);
  if (!body) co_return fail(body.error());
  auto created = decodeCreateAnswer(*body);
  if (!created) co_return fail(errorf("create tunnel: %w", created.error()));
  if (created->Tunnel.ID.empty() || created->Token.empty()) {
    co_return fail("create tunnel: incomplete response");
  }
  co_return std::move(*created);
}

asio::awaitable<Result<TunnelInfo>> getTunnel(SharedPtr s, Context ctx, std::string id,
                                              std::string token) {
  auto body = co_await doRequest(s, ctx, "GET", tunnelPath(id), std::nullopt, std::move(token),
                                 repeatIdempotent);
  if (!body) co_return fail(body.error());
  auto tunnel = decodeTunnel(*body);
  if (!tunnel) co_return fail(errorf("get tunnel: %w", tunnel.error()));
  co_return std::move(*tunnel);
}

asio::awaitable<Result<CertificateInfo>> certificateRequest(SharedPtr s, Context ctx,
                                                            std::string method, std::string id,
                                                            std::string token,
                                                            std::optional<std::string> body) {
  auto answer = co_await doRequest(s, ctx, std::move(method), tunnelPath(id) + "/certificate",
                                   std::move(body), std::move(token), repeatIdempotent);
  if (!answer) co_return fail(answer.error());
  auto cert = decodeCertificate(*answer);
  if (!cert) co_return fail(errorf("certificate response: %w", cert.error()));
  co_return std::move(*cert);
}

asio::awaitable<Result<void>> deleteTunnel(SharedPtr s, Context ctx, std::string id,
                                           std::string token) {
  auto body = co_await doRequest(s, ctx, "DELETE", tunnelPath(id), std::nullopt, std::move(token),
                                 repeatOnce);
  if (!body) co_return fail(body.error());
  co_return Result<void>{};
}

}  // namespace

std::string escapeSegment(std::string_view id) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  for (unsigned char c : id) {
    bool plain =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::string_view("-._~$&+=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

const std::string& APIClient::Base() const { return s_->base; }

asio::awaitable<Result<CreatedTunnel>> APIClient::CreateTunnel(const Context& ctx) const {
  return createTunnel(s_, ctx);
}

asio::awaitable<Result<TunnelInfo>> APIClient::GetTunnel(const Context& ctx, std::string id,
                                                         std::string token) const {
  return getTunnel(s_, ctx, std::move(id), std::move(token));
}

asio::awaitable<Result<CertificateInfo>> APIClient::BindCertificate(const Context& ctx,
                                                                    std::string id,
                                                                    std::string token,
                                                                    std::string csr) const {
  boost::json::object body;
  body["csr"] = csr;
  return certificateRequest(s_, ctx, "POST", std::move(id), std::move(token),
                            boost::json::serialize(body));
}

asio::awaitable<Result<CertificateInfo>> APIClient::GetCertificate(const Context& ctx,
                                                                   std::string id,
                                                                   std::string token) const {
  return certificateRequest(s_, ctx, "GET", std::move(id), std::move(token), std::nullopt);
}

asio::awaitable<Result<void>> APIClient::DeleteTunnel(const Context& ctx, std::string id,
                                                      std::string token) const {
  return deleteTunnel(s_, ctx, std::move(id), std::move(token));
}

Result<std::string> APIClient::WebSocketURL(std::string_view id) const {
  auto parsed = urls::parse_uri_reference(s_->base);
  if (!parsed) {
    return fail(
        burrow::format("parse %q: %s", config::RedactAPI(s_->base), parsed.error().message()));
  }
  // A port that runs into the path ("h:80x/p") parses in Boost.URL as a path without "/".
  if (parsed->has_authority() && !parsed->encoded_path().empty() &&
      parsed->encoded_path().front() != '/') {
    return fail(burrow::format("parse %q: invalid port", config::RedactAPI(s_->base)));
  }
  urls::url u(*parsed);
  u.set_scheme(u.scheme_id() == urls::scheme::https ? "wss" : "ws");
  u.set_encoded_path("/api/tunnel/" + escapeSegment(id) + "/connect");
  u.remove_query();
  u.remove_fragment();
  return std::string(u.buffer());
}

APIClient NewAPIClient(std::string_view base, Options opts) {
  std::string b(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  if (opts.WaitClock == nullptr) opts.WaitClock = &systemClock();
  return APIClient(std::make_shared<const APIClient::Shared>(std::move(b), opts));
}

APIClient NewAPIClient(std::string_view base) { return NewAPIClient(base, Options{}); }

}  // namespace burrow::api
