/*
 * Exercises the dev server's tunnel API, its certificate issuance and its end, with real HTTP
 * requests and the openssl command line. Tests on the fixture work with a server in srv and a
 * tunnel in tun, whose token authorizes requests about that tunnel. The certificate tests share
 * one path: makeCSR has openssl write a key and a CSR into the data directory, bindBody wraps the
 * CSR in JSON, a POST binds it, and the "state" object of the answer tells the outcome. Faults are
 * set by an admin request ahead of the requests they are to affect. The last test does without the
 * fixture, because it needs a parent process for the server that it can let die.
 */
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
  // The two GET rows on /certificate differ in the token alone: 404 with the right one, 401 with a
  // wrong one, so a caller without the token can't learn whether a certificate exists. The "[1,2]"
  // row is valid JSON that is not an object and must fare like text that does not parse.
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
    // The wrong token is the right one plus an "x", so a comparison that stopped at the end of the
    // real token would accept it and fail the row.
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
    // The first dot must be the one that begins ".localhost", so the tunnel has a single label.
    // For "abc.localhost" both sides are 3; for "a.b.localhost" they would be 1 and 3.
    EXPECT_EQ(h->find('.'), h->size() - std::string(".localhost").size()) << *h;
  }
  EXPECT_GE(tun.token.size(), 32u);
  auto del = srv->request("DELETE", "/api/tunnel/" + other->id, "", other->token);
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 200);
  auto gone = srv->request("GET", "/api/tunnel/" + other->id, "", other->token);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
  // The deletion must hold for the bridge too: the token that was good a moment ago gets an HTTP
  // 404 in place of the websocket upgrade.
  Bridge b(*srv, other->id, other->token);
  EXPECT_EQ(b.handshakeError, websocket::error::upgrade_declined);
  EXPECT_EQ(b.handshakeAnswer().result_int(), 404u);

  // Read last, once both tokens have been through requests. The wrong token of the table contains
  // the real one, so logging a rejected token would be caught as well.
  std::string log = srv->log();
  EXPECT_EQ(log.find(tun.token), std::string::npos);
  EXPECT_EQ(log.find(other->token), std::string::npos);
}

