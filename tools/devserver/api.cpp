// The control-plane API under /api/tunnel and the fault-injection endpoints under /admin.
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <boost/url.hpp>
#include <cctype>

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

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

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
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.get_object());
}

json::object tunnelJSON(const Tunnel& t, bool attached) {
  json::object o{{"id", t.id}, {"hostname", t.hostname}, {"state", attached ? "attached" : "idle"}};
  if (!t.cert.id.empty()) o["certificateID"] = t.cert.id;
  return o;
}

json::object certificateJSON(const Tunnel& t) {
  json::object state{{"type", t.cert.type}};
  if (!t.cert.certificate.empty()) state["certificate"] = t.cert.certificate;
  if (!t.cert.chain.empty()) state["chain"] = t.cert.chain;
  if (!t.cert.expiry.empty()) state["expiry"] = t.cert.expiry;
  if (!t.cert.reason.empty()) state["reason"] = t.cert.reason;
  return json::object{{"id", t.cert.id}, {"state", std::move(state)}};
}

std::int64_t intField(const json::object& o, std::string_view key, std::int64_t dflt) {
  const json::value* v = field(o, key);
  if (v == nullptr) return dflt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->get_uint64());
  return dflt;
}

std::string stringField(const json::object& o, std::string_view key) {
  const json::value* v = field(o, key);
  if (v == nullptr) return {};
  if (v->is_string()) return std::string(v->get_string());
  if (v->is_int64() || v->is_uint64()) return json::serialize(*v);
  return {};
}

}  // namespace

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
  auto u = urls::parse_origin_form(target);
  if (!u) return std::nullopt;
  std::vector<std::string> segs;
  for (auto s : u->segments()) segs.push_back(s);
  // A trailing slash adds an empty segment; ignore it.
  if (!segs.empty() && segs.back().empty()) segs.pop_back();
  return segs;
}

}  // namespace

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

