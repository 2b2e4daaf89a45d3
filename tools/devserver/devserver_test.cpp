#include "tools/devserver/devserver_test_client.h"

namespace devserver {
namespace {

using namespace testclient;

// ---- API ----

TEST_F(DevServerTest, APIAnswersAndErrors) {
  enum Tok { none, wrong, right };
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    Tok tok;
    int status;
    const char* tag;  // expected "_tag" of an error body
  };
  const std::string t = "/api/tunnel/" + tun.id;
  const std::vector<Case> cases = {
      {"GET", t, "", right, 200, ""},
      {"GET", t, "", none, 401, "Unauthorized"},
      {"GET", t, "", wrong, 401, "Unauthorized"},
      {"GET", "/api/tunnel/tun_missing", "", right, 404, "NotFound"},
      {"GET", t + "/certificate", "", right, 404, "NotFound"},
      {"GET", t + "/certificate", "", wrong, 401, "Unauthorized"},
      {"POST", "/api/tunnel", "{not json", none, 400, "BadRequest"},
      {"POST", "/api/tunnel", "[1,2]", none, 400, "BadRequest"},
      {"POST", t + "/certificate", R"({"csr":"junk"})", right, 400, "BadRequest"},
      {"POST", t + "/certificate", "{}", right, 400, "BadRequest"},
      {"POST", t + "/certificate", R"({"csr":"x"})", none, 401, "Unauthorized"},
      {"PUT", t, "{}", right, 405, "MethodNotAllowed"},
      {"GET", "/api/elsewhere", "", none, 404, "NotFound"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(burrow::format("%s %s", c.method, c.target));
    std::string token = c.tok == right ? tun.token : c.tok == wrong ? tun.token + "x" : "";
    auto a = srv->request(c.method, c.target, c.body, token);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->status, c.status) << a->body;
    auto o = parseObject(a->body);
    if (c.status >= 400) {
      EXPECT_EQ(str(o, "_tag"), c.tag);
      EXPECT_FALSE(str(o, "message").empty());
    } else {
      EXPECT_EQ(str(o, "id"), tun.id);
      EXPECT_EQ(str(o, "hostname"), tun.hostname);
    }
  }

  // Fresh tunnels get distinct names and tokens under the domain; no token reaches the log.
  auto other = srv->createTunnel();
  ASSERT_TRUE(other);
  EXPECT_NE(other->id, tun.id);
  EXPECT_NE(other->token, tun.token);
  EXPECT_NE(other->hostname, tun.hostname);
  for (const auto* h : {&tun.hostname, &other->hostname}) {
    EXPECT_TRUE(h->ends_with(".localhost")) << *h;
    EXPECT_EQ(h->find('.'), h->size() - std::string(".localhost").size()) << *h;
  }
  EXPECT_GE(tun.token.size(), 32u);
  auto del = srv->request("DELETE", "/api/tunnel/" + other->id, "", other->token);
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 200);
  auto gone = srv->request("GET", "/api/tunnel/" + other->id, "", other->token);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
  Bridge b(*srv, other->id, other->token);
  EXPECT_EQ(b.handshakeError, websocket::error::upgrade_declined);
  EXPECT_EQ(b.handshakeAnswer().result_int(), 404u);

  std::string log = srv->log();
  EXPECT_EQ(log.find(tun.token), std::string::npos);
  EXPECT_EQ(log.find(other->token), std::string::npos);
}

TEST_F(DevServerTest, ScriptedStatusesWithRetryAfter) {
  ASSERT_TRUE(srv->admin("/admin/faults/status", R"({"status":503,"count":2,"retry_after":"3"})"));
  for (int i = 0; i < 2; ++i) {
    auto a = srv->request("POST", "/api/tunnel", "{}");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 503);
    EXPECT_EQ(a->retryAfter, "3");
    EXPECT_FALSE(str(parseObject(a->body), "_tag").empty());
  }
  auto ok = srv->request("POST", "/api/tunnel", "{}");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 201) << ok->body;
  EXPECT_TRUE(ok->retryAfter.empty());
}

// ---- certificates ----

