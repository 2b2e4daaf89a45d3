// Provisioning and the certificate lifecycle against the local tunnel server; the refresh
// interval and expiry comparison as tables.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <fstream>
#include <sstream>

#include "internal/client/service/core.h"
#include "internal/client/service/service_test_util.h"
#include "tests/support/devserver_process.h"

namespace burrow::service {
namespace {

using namespace testing;
using burrow::testsupport::DevServerProcess;
using std::chrono::nanoseconds;

// A file that cannot be opened gives an empty string, not an error, because its buffer supplies no
// characters.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Each test gets its own server, directory, log and clock. Cores made within one test share them,
// so a second makeCore acts like a restart of the service on the files the first one left, and log
// counts add up over both.
class ProvisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT here leaves srv_ null, and gtest then skips the test body, so the tests can
    // use srv_ without a check.
    auto srv = DevServerProcess::Start();
    ASSERT_TRUE(srv) << srv.error().message();
    srv_ = std::move(*srv);
  }

  std::string path() const { return dir_.file("config.json"); }

  // A configuration for the server, optionally with a tunnel made out of band.
  config::Config baseConfig(bool withTunnel) {
    // Without a tunnel the identity fields stay empty, which makes Ensure create one; with a
    // tunnel it has to look up the saved one. CertificateExpiry is empty either way.
    config::Config cfg;
    cfg.API = srv_->apiURL();
    if (withTunnel) {
      auto t = srv_->createTunnel();
      EXPECT_TRUE(t) << t.error().message();
      cfg.TunnelID = t->id;
      cfg.Hostname = t->hostname;
      cfg.Token = t->token;
    }
    return cfg;
  }

  // Writes cfg to the config file but does not hand it to the core. Tests that go through Ensure
  // need no more; those that call a later step directly must call SetConfig first. The clock is
  // passed as a pointer, so one supplied by a test has to be declared before the core.
  std::unique_ptr<Core> makeCore(const config::Config& cfg, const Clock* clock = nullptr) {
    writeConfig(path(), cfg);
    Options opts;
    opts.clock = clock ? clock : &clock_;
    return std::make_unique<Core>(path(), "test", log_.logger(), nullptr, opts);
  }

  // The default context is a temporary, but it lives to the end of the caller's full expression,
  // and runTask returns only with the coroutine's result, so the reference stays valid throughout.
  Result<void> ensure(Core& core, const Context& ctx = Context()) {
    return runTask<Result<void>>([&] { return core.Ensure(ctx); });
  }

  // Reads the file, not the core's copy, so checks on it show what was persisted. A failed load is
  // recorded and yields a default config, so callers can still dereference the result.
  std::shared_ptr<config::Config> saved() {
    auto cfg = config::Load(path());
    EXPECT_TRUE(cfg);
    return cfg ? *cfg : std::make_shared<config::Config>();
  }

  const Context bg_;  // outlives every coroutine that takes it by reference
  TempDir dir_;
  LogCapture log_;
  ScaledClock clock_{100};  // 2 s polls take 20 ms, the 600 s issuance wait 6 s
  std::unique_ptr<DevServerProcess> srv_;
};

TEST_F(ProvisionTest, CreatesTunnelStoresCertificateThenReusesIt) {
  auto core = makeCore(baseConfig(false));
  auto r = ensure(*core);
  ASSERT_TRUE(r) << r.error().message() << "\n" << log_.all();

  auto cfg = saved();
  EXPECT_FALSE(cfg->TunnelID.empty());
  EXPECT_FALSE(cfg->Token.empty());
  EXPECT_TRUE(cfg->Hostname.ends_with(".localhost")) << cfg->Hostname;
  EXPECT_EQ(*core->Config(), *cfg);
  EXPECT_EQ(log_.count(format("created tunnel %s (%s)", cfg->TunnelID, cfg->Hostname)), 1);
  EXPECT_EQ(log_.count("requesting certificate for " + cfg->Hostname), 1);

  auto cert = core->certificate();
  ASSERT_TRUE(cert);
  EXPECT_EQ(cfg->CertificateExpiry, formatRFC3339(cert->Expiry));
  EXPECT_EQ(log_.count("certificate ready (expires " + cfg->CertificateExpiry + ")"), 1);
  auto paths = config::ConfigPaths(path());
  auto stored = identity::LoadCertificate(paths, cfg->Hostname);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->Expiry, cert->Expiry);

  // A second provisioning finds the same ready certificate: nothing is written or requested.
  auto certTime = std::filesystem::last_write_time(paths.Cert);
  auto again = makeCore(*cfg);
  // Sampled after makeCore, which rewrites the config file itself; an earlier sample would differ
  // even if Ensure wrote nothing.
  auto configTime = std::filesystem::last_write_time(path());
  ASSERT_TRUE(ensure(*again));
  EXPECT_EQ(std::filesystem::last_write_time(paths.Cert), certTime);
  EXPECT_EQ(std::filesystem::last_write_time(path()), configTime);
  // Both cores write to the same log, so counts still at 1 mean that the second run added nothing.
  EXPECT_EQ(log_.countPrefix("created tunnel"), 1);
  EXPECT_EQ(log_.countPrefix("requesting certificate"), 1);
  EXPECT_EQ(log_.countPrefix("certificate ready"), 1);
  ASSERT_TRUE(again->certificate());
  // The second core holds its own X509 object, so contents are compared, not pointers; X509_cmp
  // gives 0 for equal certificates.
  EXPECT_EQ(X509_cmp(again->certificate()->Leaf.get(), cert->Leaf.get()), 0);
}