TEST_F(DevServerTest, ScriptedStatusesWithRetryAfter) {
  // The count is used up by the two requests of the loop, so the third one must create a tunnel as
  // usual.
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
  // Two names h and *.h give "DNS:h,DNS:*.h".
  std::string san;
  for (const auto& n : names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  std::string out = dir + "/" + tag + ".csr";
  // The arguments go into the shell line unquoted, so they must hold no blanks or quotes, except
  // keyArgs, which is meant to split into several options. Without -nodes openssl would ask for a
  // passphrase for the key.
  std::string cmd = burrow::format(
      "openssl req -new %s -nodes -keyout %s/%s.key -subj /CN=%s -addext subjectAltName=%s -out %s "
      "2>/dev/null",
      keyArgs, dir, tag, names.empty() ? "x" : names[0], san, out);
  // Not an ASSERT, which can't be used in a function that returns a value: a failure is recorded
  // and the caller goes on with whatever the file holds.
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
  // The cast drops the part of an hour: 90 days less a few seconds are 2159 hours, or 89.96 days,
  // which the tolerance of one day accepts.
  auto days =
      std::chrono::duration_cast<std::chrono::hours>(*expiry - std::chrono::system_clock::now())
          .count() /
      24.0;
  EXPECT_NEAR(days, 90, 1);

  std::string leaf = tmpFile("leaf.pem");
  // The unnamed stream is destroyed at the end of the statement, which writes the file out before
  // openssl reads it.
  std::ofstream(leaf) << str(state, "certificate");
  EXPECT_EQ(shell(burrow::format("openssl verify -CAfile %s %s >/dev/null", srv->caPath(), leaf)),
            0);
  std::string sanOut = tmpFile("san.txt");
  ASSERT_EQ(
      shell(burrow::format("openssl x509 -in %s -noout -ext subjectAltName > %s", leaf, sanOut)),
      0);
  std::string sans = slurp(sanOut);
  // The comma shows that the bare hostname is a whole entry with another one after it, not just
  // the start of a longer name.
  EXPECT_NE(sans.find("DNS:" + h + ","), std::string::npos) << sans;
  EXPECT_NE(sans.find("DNS:*." + h), std::string::npos) << sans;
  // The verdict is taken from the printed text; a mismatch reads "does NOT match", which the
  // pattern does not hit. The name web.h is in no CSR, so the wildcard entry has to cover it.
  EXPECT_EQ(shell(burrow::format(
                "openssl x509 -in %s -noout -checkhost web.%s | grep -q 'does match'", leaf, h)),
            0);

  auto got = srv->request("GET", "/api/tunnel/" + tun.id + "/certificate", "", tun.token);
  ASSERT_TRUE(got);
  // Equal bodies show that a GET hands out the certificate already issued and does not make a new
  // one.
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
    // The XOR is sure to change the byte, for example 0x4A to 0x4B, and leaves every length in the
    // DER as it was, so the request still parses and only its signature is wrong.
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
  // Each CSR has its own tag, since the tag names the key and CSR files and a repeated one would
  // overwrite them.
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
    // A CSR that parses but does not fit is a 200 with a failed state, unlike the 400 for junk.
    // The cases bind to the same tunnel in turn, so a failed state must not block the next bind.
    ASSERT_EQ(a->status, 200) << a->body;
    // auto makes a copy here; a reference would dangle once the temporary from parseObject is
    // gone.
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
  // Gives an empty string when the request itself failed, so that the comparison fails without
  // touching a missing answer. It is for bodies with a "state" object, which is why the 409 below
  // is read apart.
  auto stateOf = [&](const burrow::Result<burrow::testsupport::HTTPAnswer>& a) {
    EXPECT_TRUE(a);
    if (!a) return std::string();
    return str(parseObject(a->body)["state"].as_object(), "type");
  };

  // The number counts the GETs that still see "issuing": the bind and two GETs say so, the third
  // GET says "ready". The refused second POST in between uses up none of them.
  ASSERT_TRUE(srv->admin("/admin/faults/certificate", R"({"issuing_polls":2})"));
  EXPECT_EQ(stateOf(srv->request("POST", path, body, tun.token)), "issuing");
  auto busy = srv->request("POST", path, body, tun.token);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 409);
  EXPECT_EQ(str(parseObject(busy->body), "_tag"), "Conflict");
  EXPECT_EQ(stateOf(srv->request("GET", path, "", tun.token)), "issuing");
  EXPECT_EQ(stateOf(srv->request("GET", path, "", tun.token)), "issuing");
  EXPECT_EQ(stateOf(srv->request("GET", path, "", tun.token)), "ready");

  // The reason shows only when the polls are spent: the bind and one GET say "issuing", the second
  // GET "failed".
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
  // Rounds toward zero, so 3590 seconds left are 59 minutes; an expiry in the past gives zero or a
  // negative number.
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
  // No CSR is sent along: the server has to use the one bound above.
  ASSERT_TRUE(srv->admin("/admin/tunnel/" + tun.id + "/renew", R"({"validity_seconds":3600})"));
  auto renewed = srv->request("GET", path, "", tun.token);
  ASSERT_TRUE(renewed);
  auto a = parseObject(first->body)["state"].as_object();
  auto b = parseObject(renewed->body)["state"].as_object();
  EXPECT_EQ(str(b, "type"), "ready");
  EXPECT_NE(str(b, "certificate"), str(a, "certificate"));
  auto minutes = untilExpiry<std::chrono::minutes>(b);
  ASSERT_TRUE(minutes);
  // Read moments after the renewal, an hour truncates to 59 minutes; the lower bound leaves room
  // for a slow run.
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
  // Two days are 48 hours, and 47 as soon as a moment has passed.
  EXPECT_GE(*hours, 47);
  EXPECT_LE(*hours, 48);
}

TEST(DevServerProcessTest, ServerEndsWithItsParent) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The forked child becomes the server's parent, so that it can die while the test lives on to
  // watch. The pipe carries the server's pid back.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A test process that dies without cleaning up.
    auto srv = DevServerProcess::Start();
    // A failed start is sent as -1, so the test does not wait for a pid in vain and fails at the
    // check for a positive one.
    int pid = srv ? (*srv)->pid() : -1;
    (void)!::write(fds[1], &pid, sizeof pid);
    // Skips destructors and exit handlers: srv gets no chance to stop the server, and the child
    // does not run on into the test framework.
    _exit(0);
  }
  ::close(fds[1]);
  int serverPid = -1;
  // The write end was closed above, because while this process held it the read could not see end
  // of file if the child died before writing.
  ASSERT_EQ(::read(fds[0], &serverPid, sizeof serverPid), static_cast<ssize_t>(sizeof serverPid));
  ::close(fds[0]);
  // Once this returns the child is dead and reaped, so the polling below starts after the server
  // has lost its parent.
  waitpid(child, nullptr, 0);
  ASSERT_GT(serverPid, 0);
  // The server outlives its parent only as a zombie (until init reaps it); poll until it ends.
  bool gone = false;
  // At most 300 rounds of 10 ms, about 3 seconds.
  for (int i = 0; i < 300 && !gone; ++i) {
    std::string stat = slurp(burrow::format("/proc/%d/stat", serverPid));
    auto close = stat.rfind(") ");
    // Signal 0 only tests whether the process exists. In "1234 (name) Z 1" the state letter stands
    // two past the last ")", searched from the end because the name may contain brackets and
    // blanks itself.
    gone = ::kill(serverPid, 0) != 0 || (close != std::string::npos && stat[close + 2] == 'Z');
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
  // Keeps a failed test from leaving a server running.
  if (!gone) ::kill(serverPid, SIGKILL);
}

}  // namespace
}  // namespace devserver