// A CSR made by the openssl tool; names are the subjectAltName DNS entries.
std::string makeCSR(const std::string& dir, const std::string& tag,
                    const std::vector<std::string>& names,
                    const std::string& keyArgs = "-newkey ec -pkeyopt ec_paramgen_curve:P-256") {
  std::string san;
  for (const auto& n : names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  std::string out = dir + "/" + tag + ".csr";
  std::string cmd = burrow::format(
      "openssl req -new %s -nodes -keyout %s/%s.key -subj /CN=%s -addext subjectAltName=%s -out %s "
      "2>/dev/null",
      keyArgs, dir, tag, names.empty() ? "x" : names[0], san, out);
  EXPECT_EQ(shell(cmd), 0) << cmd;
  return slurp(out);
}

std::string bindBody(const std::string& csr) { return json::serialize(json::object{{"csr", csr}}); }

TEST_F(DevServerTest, BoundCSRYieldsVerifiableCertificate) {
  const std::string h = tun.hostname;
  std::string csr = makeCSR(srv->dataDir(), "good", {h, "*." + h});
  auto a = srv->request("POST", "/api/tunnel/" + tun.id + "/certificate", bindBody(csr), tun.token);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->status, 200) << a->body;
  auto info = parseObject(a->body);
  auto state = info["state"].as_object();
  ASSERT_EQ(str(state, "type"), "ready") << a->body;
  EXPECT_EQ(str(state, "chain"), slurp(srv->caPath()));
  auto expiry = burrow::parseRFC3339(str(state, "expiry"));
  ASSERT_TRUE(expiry);
  auto days =
      std::chrono::duration_cast<std::chrono::hours>(*expiry - std::chrono::system_clock::now())
          .count() /
      24.0;
  EXPECT_NEAR(days, 90, 1);

  std::string leaf = tmpFile("leaf.pem");
  std::ofstream(leaf) << str(state, "certificate");
  EXPECT_EQ(shell(burrow::format("openssl verify -CAfile %s %s >/dev/null", srv->caPath(), leaf)),
            0);
  std::string sanOut = tmpFile("san.txt");
  ASSERT_EQ(
      shell(burrow::format("openssl x509 -in %s -noout -ext subjectAltName > %s", leaf, sanOut)),
      0);
  std::string sans = slurp(sanOut);
  EXPECT_NE(sans.find("DNS:" + h + ","), std::string::npos) << sans;
  EXPECT_NE(sans.find("DNS:*." + h), std::string::npos) << sans;
  EXPECT_EQ(shell(burrow::format(
                "openssl x509 -in %s -noout -checkhost web.%s | grep -q 'does match'", leaf, h)),
            0);

  auto got = srv->request("GET", "/api/tunnel/" + tun.id + "/certificate", "", tun.token);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, a->body);
  auto t = srv->request("GET", "/api/tunnel/" + tun.id, "", tun.token);
  ASSERT_TRUE(t);
  EXPECT_EQ(str(parseObject(t->body), "certificateID"), str(info, "id"));

  // A restart keeps the CA, the tunnel, its token and its certificate.
  std::string ca = slurp(srv->caPath());
  ASSERT_TRUE(srv->restart());
  EXPECT_EQ(slurp(srv->caPath()), ca);
  auto again = srv->request("GET", "/api/tunnel/" + tun.id + "/certificate", "", tun.token);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, a->body);
}

TEST_F(DevServerTest, CSRsThatDoNotFitFail) {
  const std::string h = tun.hostname;
  std::string tampered = makeCSR(srv->dataDir(), "tamper", {h, "*." + h});
  {
    // Flip one byte of the signature (the DER's last byte) and re-encode.
    std::string der = tmpFile("tamper.der");
    ASSERT_EQ(shell(burrow::format("openssl req -in %s/tamper.csr -outform DER -out %s",
                                   srv->dataDir(), der)),
              0);
    std::string bytes = slurp(der);
    bytes.back() ^= 0x01;
    std::ofstream(der, std::ios::binary) << bytes;
    ASSERT_EQ(shell(burrow::format("openssl req -inform DER -in %s -out %s/tamper2.csr 2>/dev/null",
                                   der, srv->dataDir())),
              0);
    tampered = slurp(srv->dataDir() + "/tamper2.csr");
  }
  struct Case {
    const char* name;
    std::string csr;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"hostname only", makeCSR(srv->dataDir(), "one", {h}), "want exactly"},
      {"an extra name", makeCSR(srv->dataDir(), "three", {h, "*." + h, "x.example"}),
       "want exactly"},
      {"another tunnel", makeCSR(srv->dataDir(), "other", {"zz." + h, "*.zz." + h}),
       "want exactly"},
      {"rsa key", makeCSR(srv->dataDir(), "rsa", {h, "*." + h}, "-newkey rsa:2048"),
       "not ECDSA P-256"},
      {"bad signature", tampered, "signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a =
        srv->request("POST", "/api/tunnel/" + tun.id + "/certificate", bindBody(c.csr), tun.token);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->status, 200) << a->body;
    auto state = parseObject(a->body)["state"].as_object();
    EXPECT_EQ(str(state, "type"), "failed");
    EXPECT_NE(str(state, "reason").find(c.reason), std::string::npos) << str(state, "reason");
    EXPECT_TRUE(str(state, "certificate").empty());
  }
}