TEST_F(ProvisionTest, SavedTunnelRefusedByTheServer) {
  auto good = baseConfig(true);
  struct Case {
    const char* name;
    std::function<void(config::Config&)> change;
    std::string fault;  // injected status, or none
    std::string message;
    int apiStatus;  // the APIError still in the chain, 0 for none
  };
  // The first two refusals get a message of their own and leave no APIError in the chain, hence
  // status 0. The 403 is passed on behind the prefix of the failed step, and its APIError can
  // still be found.
  const std::vector<Case> cases = {
      {"unknown tunnel", [](config::Config& c) { c.TunnelID = "tun-gone"; }, "",
       "tunnel tun-gone no longer exists on the server", 0},
      {"wrong token", [](config::Config& c) { c.Token = "wrong"; }, "",
       "the server rejected the saved token for tunnel " + good.TunnelID, 0},
      {"forbidden", [](config::Config&) {}, R"({"status":403,"count":1,"message":"go away"})",
       "get tunnel: Injected: go away", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes a copy, so a wrong ID or token does not carry over to the next; the tunnel
    // itself is made once.
    auto cfg = good;
    c.change(cfg);
    auto core = makeCore(cfg);
    if (!c.fault.empty()) {
      ASSERT_TRUE(srv_->admin("/admin/faults/status", c.fault));
    }
    auto r = ensure(*core);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    const auto* apiErr = r.error().find<api::APIError>();
    EXPECT_EQ(apiErr ? apiErr->Status : 0, c.apiStatus);
    EXPECT_EQ(*saved(), cfg);  // the saved identity is left as it was
    EXPECT_FALSE(core->certificate());
  }
}

TEST_F(ProvisionTest, IssuanceOutcomes) {
  struct Case {
    const char* name;
    std::string fault;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"issuing, then ready", R"({"issuing_polls":3})", ""},
      {"failed at once", R"({"fail_reason":"ca offline"})",
       "certificate issuance failed: ca offline"},
      {"issuing, then failed", R"({"issuing_polls":2,"fail_reason":"rate limited"})",
       "certificate issuance failed: rate limited"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tunnel for each case, so a certificate issued in an earlier one cannot satisfy this
    // one, and CertificateExpiry starts empty for the check in the failing branch.
    auto cfg = baseConfig(true);
    auto core = makeCore(cfg);
    ASSERT_TRUE(srv_->admin("/admin/faults/certificate", c.fault));
    auto r = ensure(*core);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_TRUE(core->certificate());
      auto expiry = formatRFC3339(core->certificate()->Expiry);
      EXPECT_EQ(saved()->CertificateExpiry, expiry);
      // A zero wait looks only at what is already logged: the line must be there by the time
      // Ensure returns.
      EXPECT_TRUE(log_.waitForPrefix("certificate ready (expires " + expiry + ")", 0ms));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_FALSE(core->certificate());
      EXPECT_EQ(saved()->CertificateExpiry, "");
    }
  }
}

TEST_F(ProvisionTest, IssuanceThatNeverEndsHitsTheDeadline) {
  ScaledClock fast(2000);  // the 600 s wait takes 0.3 s
  auto cfg = baseConfig(true);
  auto core = makeCore(cfg, &fast);
  // A million polls at 2 s each would take 2,000,000 s, far past the 600 s limit, so the deadline
  // has to end the wait.
  ASSERT_TRUE(srv_->admin("/admin/faults/certificate", R"({"issuing_polls":1000000})"));
  auto start = std::chrono::steady_clock::now();
  auto r = ensure(*core);
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(r.error().is(Context::deadlineExceeded())) << r.error().message();
  const auto& msg = r.error().message();
  // The deadline can pass between two polls or during a poll request, and the message differs
  // accordingly; the chain holds deadlineExceeded either way.
  EXPECT_TRUE(msg == "certificate not ready: context deadline exceeded" ||
              msg.starts_with("poll certificate: "))
      << msg;
}

