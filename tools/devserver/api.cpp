// The control-plane API under /api/tunnel and the fault-injection endpoints under /admin.
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <boost/url.hpp>
#include <cctype>
#include <optional>
#include <span>

#include "internal/client/common/format.h"
#include "internal/client/common/timefmt.h"
#include "tools/devserver/server_internal.h"

namespace devserver {

namespace json = boost::json;
namespace urls = boost::urls;

namespace {

constexpr std::string_view apiSegment = "api";

Response jsonResponse(const Request& req, http::status status, const json::value& body) {
  Response res(status, req.version());
  res.set(http::field::server, "burrow-devserver");
  res.set(http::field::content_type, "application/json");
  res.body() = json::serialize(body);
  return res;
}

// Scans in order instead of using a keyed lookup because names are compared with equalFold; of
// several matching keys the first wins. The pointer leads into o and is valid only while o lives
// unchanged.
const json::value* field(const json::object& o, std::string_view key) {
  for (const auto& kv : o) {
    if (equalFold(kv.key(), key)) return &kv.value();
  }
  return nullptr;
}

// The body as a JSON object; an empty body counts as {}.
std::optional<json::object> bodyObject(const Request& req) {
  std::string_view body = req.body();
  bool blank = true;
  for (char c : body) blank = blank && std::isspace(static_cast<unsigned char>(c));
  if (blank) return json::object{};
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  // Valid JSON that is not an object, such as [] or 5, is refused like a syntax error.
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.get_object());
}

json::object tunnelJSON(const Tunnel& t, bool attached) {
  json::object o{{"id", t.id}, {"hostname", t.hostname}, {"state", attached ? "attached" : "idle"}};
  if (!t.cert.id.empty()) o["certificateID"] = t.cert.id;
  return o;
}

// Empty fields are left out, so a certificate still being issued shows only its id and type. The
// CSR and a pending injected failure are not shown.
json::object certificateJSON(const Tunnel& t) {
  json::object state{{"type", t.cert.type}};
  if (!t.cert.certificate.empty()) state["certificate"] = t.cert.certificate;
  if (!t.cert.chain.empty()) state["chain"] = t.cert.chain;
  if (!t.cert.expiry.empty()) state["expiry"] = t.cert.expiry;
  if (!t.cert.reason.empty()) state["reason"] = t.cert.reason;
  return json::object{{"id", t.cert.id}, {"state", std::move(state)}};
}

// Only JSON integers count: "5" in quotes or 1.5 gives dflt, just as a missing key does.
std::int64_t intField(const json::object& o, std::string_view key, std::int64_t dflt) {
  const json::value* v = field(o, key);
  if (v == nullptr) return dflt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->get_uint64());
  return dflt;
}

// Integers are accepted as text, so "retry_after": 5 becomes "5". A missing key and a value of
// another type both give "", which callers can't tell apart without asking field().
std::string stringField(const json::object& o, std::string_view key) {
  const json::value* v = field(o, key);
  if (v == nullptr) return {};
  if (v->is_string()) return std::string(v->get_string());
  if (v->is_int64() || v->is_uint64()) return json::serialize(*v);
  return {};
}

}  // namespace

// Returns "" both for a missing header and for another scheme, and handleAPI answers either as a
// missing token. The 7 is the length of "Bearer " with its space; further spaces around the token
// are trimmed.
std::string bearerToken(const Request& req) {
  auto it = req.find(http::field::authorization);
  if (it == req.end()) return {};
  std::string_view v = it->value();
  if (v.size() < 7 || !equalFold(v.substr(0, 7), "Bearer ")) return {};
  v.remove_prefix(7);
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  return std::string(v);
}

Response errorResponse(const Request& req, http::status status, std::string_view tag,
                       std::string_view message) {
  return jsonResponse(req, status, json::object{{"_tag", tag}, {"message", message}});
}

namespace {

// Decoded path segments, or empty when the target does not parse.
std::optional<std::vector<std::string>> pathSegments(std::string_view target) {
  // An origin-form target is a path with an optional query, and the query is ignored from here on.
  // Decoding happens after splitting, so "/api/tunnel/a%2Fb" gives three segments, the last being
  // "a/b".
  auto u = urls::parse_origin_form(target);
  if (!u) return std::nullopt;
  std::vector<std::string> segs;
  for (auto s : u->segments()) segs.push_back(s);
  // A trailing slash adds an empty segment; ignore it.
  if (!segs.empty() && segs.back().empty()) segs.pop_back();
  return segs;
}

}  // namespace