TEST_F(DevServerTest, IssuanceFaults) {
  const std::string h = tun.hostname;
  const std::string path = "/api/tunnel/" + tun.id + "/certificate";
  std::string body = bindBody(makeCSR(srv->dataDir(), "good", {h, "*." + h}));
  auto stateOf = [&](const burrow::Result<burrow::testsupport::HTTPAnswer>& a) {
    EXPECT_TRUE(a);
    if (!a) return std::string();
    return str(parseObject(a->body)["state"].as_object(), "type");
  };

  ASSERT_TRUE(srv->admin("/admin/faults/certificate", R"({"issuing_polls":2})"));
  EXPECT_EQ(stateOf(srv->request("POST", path, body, tun.token)), "issuing");
  auto busy = srv->request("POST", path, body, tun.token);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 409);
  EXPECT_EQ(str(parseObject(busy->body), "_tag"), "Conflict");
  EXPECT_EQ(stateOf(srv->request("GET", path, "", tun.token)), "issuing");
  EXPECT_EQ(stateOf(srv->request("GET", path, "", tun.token)), "issuing");
  EXPECT_EQ(stateOf(srv->request("GET", path, "", tun.token)), "ready");

  ASSERT_TRUE(
      srv->admin("/admin/faults/certificate", R"({"issuing_polls":1,"fail_reason":"ca offline"})"));
  EXPECT_EQ(stateOf(srv->request("POST", path, body, tun.token)), "issuing");
  EXPECT_EQ(stateOf(srv->request("GET", path, "", tun.token)), "issuing");
  auto failed = srv->request("GET", path, "", tun.token);
  EXPECT_EQ(stateOf(failed), "failed");
  EXPECT_EQ(str(parseObject(failed->body)["state"].as_object(), "reason"), "ca offline");
  // The fault applied to one bind; the next is issued at once.
  EXPECT_EQ(stateOf(srv->request("POST", path, body, tun.token)), "ready");
}

// Whole Units from now until the state's "expiry"; nothing when it does not parse.
template <class Unit>
std::optional<long long> untilExpiry(const json::object& state) {
  auto expiry = burrow::parseRFC3339(str(state, "expiry"));
  if (!expiry) return std::nullopt;
  return std::chrono::duration_cast<Unit>(*expiry - std::chrono::system_clock::now()).count();
}

TEST_F(DevServerTest, RenewReissuesFromTheBoundCSR) {
  const std::string path = "/api/tunnel/" + tun.id + "/certificate";
  auto renewEarly = srv->request("POST", "/admin/tunnel/" + tun.id + "/renew", "{}");
  ASSERT_TRUE(renewEarly);
  EXPECT_EQ(renewEarly->status, 409);  // nothing bound yet
  std::string csr = makeCSR(srv->dataDir(), "good", {tun.hostname, "*." + tun.hostname});
  auto first = srv->request("POST", path, bindBody(csr), tun.token);
  ASSERT_TRUE(first);
  ASSERT_TRUE(srv->admin("/admin/tunnel/" + tun.id + "/renew", R"({"validity_seconds":3600})"));
  auto renewed = srv->request("GET", path, "", tun.token);
  ASSERT_TRUE(renewed);
  auto a = parseObject(first->body)["state"].as_object();
  auto b = parseObject(renewed->body)["state"].as_object();
  EXPECT_EQ(str(b, "type"), "ready");
  EXPECT_NE(str(b, "certificate"), str(a, "certificate"));
  auto minutes = untilExpiry<std::chrono::minutes>(b);
  ASSERT_TRUE(minutes);
  EXPECT_GE(*minutes, 58);
  EXPECT_LE(*minutes, 60);
}

TEST_F(DevServerTest, LeafValidityFlag) {
  start(withArgs({"--leaf-validity", "2d"}));
  std::string csr = makeCSR(srv->dataDir(), "good", {tun.hostname, "*." + tun.hostname});
  auto a = srv->request("POST", "/api/tunnel/" + tun.id + "/certificate", bindBody(csr), tun.token);
  ASSERT_TRUE(a);
  auto hours = untilExpiry<std::chrono::hours>(parseObject(a->body)["state"].as_object());
  ASSERT_TRUE(hours);
  EXPECT_GE(*hours, 47);
  EXPECT_LE(*hours, 48);
}

// ---- bridge ----