TEST_F(ProvisionTest, BindingWhileIssuingPolls) {
  auto cfg = baseConfig(true);
  auto core = makeCore(cfg);
  // bindAndWait is called without Ensure, so the test itself must put the config into the core,
  // and do so before the snapshot is taken.
  core->SetConfig(std::make_shared<const config::Config>(cfg));
  auto ids = identity::EnsureIdentity(core->Paths(), cfg.Hostname);
  ASSERT_TRUE(ids) << ids.error().message();
  // Someone else's request is already under way: the server answers our bind with 409.
  ASSERT_TRUE(srv_->admin("/admin/faults/certificate", R"({"issuing_polls":3})"));
  // PEM text has line breaks, which a JSON string may not hold raw; serialize adds the quotes and
  // the escapes.
  std::string body = R"({"csr":)" + boost::json::serialize(boost::json::string(ids->CSRPEM)) + "}";
  auto first =
      srv_->request("POST", "/api/tunnel/" + cfg.TunnelID + "/certificate", body, cfg.Token);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200) << first->body;

  const auto snap = core->snapshot();
  auto r =
      runTask<Result<void>>([&] { return core->bindAndWait(bg_, snap, ids->KeyPEM, ids->CSRPEM); });
  ASSERT_TRUE(r) << r.error().message() << "\n" << srv_->log();
  EXPECT_TRUE(core->certificate());
  EXPECT_EQ(log_.count("requesting certificate for " + cfg.Hostname), 1);
  // The server accepted only the first bind; ours was refused while it was under way.
  const std::string serverLog = srv_->log();
  const std::string accepted = "requesting certificate for " + cfg.Hostname;
  std::size_t binds = 0;
  for (auto at = serverLog.find(accepted); at != std::string::npos;
       at = serverLog.find(accepted, at + 1))
    ++binds;
  EXPECT_EQ(binds, 1u) << serverLog;
}

TEST_F(ProvisionTest, UnreachableServerFallsBackToTheSavedCertificate) {
  // Provisions once with the server up, to leave an identity and a certificate on disk for the
  // cores below.
  auto core = makeCore(baseConfig(true));
  ASSERT_TRUE(ensure(*core));
  auto cfg = saved();
  auto ids = identity::EnsureIdentity(core->Paths(), cfg->Hostname);
  ASSERT_TRUE(ids);
  srv_->stop();

  // A fresh service with the saved files and no server.
  auto fresh = makeCore(*cfg);
  // Ensure is bypassed so that the stopped server is met in the certificate step and not in an
  // earlier request.
  fresh->SetConfig(cfg);
  const auto freshSnap = fresh->snapshot();
  auto r = runTask<Result<void>>(
      [&] { return fresh->ensureCertificate(bg_, freshSnap, ids->KeyPEM, ids->CSRPEM); });
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(fresh->certificate());
  auto expiry = formatRFC3339(fresh->certificate()->Expiry);
  bool logged = false;
  for (const auto& l : log_.lines()) {
    if (l.starts_with("certificate check failed (") &&
        l.ends_with("); using saved certificate expiring " + expiry))
      logged = true;
  }
  EXPECT_TRUE(logged) << log_.all();

  // Without a saved certificate the failure is returned.
  std::filesystem::remove(fresh->Paths().Cert);
  // A new core is needed: fresh already holds the certificate in memory, and removing the file
  // does not take it away.
  auto none = makeCore(*cfg);
  none->SetConfig(cfg);
  const auto noneSnap = none->snapshot();
  auto failed = runTask<Result<void>>(
      [&] { return none->ensureCertificate(bg_, noneSnap, ids->KeyPEM, ids->CSRPEM); });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("get certificate: "))
      << failed.error().message();
  EXPECT_FALSE(none->certificate());
}

TEST_F(ProvisionTest, NewHostnameFromTheServerIsSaved) {
  auto cfg = baseConfig(true);
  const std::string real = cfg.Hostname;
  cfg.Hostname = "old.example.test";
  auto core = makeCore(cfg);
  ASSERT_TRUE(ensure(*core)) << log_.all();
  EXPECT_EQ(saved()->Hostname, real);
  // The CSR on disk names the server's hostname, so the identity was made for the corrected name
  // and not for the saved one.
  EXPECT_TRUE(identity::csrMatches(readAll(core->Paths().CSR), real));
}

TEST_F(ProvisionTest, NoAPIFailsAtOnce) {
  auto core = makeCore(config::Config{});
  auto r = ensure(*core);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "no API configured; run: burrow config set-api https://your-server");
}