Response Server::Impl::handle(const Request& req, bool loopbackPeer) {
  auto segs = pathSegments(req.target());
  if (!segs || segs->empty()) {
    return errorResponse(req, http::status::not_found, "NotFound", "no such endpoint");
  }
  auto s = *segs;
  const auto method = req.method();

  if (s[0] == "admin") {
    if (!loopbackPeer) {
      return errorResponse(req, http::status::forbidden, "Forbidden",
                           "the admin endpoint answers loopback peers only");
    }
    auto body = bodyObject(req);
    if (!body)
      return errorResponse(req, http::status::bad_request, "BadRequest",
                           "body is not a json object");
    auto ok = [&](json::object o = {}) { return jsonResponse(req, http::status::ok, o); };
    if (s.size() == 3 && s[1] == "faults" && method == http::verb::post) {
      if (s[2] == "status") {
        faults.status.status = static_cast<int>(intField(*body, "status", 503));
        faults.status.count = static_cast<int>(intField(*body, "count", 1));
        faults.status.retryAfter = stringField(*body, "retry_after");
        faults.status.tag = field(*body, "tag") ? stringField(*body, "tag") : "Injected";
        faults.status.message = stringField(*body, "message");
        if (faults.status.status < 100 || faults.status.status > 599) {
          return errorResponse(req, http::status::bad_request, "BadRequest",
                               "status must be 100 to 599");
        }
        log->printf("fault: next %d api request(s) answer %d", faults.status.count,
                    faults.status.status);
        return ok();
      }
      if (s[2] == "certificate") {
        faults.certificate.issuingPolls = static_cast<int>(intField(*body, "issuing_polls", 0));
        faults.certificate.failReason = stringField(*body, "fail_reason");
        faults.certificate.binds = static_cast<int>(intField(*body, "binds", 1));
        log->printf("fault: next %d bind(s) stay issuing for %d poll(s)%s",
                    faults.certificate.binds, faults.certificate.issuingPolls,
                    faults.certificate.failReason.empty() ? "" : " and then fail");
        return ok();
      }
      if (s[2] == "attach") {
        faults.attach.code = stringField(*body, "code");
        faults.attach.count = static_cast<int>(intField(*body, "count", 1));
        log->printf("fault: next %d attach(es) answer attach_error %q", faults.attach.count,
                    faults.attach.code);
        return ok();
      }
      if (s[2] == "clear") {
        faults = Faults{};
        for (auto& [id, sess] : sessions) {
          sess->setSilent(false);
          sess->setReadDelay(std::chrono::milliseconds(0));
        }
        log->print("fault: cleared");
        return ok();
      }
    }
    if (s.size() >= 3 && s[1] == "tunnel") {
      Tunnel* t = store.find(s[2]);
      if (t == nullptr)
        return errorResponse(req, http::status::not_found, "NotFound", "no such tunnel");
      auto it = sessions.find(t->id);
      BridgeSession* sess = it == sessions.end() ? nullptr : it->second.get();
      if (s.size() == 3 && method == http::verb::get) {
        json::object o{{"id", t->id},
                       {"hostname", t->hostname},
                       {"attached", sess != nullptr},
                       {"session", sess ? sess->id() : ""},
                       {"conns", sess ? sess->connCount() : 0},
                       {"certificate", t->cert.type}};
        json::object resets;
        if (sess) {
          for (const auto& [code, n] : sess->clientResets()) resets[code] = n;
        }
        o["client_resets"] = std::move(resets);
        return ok(std::move(o));
      }
      if (s.size() == 4 && method == http::verb::post) {
        const std::string& what = s[3];
        if (what == "renew") {
          if (t->cert.csr.empty()) {
            return errorResponse(req, http::status::conflict, "Conflict", "no csr bound");
          }
          auto validity =
              std::chrono::seconds(intField(*body, "validity_seconds", opt.leafValidity.count()));
          auto issued = ca->issue(t->cert.csr, t->hostname, validity);
          if (!issued)
            return errorResponse(req, http::status::conflict, "Conflict", issued.error().message());
          t->cert.id = "crt_" + randomHex(8);
          t->cert.type = "ready";
          t->cert.certificate = issued->certificatePEM;
          t->cert.chain = ca->certificatePEM();
          t->cert.expiry = burrow::formatRFC3339(issued->notAfter);
          t->cert.reason.clear();
          persist();
          log->printf("certificate renewed for %s (expires %s)", t->hostname, t->cert.expiry);
          return ok(certificateJSON(*t));
        }
        if (sess == nullptr)
          return errorResponse(req, http::status::conflict, "Conflict", "tunnel not attached");
        if (what == "drain") {
          std::string reason = stringField(*body, "reason");
          sess->drain(reason.empty() ? "server maintenance" : reason);
          return ok();
        }
        if (what == "silence") {
          const json::value* v = field(*body, "enabled");
          sess->setSilent(v == nullptr || !v->is_bool() || v->get_bool());
          return ok();
        }
        if (what == "drop") {
          sess->drop();
          return ok();
        }
        if (what == "slow-reader") {
          sess->setReadDelay(std::chrono::milliseconds(intField(*body, "delay_ms", 0)));
          return ok();
        }
        if (what == "ping") {
          sess->sendPing();
          return ok();
        }
      }
    }
    return errorResponse(req, http::status::not_found, "NotFound", "no such admin endpoint");
  }

  // With --api-prefix the API lives only under the prefix (the bridge stays at the root).
  std::vector<std::string> prefix =
      pathSegments(opt.apiPrefix).value_or(std::vector<std::string>{});
  if (!prefix.empty()) {
    if (s.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), s.begin())) {
      return errorResponse(req, http::status::not_found, "NotFound",
                           burrow::format("the api is served under %s", opt.apiPrefix));
    }
    s.erase(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(prefix.size()));
  }
  if (s.size() < 2 || s[0] != apiSegment || s[1] != "tunnel" || s.size() > 4 ||
      (s.size() == 4 && s[3] != "certificate")) {
    return errorResponse(req, http::status::not_found, "NotFound", "no such endpoint");
  }

  if (faults.status.count > 0) {
    --faults.status.count;
    auto st = static_cast<http::status>(faults.status.status);
    std::string message = faults.status.message.empty()
                              ? burrow::format("injected status %d", faults.status.status)
                              : faults.status.message;
    Response res = faults.status.tag.empty()
                       ? jsonResponse(req, st, json::object{{"message", message}})
                       : errorResponse(req, st, faults.status.tag, message);
    if (!faults.status.retryAfter.empty())
      res.set(http::field::retry_after, faults.status.retryAfter);
    return res;
  }

  auto methodNotAllowed = [&] {
    return errorResponse(
        req, http::status::method_not_allowed, "MethodNotAllowed",
        burrow::format("method %s not allowed here", std::string_view(req.method_string())));
  };

  if (s.size() == 2) {
    if (method != http::verb::post) return methodNotAllowed();
    if (!bodyObject(req))
      return errorResponse(req, http::status::bad_request, "BadRequest",
                           "body is not a json object");
    auto [t, token] = store.create(opt.domain);
    json::object tunnel = tunnelJSON(*t, false);
    persist();
    log->printf("created tunnel %s (%s)", t->id, t->hostname);
    return jsonResponse(req, http::status::created,
                        json::object{{"tunnel", std::move(tunnel)}, {"token", token}});
  }

  Tunnel* t = store.find(s[2]);
  if (t == nullptr)
    return errorResponse(req, http::status::not_found, "NotFound", "no such tunnel");
  std::string token = bearerToken(req);
  if (token.empty())
    return errorResponse(req, http::status::unauthorized, "Unauthorized", "missing bearer token");
  if (!store.tokenMatches(*t, token)) {
    return errorResponse(req, http::status::unauthorized, "Unauthorized",
                         "invalid token for this tunnel");
  }

  if (s.size() == 3) {
    if (method == http::verb::get)
      return jsonResponse(req, http::status::ok, tunnelJSON(*t, sessions.contains(t->id)));
    if (method == http::verb::delete_) {
      std::string id = t->id, host = t->hostname;
      if (auto it = sessions.find(id); it != sessions.end()) {
        auto sess = it->second;
        sess->close("tunnel deleted");
      }
      store.remove(id);
      persist();
      log->printf("deleted tunnel %s (%s)", id, host);
      return jsonResponse(req, http::status::ok, json::object{});
    }
    return methodNotAllowed();
  }

  // /api/tunnel/{id}/certificate
  auto completeIssuance = [&] {
    if (!t->cert.failReason.empty()) {
      t->cert.type = "failed";
      t->cert.reason = t->cert.failReason;
    } else if (auto issued = ca->issue(t->cert.csr, t->hostname, opt.leafValidity); issued) {
      t->cert.type = "ready";
      t->cert.certificate = issued->certificatePEM;
      t->cert.chain = ca->certificatePEM();
      t->cert.expiry = burrow::formatRFC3339(issued->notAfter);
      t->cert.reason.clear();
    } else {
      t->cert.type = "failed";
      t->cert.reason = issued.error().message();
    }
    t->cert.failReason.clear();
    persist();
    if (t->cert.type == "ready") {
      log->printf("issued certificate for %s (expires %s)", t->hostname, t->cert.expiry);
    } else {
      log->printf("certificate for %s failed: %s", t->hostname, t->cert.reason);
    }
  };

  if (method == http::verb::get) {
    if (t->cert.type.empty()) {
      return errorResponse(req, http::status::not_found, "NotFound",
                           "no certificate bound to this tunnel");
    }
    if (t->cert.type == "issuing") {
      if (t->cert.pollsLeft > 0) {
        --t->cert.pollsLeft;
      } else {
        completeIssuance();
      }
    }
    return jsonResponse(req, http::status::ok, certificateJSON(*t));
  }
  if (method != http::verb::post) return methodNotAllowed();
  auto body = bodyObject(req);
  if (!body)
    return errorResponse(req, http::status::bad_request, "BadRequest", "body is not a json object");
  const json::value* csr = field(*body, "csr");
  if (csr == nullptr || !csr->is_string() || csr->get_string().empty()) {
    return errorResponse(req, http::status::bad_request, "BadRequest",
                         "body needs a \"csr\" string");
  }
  if (auto r = CertificateAuthority::parsableCSR(csr->get_string()); !r) {
    return errorResponse(req, http::status::bad_request, "BadRequest", r.error().message());
  }
  if (t->cert.type == "issuing") {
    return errorResponse(req, http::status::conflict, "Conflict",
                         "certificate issuance already under way");
  }
  t->cert = CertificateRecord{};
  t->cert.id = "crt_" + randomHex(8);
  t->cert.type = "issuing";
  t->cert.csr = std::string(csr->get_string());
  if (faults.certificate.binds > 0) {
    --faults.certificate.binds;
    t->cert.pollsLeft = faults.certificate.issuingPolls;
    t->cert.failReason = faults.certificate.failReason;
  }
  log->printf("requesting certificate for %s", t->hostname);
  if (t->cert.pollsLeft == 0) {
    completeIssuance();
  } else {
    persist();
  }
  return jsonResponse(req, http::status::ok, certificateJSON(*t));
}

}  // namespace devserver