TEST_F(DevServerTest, AttachAnswersAttached) {
  Bridge b(*srv, tun.id, tun.token);
  ASSERT_FALSE(b.handshakeError) << b.handshakeError.message();
  EXPECT_EQ(b.handshakeAnswer()[http::field::sec_websocket_protocol], "portalwire");
  auto answer = b.attach(tun.token, {"@", "api", "web"});
  EXPECT_EQ(str(answer, "type"), "attached");
  EXPECT_FALSE(str(answer, "session").empty());
  EXPECT_EQ(num(answer, "heartbeat_ms"), 15000);
  EXPECT_EQ(num(answer, "idle_timeout_ms"), 45000);
  EXPECT_EQ(json::serialize(answer["routes"]), R"(["@","api","web"])");
  ASSERT_TRUE(srv->waitAttached(tun.id, 5s));

  // A second attach for the same tunnel takes over; the first is closed.
  auto second = attached();
  auto m = b.read();
  EXPECT_EQ(m.ec, websocket::error::closed);
  EXPECT_EQ(b.closeReason().code, 1001);
  EXPECT_EQ(b.closeReason().reason, "replaced by a new session");
  expectOnlyPong(*second, 7);
}

TEST_F(DevServerTest, AttachRefusals) {
  std::vector<std::string> many;
  for (int i = 0; i < 129; ++i) many.push_back(burrow::format("r%d", i));
  json::array manyJSON;
  for (auto& r : many) manyJSON.emplace_back(r);
  auto attachText = [&](const std::string& token, json::array routes = {}) {
    return json::serialize(json::object{{"type", "attach"},
                                        {"token", token},
                                        {"transport", "ws"},
                                        {"routes", std::move(routes)},
                                        {"client", {{"version", "t"}, {"max_conns", 256}}}});
  };
  struct Case {
    const char* name;
    std::string headerToken;
    std::string first;
    bool binary;
    const char* injected;  // attach_error code set through the admin endpoint
    const char* code;
  };
  const std::vector<Case> cases = {
      {"wrong header token", "nope", attachText(tun.token), false, nullptr, "bad_token"},
      {"wrong attach token", tun.token, attachText("nope"), false, nullptr, "bad_token"},
      {"no token at all", "", attachText(""), false, nullptr, "bad_token"},
      {"malformed json", tun.token, "{\"type\":\"attach\"", false, nullptr, "bad_attach"},
      {"binary first message", tun.token, "\x00\x00\x00\x01", true, nullptr, "bad_attach"},
      {"ping before attach", tun.token, R"({"type":"ping"})", false, nullptr, "bad_attach"},
      {"129 routes", tun.token, attachText(tun.token, manyJSON), false, nullptr, "too_many_routes"},
      {"injected code", tun.token, attachText(tun.token), false, "cert_not_ready",
       "cert_not_ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.injected) {
      ASSERT_TRUE(srv->admin("/admin/faults/attach",
                             burrow::format(R"({"code":"%s","count":1})", c.injected)));
    }
    Bridge b(*srv, tun.id, c.headerToken);
    ASSERT_FALSE(b.handshakeError) << b.handshakeError.message();
    b.send(c.first, c.binary);
    auto answer = b.control();
    EXPECT_EQ(str(answer, "type"), "attach_error");
    EXPECT_EQ(str(answer, "code"), c.code);
    auto end = b.read();
    EXPECT_EQ(end.ec, websocket::error::closed);
    EXPECT_EQ(b.closeReason().code, 1008);
    EXPECT_EQ(b.closeReason().reason, c.code);
  }
  // An attach message over 65536 bytes is refused by the read limit.
  {
    Bridge b(*srv, tun.id, tun.token);
    b.send(attachText(tun.token) + std::string(65536, ' '));
    auto end = b.read();
    EXPECT_EQ(end.ec, websocket::error::closed);
    EXPECT_EQ(b.closeReason().code, 1009);
  }
  // The server still attaches a good client afterwards.
  auto ok = attached();
  expectOnlyPong(*ok, 1);
}