TEST_F(ProvisionTest, RenewedCertificateIsStoredInstalledAndLogged) {
  auto core = makeCore(baseConfig(true));
  ASSERT_TRUE(ensure(*core));
  // Kept for comparing pointers: the same pointer later means that nothing was installed, not even
  // a certificate with equal contents.
  auto before = core->certificate();
  auto cfg = saved();

  // Nothing changed on the server: the check does nothing.
  runVoid([&] { return core->RefreshCertificate(bg_); });
  EXPECT_EQ(core->certificate(), before);
  EXPECT_EQ(log_.countPrefix("certificate renewed"), 0);

  auto renewed = srv_->admin("/admin/tunnel/" + cfg->TunnelID + "/renew",
                             R"({"validity_seconds":5184000})");  // 60 days
  ASSERT_TRUE(renewed) << renewed.error().message();
  // The refresh hands no result to the test, so its effect is read from the installed certificate,
  // the saved config, the log and the stored file.
  runVoid([&] { return core->RefreshCertificate(bg_); });
  auto after = core->certificate();
  ASSERT_TRUE(after);
  EXPECT_NE(after, before);
  EXPECT_NE(after->Expiry, before->Expiry);
  auto expiry = formatRFC3339(after->Expiry);
  EXPECT_EQ(saved()->CertificateExpiry, expiry);
  EXPECT_EQ(log_.count("certificate renewed (expires " + expiry + ")"), 1) << log_.all();
  auto stored = identity::LoadCertificate(core->Paths(), cfg->Hostname);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Expiry, after->Expiry);

  // A server that cannot be asked leaves everything as it is.
  srv_->stop();
  runVoid([&] { return core->RefreshCertificate(bg_); });
  EXPECT_EQ(core->certificate(), after);
  EXPECT_EQ(log_.countPrefix("certificate refresh check: "), 1);
}

// --- tables

TEST(RefreshIntervalTest, DependsOnTheRecordedExpiry) {
  const Time now = std::chrono::system_clock::now();
  auto in = [&](std::chrono::hours h) { return formatRFC3339(now + h); };
  struct Case {
    std::string expiry;
    nanoseconds interval;
  };
  // The limit lies around 30 days: one hour more gives 12h, one hour less gives 1min. An expired
  // or empty value gets the short interval, while text that does not parse gets the long one.
  const std::vector<Case> cases = {
      {in(40 * 24h), 12h},       {in(20 * 24h), 1min}, {"", 1min},
      {"not a time", 12h},       {in(-24h), 1min},     {in(30 * 24h + 1h), 12h},
      {in(30 * 24h - 1h), 1min},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refreshInterval(c.expiry, now), c.interval) << c.expiry;
  }
}

TEST(RefreshIntervalTest, LoopWaitsTheChosenIntervalBeforeChecking) {
  const Time now = std::chrono::system_clock::now();
  struct Case {
    std::string expiry;
    nanoseconds interval;
  };
  const std::vector<Case> cases = {
      {formatRFC3339(now + 40 * 24h), 12h},
      {formatRFC3339(now + 20 * 24h), 1min},
      {"", 1min},
      {"garbage", 12h},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expiry);
    TempDir dir;
    LogCapture log;
    // A wait is given an hour of real time, so the loop cannot get past it by itself; the cancel
    // from the hook ends it, and the 10 s bound below fails otherwise.
    RecordingClock clock([](nanoseconds) { return std::chrono::steady_clock::duration(1h); });
    auto [ctx, cancel] = withCancel(Context());
    clock.setHook([cancel = cancel](nanoseconds) { cancel(); });  // stop during the first wait
    Options opts;
    opts.clock = &clock;
    Core core(dir.file("config.json"), "test", log.logger(), nullptr, opts);
    config::Config cfg;
    cfg.API = "http://127.0.0.1:1";
    cfg.CertificateExpiry = c.expiry;
    core.SetConfig(std::make_shared<const config::Config>(cfg));
    auto start = std::chrono::steady_clock::now();
    runVoid([&] { return core.refreshLoop(ctx); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(clock.waits(), std::vector<nanoseconds>{c.interval});
    EXPECT_TRUE(log.lines().empty()) << log.all();  // no check before the first interval
  }
}

TEST(SameExpiryTest, ComparesInstants) {
  auto t = parseRFC3339("2027-03-01T12:00:00Z");
  ASSERT_TRUE(t);
  struct Case {
    std::string stored;
    Time expiry;
    bool same;
  };
  // 14:00 at +02:00 is 12:00 UTC, so different texts can name the same instant, while a single
  // second apart already differs. Empty text matches the zero Time but not a real one.
  const std::vector<Case> cases = {
      {"2027-03-01T12:00:00Z", *t, true},
      {"2027-03-01T14:00:00+02:00", *t, true},
      {"2027-03-01T12:00:01Z", *t, false},
      {"", *t, false},
      {"", Time{}, true},
      {"soon", *t, false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameExpiry(c.stored, c.expiry), c.same) << c.stored;
}

}  // namespace
}  // namespace burrow::service