// Accepts only /api/tunnel/<id>/connect, without the configured API prefix, and returns the tunnel
// id or the refusal to send. It checks only that the tunnel exists; the token is checked later, in
// runBridge, once the attach message is read.
std::variant<std::string, Response> Server::Impl::checkUpgrade(const Request& req) {
  auto segs = pathSegments(req.target());
  if (!segs || segs->size() != 4 || (*segs)[0] != apiSegment || (*segs)[1] != "tunnel" ||
      (*segs)[3] != "connect") {
    return errorResponse(req, http::status::not_found, "NotFound", "no such endpoint");
  }
  if (store.find((*segs)[2]) == nullptr) {
    return errorResponse(req, http::status::not_found, "NotFound", "no such tunnel");
  }
  return (*segs)[2];
}

namespace {

// One request on its way to its route: the server, the request, its decoded path (without the
// API prefix), and what the route's stage found (the JSON body, the tunnel and its session).
struct Call {
  // The references are borrowed: handle builds the Call on its stack and handlers finish before it
  // returns, so a handler must not keep the Call for later work.
  Server::Impl& srv;
  const Request& req;
  std::vector<std::string> path;
  // Filled by handleAdmin only; the API handlers that take a body parse it from req themselves.
  json::object body;
  Tunnel* tunnel = nullptr;
  // Not an owner: the session belongs to srv.sessions and may leave that map while a handler runs.
  BridgeSession* session = nullptr;
};

using Handler = Response (*)(Call&);

// A route: method and path pattern, where "{id}" stands for any one segment (a tunnel id).
struct Route {
  http::verb method;
  std::string_view pattern;
  Handler handler;
};

Response notFound(const Call& c, std::string_view message) {
  return errorResponse(c.req, http::status::not_found, "NotFound", message);
}

Response badRequest(const Call& c, std::string_view message) {
  return errorResponse(c.req, http::status::bad_request, "BadRequest", message);
}

Response conflict(const Call& c, std::string_view message) {
  return errorResponse(c.req, http::status::conflict, "Conflict", message);
}

Response ok(const Call& c, json::object o = {}) { return jsonResponse(c.req, http::status::ok, o); }

Response methodNotAllowed(const Call& c) {
  return errorResponse(
      c.req, http::status::method_not_allowed, "MethodNotAllowed",
      burrow::format("method %s not allowed here", std::string_view(c.req.method_string())));
}

// Walks pattern and path side by side. "/api/tunnel/{id}" against api, tunnel, t1 uses up the
// pattern with i = 3, which equals the path's size and matches; a fourth path segment would leave
// i short of it and fail.
bool matches(std::string_view pattern, const std::vector<std::string>& path) {
  std::size_t i = 0;
  pattern.remove_prefix(1);  // the leading "/"
  while (!pattern.empty()) {
    auto slash = pattern.find('/');
    std::string_view seg = pattern.substr(0, slash);
    if (i >= path.size() || (seg != "{id}" && seg != path[i])) return false;
    ++i;
    pattern = slash == std::string_view::npos ? std::string_view{} : pattern.substr(slash + 1);
  }
  return i == path.size();
}

// The route for the call's path: found (with the right method), or only its path (nullptr
// handler: the method is not allowed), or nothing.
std::optional<Route> findRoute(std::span<const Route> routes, const Call& c) {
  std::optional<Route> pathOnly;
  for (const auto& r : routes) {
    if (!matches(r.pattern, c.path)) continue;
    if (r.method == c.req.method()) return r;
    // Keeps looking, since a later entry may have the same path with the right method: DELETE on a
    // tunnel first meets the GET entry, then its own.
    pathOnly = Route{r.method, r.pattern, nullptr};
  }
  return pathOnly;
}

// --- fault injection and inspection (loopback peers only)

Response faultStatus(Call& c) {
  auto& f = c.srv.faults.status;
  f.status = static_cast<int>(intField(c.body, "status", 503));
  f.count = static_cast<int>(intField(c.body, "count", 1));
  f.retryAfter = stringField(c.body, "retry_after");
  // Absent and empty differ here: without a tag the answer says "Injected", while an explicit ""
  // makes injectedStatus leave "_tag" out of the body.
  f.tag = field(c.body, "tag") ? stringField(c.body, "tag") : "Injected";
  f.message = stringField(c.body, "message");
  if (f.status < 100 || f.status > 599) return badRequest(c, "status must be 100 to 599");
  c.srv.log->printf("fault: next %d api request(s) answer %d", f.count, f.status);
  return ok(c);
}

// Arms the next binds only. bindCertificate copies these values into the tunnel's record, so later
// changes here don't touch an issuance already under way.
Response faultCertificate(Call& c) {
  auto& f = c.srv.faults.certificate;
  f.issuingPolls = static_cast<int>(intField(c.body, "issuing_polls", 0));
  f.failReason = stringField(c.body, "fail_reason");
  f.binds = static_cast<int>(intField(c.body, "binds", 1));
  c.srv.log->printf("fault: next %d bind(s) stay issuing for %d poll(s)%s", f.binds, f.issuingPolls,
                    f.failReason.empty() ? "" : " and then fail");
  return ok(c);
}

// Used up in runBridge after the token, transport and route checks, so an attach that would be
// refused anyway does not consume a count.
Response faultAttach(Call& c) {
  auto& f = c.srv.faults.attach;
  f.code = stringField(c.body, "code");
  f.count = static_cast<int>(intField(c.body, "count", 1));
  c.srv.log->printf("fault: next %d attach(es) answer attach_error %q", f.count, f.code);
  return ok(c);
}

Response faultsClear(Call& c) {
  // Drops what is still armed for future requests. Tunnels already issuing keep the polls and
  // failure copied into their records.
  c.srv.faults = Faults{};
  // Silence and read delay live in the sessions, not in Faults, so they have to be undone one by
  // one.
  for (auto& [id, sess] : c.srv.sessions) {
    sess->setSilent(false);
    sess->setReadDelay(std::chrono::milliseconds(0));
  }
  c.srv.log->print("fault: cleared");
  return ok(c);
}

Response adminTunnel(Call& c) {
  const Tunnel& t = *c.tunnel;
  BridgeSession* sess = c.session;
  json::object o{{"id", t.id},
                 {"hostname", t.hostname},
                 {"attached", sess != nullptr},
                 {"session", sess ? sess->id() : ""},
                 {"conns", sess ? sess->connCount() : 0},
                 {"queued", sess ? sess->queuedData() : 0},
                 {"certificate", t.cert.type}};
  json::object resets;
  // Without a session, client_resets is still sent, as an empty object. The counts come from reset
  // messages the client sent, grouped by their code.
  if (sess) {
    for (const auto& [code, n] : sess->clientResets()) resets[code] = n;
  }
  o["client_resets"] = std::move(resets);
  return ok(c, std::move(o));
}

// Issues again from the CSR kept at the last bind, so no client takes part and no session is
// needed. It may also end an issuance under way: with the type set to "ready", getCertificate
// stops counting polls.
Response adminRenew(Call& c) {
  Tunnel& t = *c.tunnel;
  if (t.cert.csr.empty()) return conflict(c, "no csr bound");
  auto validity =
      std::chrono::seconds(intField(c.body, "validity_seconds", c.srv.opt.leafValidity.count()));
  auto issued = c.srv.ca->issue(t.cert.csr, t.hostname, validity);
  // Returns before the record is touched, so a failed renewal leaves the old certificate in place.
  if (!issued) return conflict(c, issued.error().message());
  t.cert.id = "crt_" + randomHex(8);
  t.cert.type = "ready";
  t.cert.certificate = issued->certificatePEM;
  t.cert.chain = c.srv.ca->certificatePEM();
  t.cert.expiry = burrow::formatRFC3339(issued->notAfter);
  t.cert.reason.clear();
  c.srv.persist();
  c.srv.log->printf("certificate renewed for %s (expires %s)", t.hostname, t.cert.expiry);
  return ok(c, certificateJSON(t));
}

Response adminDrain(Call& c) {
  std::string reason = stringField(c.body, "reason");
  // This only queues a drain message; the session is not closed here.
  c.session->drain(reason.empty() ? "server maintenance" : reason);
  return ok(c);
}

Response adminSilence(Call& c) {
  const json::value* v = field(c.body, "enabled");
  // Anything but an explicit false turns silence on, including an empty body. A silent session
  // sends no heartbeats or pongs and holds its queues; turning silence off wakes the writer, which
  // then sends what has piled up.
  c.session->setSilent(v == nullptr || !v->is_bool() || v->get_bool());
  return ok(c);
}

Response adminDrop(Call& c) {
  // Dropping closes the session, and sessionClosed takes it out of srv.sessions, so c.session must
  // not be used after this call.
  c.session->drop();
  return ok(c);
}

Response adminSlowReader(Call& c) {
  // A missing delay_ms means 0 and lifts the delay. The reader applies the value before each
  // message, so a wait already begun runs to its end.
  c.session->setReadDelay(std::chrono::milliseconds(intField(c.body, "delay_ms", 0)));
  return ok(c);
}

Response adminPing(Call& c) {
  // Sent in addition to the heartbeat's own pings. On a silent session it stays queued until
  // silence ends.
  c.session->sendPing();
  return ok(c);
}

constexpr Route faultRoutes[] = {
    {http::verb::post, "/admin/faults/status", faultStatus},
    {http::verb::post, "/admin/faults/certificate", faultCertificate},
    {http::verb::post, "/admin/faults/attach", faultAttach},
    {http::verb::post, "/admin/faults/clear", faultsClear},
};

// Routes of one tunnel; all but the first two need an attached session.
constexpr Route adminTunnelRoutes[] = {
    {http::verb::get, "/admin/tunnel/{id}", adminTunnel},
    {http::verb::post, "/admin/tunnel/{id}/renew", adminRenew},
    {http::verb::post, "/admin/tunnel/{id}/drain", adminDrain},
    {http::verb::post, "/admin/tunnel/{id}/silence", adminSilence},
    {http::verb::post, "/admin/tunnel/{id}/drop", adminDrop},
    {http::verb::post, "/admin/tunnel/{id}/slow-reader", adminSlowReader},
    {http::verb::post, "/admin/tunnel/{id}/ping", adminPing},
};

// The peer check comes before anything is parsed or looked up. The body is parsed before routing,
// so a malformed one gets 400 even on an unknown path.
Response handleAdmin(Call& c, bool loopbackPeer) {
  if (!loopbackPeer) {
    return errorResponse(c.req, http::status::forbidden, "Forbidden",
                         "the admin endpoint answers loopback peers only");
  }
  auto body = bodyObject(c.req);
  if (!body) return badRequest(c, "body is not a json object");
  c.body = std::move(*body);
  const auto& s = c.path;
  // A route found without a handler (wrong method) falls through to 404 here, unlike the API,
  // which answers 405.
  if (auto r = findRoute(faultRoutes, c); r && r->handler) return r->handler(c);
  if (s.size() >= 3 && s[1] == "tunnel") {
    c.tunnel = c.srv.store.find(s[2]);
    if (c.tunnel == nullptr) return notFound(c, "no such tunnel");
    auto it = c.srv.sessions.find(c.tunnel->id);
    c.session = it == c.srv.sessions.end() ? nullptr : it->second.get();
    // Every action on a tunnel but a renewal acts on its session.
    if (s.size() == 4 && c.req.method() == http::verb::post && s[3] != "renew" &&
        c.session == nullptr) {
      // The handlers for these actions use c.session unchecked and rely on this test. It runs
      // before routing, so a misspelt action on an idle tunnel gets 409, not 404. A new route with
      // another method or path length would need its own check.
      return conflict(c, "tunnel not attached");
    }
    if (auto r = findRoute(adminTunnelRoutes, c); r && r->handler) return r->handler(c);
  }
  return notFound(c, "no such admin endpoint");
}

// --- the control-plane API

Response createTunnel(Call& c) {
  // The body's fields are not used, but it must still be empty or an object.
  if (!bodyObject(c.req)) return badRequest(c, "body is not a json object");
  auto [t, token] = c.srv.store.create(c.srv.opt.domain);
  json::object tunnel = tunnelJSON(*t, false);
  c.srv.persist();
  c.srv.log->printf("created tunnel %s (%s)", t->id, t->hostname);
  // The token is handed out in this answer only; no other handler here returns it.
  return jsonResponse(c.req, http::status::created,
                      json::object{{"tunnel", std::move(tunnel)}, {"token", token}});
}

Response getTunnel(Call& c) {
  return ok(c, tunnelJSON(*c.tunnel, c.srv.sessions.contains(c.tunnel->id)));
}

Response deleteTunnel(Call& c) {
  // Copied because the record goes with store.remove, while the log line still needs both.
  std::string id = c.tunnel->id, host = c.tunnel->hostname;
  if (auto it = c.srv.sessions.find(id); it != c.srv.sessions.end()) {
    // close() reaches sessionClosed, which erases the map entry and makes the iterator invalid.
    // This copy keeps the session alive until close() has returned.
    auto sess = it->second;
    sess->close("tunnel deleted");
  }
  c.srv.store.remove(id);
  c.srv.persist();
  c.srv.log->printf("deleted tunnel %s (%s)", id, host);
  return ok(c);
}

// Ends an issuance: the certificate, or the injected or real failure.
void completeIssuance(Server::Impl& srv, Tunnel& t) {
  // An injected failure wins and the CA is not asked. Whichever branch runs, the type ends as
  // "ready" or "failed", so a client that polls stops seeing "issuing".
  if (!t.cert.failReason.empty()) {
    t.cert.type = "failed";
    t.cert.reason = t.cert.failReason;
  } else if (auto issued = srv.ca->issue(t.cert.csr, t.hostname, srv.opt.leafValidity); issued) {
    t.cert.type = "ready";
    t.cert.certificate = issued->certificatePEM;
    t.cert.chain = srv.ca->certificatePEM();
    t.cert.expiry = burrow::formatRFC3339(issued->notAfter);
    t.cert.reason.clear();
  } else {
    t.cert.type = "failed";
    t.cert.reason = issued.error().message();
  }
  // Cleared before persist(), so the saved record carries only the outcome in reason.
  t.cert.failReason.clear();
  srv.persist();
  if (t.cert.type == "ready") {
    srv.log->printf("issued certificate for %s (expires %s)", t.hostname, t.cert.expiry);
  } else {
    srv.log->printf("certificate for %s failed: %s", t.hostname, t.cert.reason);
  }
}

// A GET here moves the issuance on. With issuing_polls at 2, the bind and the next two GETs answer
// "issuing" (2, then 1, then 0 polls left), and the third GET completes the issuance and shows its
// result.
Response getCertificate(Call& c) {
  Tunnel& t = *c.tunnel;
  if (t.cert.type.empty()) return notFound(c, "no certificate bound to this tunnel");
  if (t.cert.type == "issuing") {
    if (t.cert.pollsLeft > 0) {
      --t.cert.pollsLeft;
    } else {
      completeIssuance(c.srv, t);
    }
  }
  return ok(c, certificateJSON(t));
}

// Everything that can refuse the request comes before the first change, so a bad CSR or a conflict
// neither replaces the current certificate nor uses up an armed fault. A bind over a ready or
// failed certificate is allowed and starts afresh.
Response bindCertificate(Call& c) {
  Tunnel& t = *c.tunnel;
  auto body = bodyObject(c.req);
  if (!body) return badRequest(c, "body is not a json object");
  // Points into body, which must stay alive until the CSR is copied into the record.
  const json::value* csr = field(*body, "csr");
  if (csr == nullptr || !csr->is_string() || csr->get_string().empty()) {
    return badRequest(c, "body needs a \"csr\" string");
  }
  if (auto r = CertificateAuthority::parsableCSR(csr->get_string()); !r) {
    return badRequest(c, r.error().message());
  }
  if (t.cert.type == "issuing") return conflict(c, "certificate issuance already under way");
  t.cert = CertificateRecord{};
  t.cert.id = "crt_" + randomHex(8);
  t.cert.type = "issuing";
  t.cert.csr = std::string(csr->get_string());
  auto& fault = c.srv.faults.certificate;
  if (fault.binds > 0) {
    --fault.binds;
    // Both may matter alone: 0 polls with a failure reason makes the bind itself answer "failed",
    // while 3 polls without one only delays success.
    t.cert.pollsLeft = fault.issuingPolls;
    t.cert.failReason = fault.failReason;
  }
  c.srv.log->printf("requesting certificate for %s", t.hostname);
  // With no polls to wait for, the certificate or its failure is already in this answer.
  // completeIssuance persists by itself, so only the other branch has to.
  if (t.cert.pollsLeft == 0) {
    completeIssuance(c.srv, t);
  } else {
    c.srv.persist();
  }
  return ok(c, certificateJSON(t));
}

// Routes of one tunnel, after its token has been checked.
constexpr Route tunnelRoutes[] = {
    {http::verb::get, "/api/tunnel/{id}", getTunnel},
    {http::verb::delete_, "/api/tunnel/{id}", deleteTunnel},
    {http::verb::get, "/api/tunnel/{id}/certificate", getCertificate},
    {http::verb::post, "/api/tunnel/{id}/certificate", bindCertificate},
};

// An injected failure status, while one is pending.
std::optional<Response> injectedStatus(Call& c) {
  // Each answer uses up one count: after {"count": 2} two API requests get 503, the default
  // status, and the third is served normally.
  auto& f = c.srv.faults.status;
  if (f.count <= 0) return std::nullopt;
  --f.count;
  auto st = static_cast<http::status>(f.status);
  std::string message =
      f.message.empty() ? burrow::format("injected status %d", f.status) : f.message;
  Response res = f.tag.empty() ? jsonResponse(c.req, st, json::object{{"message", message}})
                               : errorResponse(c.req, st, f.tag, message);
  if (!f.retryAfter.empty()) res.set(http::field::retry_after, f.retryAfter);
  return res;
}

Response handleAPI(Call& c) {
  // With --api-prefix the API lives only under the prefix (the bridge stays at the root).
  auto& s = c.path;
  const std::string& apiPrefix = c.srv.opt.apiPrefix;
  std::vector<std::string> prefix = pathSegments(apiPrefix).value_or(std::vector<std::string>{});
  if (!prefix.empty()) {
    if (s.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), s.begin())) {
      return notFound(c, burrow::format("the api is served under %s", apiPrefix));
    }
    // From here on the path looks as if there were no prefix, which is what the route patterns
    // expect: with "/dev", /dev/api/tunnel/x becomes api, tunnel, x.
    s.erase(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(prefix.size()));
  }
  if (s.size() < 2 || s[0] != apiSegment || s[1] != "tunnel" || s.size() > 4 ||
      (s.size() == 4 && s[3] != "certificate")) {
    return notFound(c, "no such endpoint");
  }
  // Only requests with a valid API path reach this point and use up a count. It comes before the
  // tunnel lookup and the token check, so even a request that would get 404 or 401 receives the
  // injected status.
  if (auto injected = injectedStatus(c)) return std::move(*injected);

  if (s.size() == 2) {
    if (c.req.method() != http::verb::post) return methodNotAllowed(c);
    // Creating a tunnel needs no token, since the token is what it returns.
    return createTunnel(c);
  }
  c.tunnel = c.srv.store.find(s[2]);
  // An unknown tunnel is reported before the token is looked at, since there is nothing to compare
  // a token with.
  if (c.tunnel == nullptr) return notFound(c, "no such tunnel");
  std::string token = bearerToken(c.req);
  if (token.empty())
    return errorResponse(c.req, http::status::unauthorized, "Unauthorized", "missing bearer token");
  if (!c.srv.store.tokenMatches(*c.tunnel, token)) {
    return errorResponse(c.req, http::status::unauthorized, "Unauthorized",
                         "invalid token for this tunnel");
  }
  auto r = findRoute(tunnelRoutes, c);
  // The shape check above let through only the two paths in tunnelRoutes, so what fails here is
  // the method.
  if (!r || !r->handler) return methodNotAllowed(c);
  return r->handler(c);
}

}  // namespace

// Runs to the end without waiting and touches the store, the faults and the sessions without a
// lock, so it has to be called on the server's strand.
Response Server::Impl::handle(const Request& req, bool loopbackPeer) {
  auto segs = pathSegments(req.target());
  if (!segs || segs->empty()) {
    return errorResponse(req, http::status::not_found, "NotFound", "no such endpoint");
  }
  Call c{*this, req, std::move(*segs), {}, nullptr, nullptr};
  // Admin paths are recognised before the API prefix is considered, so they stay at the root
  // whatever the prefix is. The emptiness check above is what makes path[0] valid.
  if (c.path[0] == "admin") return handleAdmin(c, loopbackPeer);
  return handleAPI(c);
}

}  // namespace devserver