TEST_F(DevServerTest, OpenCarriesNameProtocolsAndPeer) {
  auto b = attached();
  // A real visitor: openssl s_client with a name one label under the hostname.
  std::string name = "web." + tun.hostname;
  auto visitor = std::async(std::launch::async, [&] {
    return shell(burrow::format(
        "timeout 10 openssl s_client -connect 127.0.0.1:%d -servername %s -alpn h2,http/1.1 "
        "</dev/null >/dev/null 2>&1",
        srv->publicPort(), std::string("WEB.") + tun.hostname));
  });
  auto open = b->control();
  EXPECT_EQ(str(open, "type"), "open");
  EXPECT_EQ(str(open, "sni"), name);
  EXPECT_EQ(str(open, "alpn"), "h2,http/1.1");
  EXPECT_TRUE(str(open, "peer").starts_with("127.0.0.1:")) << str(open, "peer");
  b->sendControl({{"type", "reset"}, {"conn", num(open, "conn")}, {"code", "unknown_route"}});
  EXPECT_NE(visitor.get(), 0);  // the handshake never completed: the visitor was closed

  // A raw visitor for the bare hostname: exact peer, and its hello arrives as the first frames.
  Visitor v(srv->publicPort());
  std::string hello = test::buildClientHello(test::hello(tun.hostname, {"http/1.1"}));
  ASSERT_TRUE(v.sendAll(hello));
  auto open2 = b->controlAfterFrames();
  EXPECT_EQ(str(open2, "type"), "open");
  EXPECT_EQ(str(open2, "sni"), tun.hostname);
  EXPECT_EQ(str(open2, "alpn"), "http/1.1");
  EXPECT_EQ(str(open2, "peer"), v.localAddress());
  EXPECT_NE(num(open2, "conn"), num(open, "conn"));
  std::string got;
  while (got.size() < hello.size()) {
    auto m = b->read();
    ASSERT_FALSE(m.ec) << m.ec.message();
    ASSERT_TRUE(m.binary);
    ASSERT_GE(m.data.size(), 4u);
    EXPECT_EQ(std::uint32_t(static_cast<unsigned char>(m.data[3])),
              static_cast<std::uint32_t>(num(open2, "conn")) & 0xFF);
    got += m.data.substr(4);
  }
  EXPECT_EQ(got, hello);
}

TEST_F(DevServerTest, NamesUnderNoTunnelAreRefused) {
  auto b = attached();
  auto other = srv->createTunnel();  // exists but has no bridge
  ASSERT_TRUE(other);
  const std::vector<std::string> names = {"web.nosuch.localhost", "a.web." + tun.hostname,
                                          other->hostname, "x" + tun.hostname};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    Visitor v(srv->publicPort());
    ASSERT_TRUE(v.sendAll(test::buildClientHello(test::hello(name))));
    auto d = v.readToEnd();
    EXPECT_TRUE(d.ended);
    EXPECT_EQ(d.data, std::string("\x15\x03\x01\x00\x02\x02\x70", 7));  // unrecognized_name alert
  }
  // curl sees a failed handshake too.
  EXPECT_NE(shell(burrow::format("curl -sS -k --max-time 10 --connect-to ::127.0.0.1:%d "
                                 "https://web.nosuch.localhost/ >/dev/null 2>&1",
                                 srv->publicPort())),
            0);
  expectOnlyPong(*b, 2);  // no open was sent for any of them
}

TEST_F(DevServerTest, RelaysFiftyMegabytesEachWayWithHalfClose) {
  auto b = attached();
  constexpr std::size_t size = 50u << 20;
  const std::string up = randomBytes(size, 1);
  const std::string down = randomBytes(size, 2);
  Visitor v(srv->publicPort());
  std::string hello = test::buildClientHello(test::hello("web." + tun.hostname));
  auto writer = std::async(std::launch::async, [&] {
    bool ok = v.sendAll(hello) && v.sendAll(up);
    v.shutdownWrite();
    return ok;
  });
  auto open = b->control();
  ASSERT_EQ(str(open, "type"), "open");
  const auto conn = static_cast<std::uint32_t>(num(open, "conn"));
  std::string received;
  received.reserve(size + hello.size());
  std::size_t largest = 0;
  bool ended = false;
  while (!ended) {
    auto m = b->read();
    ASSERT_FALSE(m.ec) << m.ec.message();
    if (!m.binary) {
      auto c = parseObject(m.data);
      ASSERT_EQ(str(c, "type"), "end") << m.data;
      EXPECT_EQ(num(c, "conn"), conn);
      ended = true;
      continue;
    }
    ASSERT_GE(m.data.size(), 4u);
    largest = std::max(largest, m.data.size() - 4);
    received.append(m.data, 4);
  }
  ASSERT_TRUE(writer.get());
  EXPECT_LE(largest, 32768u);
  ASSERT_EQ(received.size(), hello.size() + size);
  EXPECT_EQ(received.substr(0, hello.size()), hello);
  EXPECT_EQ(sha256(std::string_view(received).substr(hello.size())), sha256(up));

  // The visitor has half-closed; the other direction still flows, then "end" closes it.
  auto reader = std::async(std::launch::async, [&] { return v.readToEnd(); });
  std::string frame(4 + 32768, '\0');
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((conn >> (24 - 8 * i)) & 0xFF);
  for (std::size_t off = 0; off < size; off += 32768) {
    std::size_t n = std::min<std::size_t>(32768, size - off);
    frame.resize(4 + n);
    std::memcpy(frame.data() + 4, down.data() + off, n);
    b->send(frame, true);
  }
  b->sendControl({{"type", "end"}, {"conn", conn}});
  auto d = reader.get();
  EXPECT_TRUE(d.ended);
  EXPECT_FALSE(d.reset);
  ASSERT_EQ(d.data.size(), size);
  EXPECT_EQ(sha256(d.data), sha256(down));
  expectOnlyPong(*b, 3);
}

TEST_F(DevServerTest, ResetsBothWays) {
  auto b = attached();
  // Client reset: a real visitor (curl) is closed at once.
  auto curl = std::async(std::launch::async, [&] {
    auto t0 = std::chrono::steady_clock::now();
    int rc = shell(burrow::format(
        "curl -sS -k --max-time 10 --connect-to ::127.0.0.1:%d https://web.%s/ >/dev/null 2>&1",
        srv->publicPort(), tun.hostname));
    return std::pair{rc, std::chrono::steady_clock::now() - t0};
  });
  auto open = b->control();
  ASSERT_EQ(str(open, "type"), "open");
  b->sendControl(
      {{"type", "reset"}, {"conn", num(open, "conn")}, {"code", "upstream_connect_failed"}});
  auto [rc, took] = curl.get();
  EXPECT_NE(rc, 0);
  EXPECT_LT(took, 8s);

  // A raw visitor sees the reset as the end of its stream.
  Visitor v(srv->publicPort());
  ASSERT_TRUE(v.sendAll(test::buildClientHello(test::hello(tun.hostname))));
  auto open2 = b->controlAfterFrames();
  ASSERT_EQ(str(open2, "type"), "open");
  auto hello = b->read();
  ASSERT_TRUE(hello.binary);
  b->sendControl({{"type", "reset"}, {"conn", num(open2, "conn")}});
  EXPECT_TRUE(v.readToEnd().ended);

  // Visitor reset: the client hears "reset" for that conn.
  Visitor gone(srv->publicPort());
  ASSERT_TRUE(gone.sendAll(test::buildClientHello(test::hello(tun.hostname))));
  auto open3 = b->control();
  ASSERT_EQ(str(open3, "type"), "open");
  ASSERT_TRUE(b->read().binary);
  gone.abort();
  auto reset = b->control();
  EXPECT_EQ(str(reset, "type"), "reset");
  EXPECT_EQ(num(reset, "conn"), num(open3, "conn"));
  EXPECT_FALSE(str(reset, "code").empty());
}

TEST_F(DevServerTest, PingPongBothWays) {
  auto b = attached();
  expectOnlyPong(*b, 1234);
  b->sendControl({{"type", "ping"}});
  auto bare = b->control();
  EXPECT_EQ(str(bare, "type"), "pong");
  EXPECT_EQ(bare.find("time_sent"), bare.end());

  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  ASSERT_TRUE(srv->admin("/admin/tunnel/" + tun.id + "/ping"));
  auto ping = b->control();
  EXPECT_EQ(str(ping, "type"), "ping");
  EXPECT_GE(num(ping, "time_sent"), before - 1000);
  EXPECT_LE(num(ping, "time_sent"), before + 5000);
}

TEST_F(DevServerTest, BadInputIsIgnoredAndOthersKeepBeingServed) {
  auto b = attached();
  auto other = srv->createTunnel();
  ASSERT_TRUE(other);
  Bridge b2(*srv, other->id, other->token);
  ASSERT_EQ(str(b2.attach(other->token), "type"), "attached");

  // Frames, ends and resets for unknown connections, undecodable and short messages: no answer.
  b->send(std::string("\x00\x00\x30\x39payload", 11), true);
  b->send(std::string("\x00\x01", 2), true);
  b->sendControl({{"type", "end"}, {"conn", 999}});
  b->sendControl({{"type", "reset"}, {"conn", 998}, {"code", "io_error"}});
  b->send("{not json");
  b->send(R"({"type":"end","conn":-4})");
  b->send(R"({"type":"whatever"})");
  expectOnlyPong(*b, 11);

  // Visitors that send no TLS, or stop inside the hello, are closed without an open.
  {
    Visitor http1(srv->publicPort());
    ASSERT_TRUE(http1.sendAll("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto d = http1.readToEnd();
    EXPECT_TRUE(d.ended);
    EXPECT_TRUE(d.data.empty());
    Visitor half(srv->publicPort());
    std::string hello = test::buildClientHello(test::hello(tun.hostname));
    ASSERT_TRUE(half.sendAll(hello.substr(0, hello.size() / 2)));
    half.shutdownWrite();
    EXPECT_TRUE(half.readToEnd().ended);
  }
  expectOnlyPong(*b, 12);

  // A message over the read limit ends that bridge with 1009; the other bridge is unaffected.
  b->send(std::string(4 + 262144 + 1, 'x'), true);
  auto m = b->read();
  EXPECT_EQ(m.ec, websocket::error::closed);
  EXPECT_EQ(b->closeReason().code, 1009);
  expectOnlyPong(b2, 13);
}

TEST_F(DevServerTest, RespectsMaxConns) {
  auto b = attached(1);
  Visitor first(srv->publicPort());
  ASSERT_TRUE(first.sendAll(test::buildClientHello(test::hello(tun.hostname))));
  auto open = b->control();
  ASSERT_EQ(str(open, "type"), "open");
  ASSERT_TRUE(b->read().binary);
  Visitor second(srv->publicPort());
  ASSERT_TRUE(second.sendAll(test::buildClientHello(test::hello(tun.hostname))));
  EXPECT_TRUE(second.readToEnd().ended);
  expectOnlyPong(*b, 21);
  // Once the first is gone, a new visitor is accepted again.
  b->sendControl({{"type", "reset"}, {"conn", num(open, "conn")}});
  EXPECT_TRUE(first.readToEnd().ended);
  Visitor third(srv->publicPort());
  ASSERT_TRUE(third.sendAll(test::buildClientHello(test::hello(tun.hostname))));
  EXPECT_EQ(str(b->control(), "type"), "open");
}

// With the client's announced limit ignored, visitors beyond it reach the client, whose resets
// are counted by code; the server's own cap still holds.
TEST_F(DevServerTest, IgnoreClientMaxConnsForwardsBeyondTheAnnouncedLimit) {
  start(withArgs({"--ignore-client-max-conns", "--max-conns", "2"}));
  auto b = attached(1);
  Visitor first(srv->publicPort());
  ASSERT_TRUE(first.sendAll(test::buildClientHello(test::hello(tun.hostname))));
  auto open = b->control();
  ASSERT_EQ(str(open, "type"), "open");
  ASSERT_TRUE(b->read().binary);
  Visitor second(srv->publicPort());
  ASSERT_TRUE(second.sendAll(test::buildClientHello(test::hello(tun.hostname))));
  auto open2 = b->control();
  ASSERT_EQ(str(open2, "type"), "open");
  ASSERT_TRUE(b->read().binary);
  b->sendControl(
      {{"type", "reset"}, {"conn", num(open2, "conn")}, {"code", "too_many_connections"}});
  EXPECT_TRUE(second.readToEnd().ended);
  EXPECT_TRUE(srv->waitForLog(
      burrow::format("client reset conn %d: \"too_many_connections\"", num(open2, "conn")), 5s))
      << srv->log();
  auto info = srv->request("GET", "/admin/tunnel/" + tun.id);
  ASSERT_TRUE(info);
  auto v = json::parse(info->body);
  EXPECT_EQ(json::serialize(v.at("client_resets")), R"({"too_many_connections":1})");
  EXPECT_EQ(v.at("conns").as_int64(), 1);

  // Two live again, then the server's cap refuses the next one.
  Visitor third(srv->publicPort());
  ASSERT_TRUE(third.sendAll(test::buildClientHello(test::hello(tun.hostname))));
  EXPECT_EQ(str(b->control(), "type"), "open");
  ASSERT_TRUE(b->read().binary);
  Visitor fourth(srv->publicPort());
  ASSERT_TRUE(fourth.sendAll(test::buildClientHello(test::hello(tun.hostname))));
  EXPECT_TRUE(fourth.readToEnd().ended);
  expectOnlyPong(*b, 22);
}

TEST_F(DevServerTest, BridgeFaults) {
  const std::string base = "/admin/tunnel/" + tun.id;
  {
    auto b = attached();
    ASSERT_TRUE(srv->admin(base + "/drain", R"({"reason":"maintenance"})"));
    auto d = b->control();
    EXPECT_EQ(str(d, "type"), "drain");
    EXPECT_EQ(str(d, "reason"), "maintenance");

    ASSERT_TRUE(srv->admin(base + "/silence", R"({"enabled":true})"));
    b->sendControl({{"type", "ping"}, {"time_sent", 1}});
    ASSERT_TRUE(srv->admin(base + "/ping"));  // held back while silent
    auto quiet = b->read(300ms);
    EXPECT_TRUE(quiet.ec) << "got " << quiet.data;
  }
  {
    auto b = attached();
    ASSERT_TRUE(srv->admin(base + "/slow-reader", R"({"delay_ms":300})"));
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 5; i <= 7; ++i) b->sendControl({{"type", "ping"}, {"time_sent", i}});
    for (int i = 5; i <= 7; ++i) EXPECT_EQ(num(b->control(), "time_sent"), i);
    // The reader waits before each read after the first.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 550ms);
    ASSERT_TRUE(srv->admin(base + "/slow-reader", R"({"delay_ms":0})"));

    ASSERT_TRUE(srv->admin(base + "/drop"));
    auto m = b->read();
    EXPECT_TRUE(m.ec);
    EXPECT_NE(m.ec, websocket::error::closed);  // no close frame: the connection just ends
  }
}

TEST_F(DevServerTest, HeartbeatAndIdleLimit) {
  start(withArgs({"--heartbeat", "100ms", "--idle-timeout", "300ms"}));
  Bridge b(*srv, tun.id, tun.token);
  auto answer = b.attach(tun.token);
  EXPECT_EQ(num(answer, "heartbeat_ms"), 100);
  EXPECT_EQ(num(answer, "idle_timeout_ms"), 300);
  auto ping = b.control(30s);
  EXPECT_EQ(str(ping, "type"), "ping");
  // Say nothing: the server closes the bridge once the idle limit has passed (the bound is only
  // there to end a failing test; a loaded machine may take long to run the server).
  auto t0 = std::chrono::steady_clock::now();
  Message m;
  do {
    m = b.read(30s);
  } while (!m.ec);
  EXPECT_EQ(m.ec, websocket::error::closed);
  EXPECT_EQ(b.closeReason().code, 1001);
  EXPECT_EQ(b.closeReason().reason, "idle timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
}

TEST_F(DevServerTest, APIUnderAPathPrefix) {
  DevServerOptions o;
  o.apiPrefix = "/base/v1";
  start(o);  // creates tun through the prefix
  EXPECT_TRUE(srv->apiURL().ends_with("/base/v1")) << srv->apiURL();
  auto prefixed = srv->request("GET", "/base/v1/api/tunnel/" + tun.id, "", tun.token);
  ASSERT_TRUE(prefixed);
  EXPECT_EQ(prefixed->status, 200) << prefixed->body;
  auto bare = srv->request("GET", "/api/tunnel/" + tun.id, "", tun.token);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 404);
  // The bridge stays at the root, as clients derive it.
  auto b = attached();
  expectOnlyPong(*b, 31);
}

TEST_F(DevServerTest, APIAndBridgeOverTLS) {
  DevServerOptions o;
  o.apiTLS = true;
  start(o);
  EXPECT_TRUE(srv->apiURL().starts_with("https://127.0.0.1:")) << srv->apiURL();
  EXPECT_EQ(
      shell(burrow::format("curl -sS --fail --cacert %s -X POST -d '{}' %s/api/tunnel >/dev/null",
                           srv->caPath(), srv->apiURL())),
      0);

  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.load_verify_file(srv->caPath());
  ctx.set_verify_mode(asio::ssl::verify_peer);
  BasicBridge<burrow::TlsStream> b(ctx);
  auto& tls = b.ws().next_layer();
  beast::get_lowest_layer(tls).socket().connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv->apiPort()));
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls.native_handle()), "127.0.0.1");
  auto hec = runStep(b.ioc(), [&]() -> asio::awaitable<beast::error_code> {
    auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, nothrow);
    co_return ec;
  }());
  ASSERT_FALSE(hec) << hec.message();
  ASSERT_FALSE(b.handshake("127.0.0.1", "/api/tunnel/" + tun.id + "/connect", tun.token, true));
  EXPECT_EQ(str(b.attach(tun.token), "type"), "attached");
}

TEST(DevServerProcessTest, ServerEndsWithItsParent) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A test process that dies without cleaning up.
    auto srv = DevServerProcess::Start();
    int pid = srv ? (*srv)->pid() : -1;
    (void)!::write(fds[1], &pid, sizeof pid);
    _exit(0);
  }
  ::close(fds[1]);
  int serverPid = -1;
  ASSERT_EQ(::read(fds[0], &serverPid, sizeof serverPid), static_cast<ssize_t>(sizeof serverPid));
  ::close(fds[0]);
  waitpid(child, nullptr, 0);
  ASSERT_GT(serverPid, 0);
  // The server outlives its parent only as a zombie (until init reaps it); poll until it ends.
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    std::string stat = slurp(burrow::format("/proc/%d/stat", serverPid));
    auto close = stat.rfind(") ");
    gone = ::kill(serverPid, 0) != 0 || (close != std::string::npos && stat[close + 2] == 'Z');
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
  if (!gone) ::kill(serverPid, SIGKILL);
}

}  // namespace
}  // namespace devserver
