/*
 * Exercises the route checks from the summary text up to whole configurations, using real sockets
 * on the loopback interface. FakeDNS steers public host names to servers the test has started, a
 * scaled clock shortens or stretches the probes' time limits, and SSL_CERT_FILE decides which CA
 * they trust. Most tests build these three, run a coroutine from the detail namespace to its end
 * and compare the returned record with what the server or the resolver saw. The trust variables
 * are read from the process environment, so they have to be set before the probe starts.
 */
#include "internal/client/check/check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/client/check/check_async.h"
#include "internal/client/check/check_internal.h"
#include "internal/client/check/check_testsupport.h"
#include "internal/client/common/format.h"

namespace burrow::check {
namespace {

using namespace testing::names;

using Steady = std::chrono::steady_clock;

}  // namespace

// GoogleTest finds this printer by argument-dependent lookup in the namespace of ProbeResult.
// Lookup of that kind does not see into an unnamed namespace, which is why the unnamed one is
// closed before it and opened again after it.
void PrintTo(const ProbeResult& r, std::ostream* os) {
  *os << "{" << (r.Up ? "up" : "down") << ", \"" << r.Detail << "\"}";
}

namespace {

// Records every lookup and answers each one with the endpoint chosen for its host, or with the
// system resolver when there is none. Lookups run on their own threads and may outlive a probe,
// so the state is shared with them.
class FakeDNS {
 public:
  using Lookups = std::vector<std::pair<std::string, std::string>>;
  // This map and the two settings below are copied when options() is called, so they must be
  // filled before that; later changes do not reach a resolver already handed out.
  std::map<std::string, tcp::endpoint> hosts;
  std::optional<tcp::endpoint> everyHost;
  // Hosts whose lookup does not return until this FakeDNS is destroyed.
  std::set<std::string> stalled;

  // Wakes the lookups that are still stalled so their threads can end. They hold the shared state
  // themselves, so it stays valid after this object is gone.
  ~FakeDNS() {
    std::lock_guard lock(state_->mu);
    state_->released = true;
    state_->cv.notify_all();
  }

  detail::Options options(const Clock* clock = &systemClock()) {
    detail::Options o;
    o.clock = clock;
    // Captures copies and the shared state but not this object, because a lookup's thread may
    // still be running when the FakeDNS is destroyed.
    o.resolve = [state = state_, hosts = hosts, every = everyHost, stalled = stalled](
                    std::string_view host,
                    std::string_view port) -> std::optional<std::vector<tcp::endpoint>> {
      std::unique_lock lock(state->mu);
      // Recorded before any stall or answer, so that a test can wait for lookups() to become
      // non-empty and know that the lookup is under way.
      state->lookups.emplace_back(std::string(host), std::string(port));
      if (stalled.contains(std::string(host))) {
        // The wait gives up the mutex, so lookups() and the destructor can take it while this
        // thread is blocked. The predicate also covers a release that came before the wait.
        state->cv.wait(lock, [&] { return state->released; });
        return std::vector<tcp::endpoint>{};
      }
      // An answer for the exact host wins over the one for every host. With neither, nullopt lets
      // the system resolver decide.
      if (auto it = hosts.find(std::string(host)); it != hosts.end()) {
        return std::vector{it->second};
      }
      if (every) return std::vector{*every};
      return std::nullopt;
    };
    return o;
  }

  // Returns a copy made under the lock, since lookups on other threads may still be appending.
  Lookups lookups() const {
    std::lock_guard lock(state_->mu);
    return state_->lookups;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    Lookups lookups;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

tcp::endpoint loopback(unsigned short port) {
  return tcp::endpoint(asio::ip::address_v4::loopback(), port);
}

// Fills the route map directly. An empty hostname stands for a tunnel without a public name, and
// the tests that pass one expect no lookups.
config::Config configWith(std::string hostname,
                          const std::vector<std::pair<std::string, std::string>>& routes) {
  config::Config cfg;
  cfg.API = "https://api.example.test";
  cfg.Hostname = std::move(hostname);
  for (const auto& [name, target] : routes) cfg.Routes[name] = config::Route{target, ""};
  return cfg;
}

// ---------------------------------------------------------------------------------------------
// Summary

TEST(CheckSummary, CountsUpRecordsOfEachKind) {
  auto rec = [](bool local, bool pub) {
    RouteCheck r;
    r.LocalUp = local;
    r.PublicUp = pub;
    return r;
  };
  struct Case {
    std::vector<RouteCheck> results;
    std::string want;
  };
  // The two counts are independent: a record that is down locally and up publicly adds to the
  // second only. An empty list gives 0/0 on both sides.
  const std::vector<Case> cases = {
      {{}, "local 0/0 up \xc2\xb7 public 0/0 up"},
      {{rec(true, true), rec(true, false), rec(false, false)},
       "local 2/3 up \xc2\xb7 public 1/3 up"},
      {{rec(false, true)}, "local 0/1 up \xc2\xb7 public 1/1 up"},
      {std::vector<RouteCheck>(12, rec(true, true)), "local 12/12 up \xc2\xb7 public 12/12 up"},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckSummary(c.results), c.want);
}

// ---------------------------------------------------------------------------------------------
// Local probe

TEST(CheckLocal, AcceptingTargetIsUpAndReceivesNothing) {
  struct Case {
    const char* name;
    testing::TcpTarget::Mode mode;
    bool v6;
  };
  std::vector<Case> cases = {
      {"reads until end", testing::TcpTarget::Mode::ReadUntilEOF, false},
      {"closes at once", testing::TcpTarget::Mode::CloseAtOnce, false},
  };
  // The IPv6 case is added only where the machine has that loopback address, so that its absence
  // does not fail the test.
  if (testing::haveIPv6Loopback()) {
    cases.push_back({"v6 loopback", testing::TcpTarget::Mode::ReadUntilEOF, true});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TcpTarget target(c.mode, c.v6);
    EXPECT_EQ(CheckLocal(Context(), target.target()), (ProbeResult{true, ""}));
    // The target that closes at once does not wait for the client's end, so only the reading one
    // can show what the probe sent.
    if (c.mode == testing::TcpTarget::Mode::ReadUntilEOF) {
      // The probe must have closed its end without writing a byte.
      auto got = target.firstFinished(5s);
      // A missing value means that no connection ended within 5 s. An empty string means that one
      // ended without a byte having arrived, which is what the probe promises.
      ASSERT_TRUE(got.has_value()) << "the probe left the connection open";
      EXPECT_EQ(*got, "");
    }
  }
}

// Names ending in "localhost" must reach the IPv4 loopback target whatever their depth or letter
// case, and with a trailing dot. This goes through the blocking form with its default options, so
// no resolver override helps.
TEST(CheckLocal, NamesBelowLocalhostAreLoopback) {
  testing::TcpTarget target(testing::TcpTarget::Mode::CloseAtOnce, false);
  const std::string port = target.target().substr(target.target().rfind(':') + 1);
  for (const char* host : {"web.abc.localhost", "WEB.Abc.LocalHost.", "abc.localhost"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(CheckLocal(Context(), format("%s:%s", host, port)), (ProbeResult{true, ""}));
  }
}

TEST(CheckLocal, FailuresAreResultsWithTheReason) {
  const std::string refused = format("127.0.0.1:%d", testing::refusedPort());
  struct Case {
    std::string target;
    std::string wantPrefix;
    std::string wantPart;
  };
  const std::vector<Case> cases = {
      {refused, "dial tcp " + refused + ": ", "connection refused"},
      {"no-port-here", "address no-port-here: ", "missing port"},
      {"[::1", "address [::1: ", "missing ']'"},
      {"127.0.0.1:", "address 127.0.0.1:: ", "missing port"},
      {"[::1]:80:90", "address [::1]:80:90: ", "too many colons"},
      {"local]host:80", "address local]host:80: ", "unexpected ']'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = CheckLocal(Context(), c.target);
    EXPECT_FALSE(r.Up);
    EXPECT_THAT(r.Detail, StartsWith(c.wantPrefix));
    EXPECT_THAT(r.Detail, HasSubstr(c.wantPart));
    // A reason must follow the prefix; the prefix alone is not enough.
    EXPECT_GT(r.Detail.size(), c.wantPrefix.size());
  }
}

TEST(CheckLocal, TargetThatNeverAnswersTimesOut) {
  // A listener whose queue is full neither accepts nor refuses, so a dial to it hangs until
  // something else ends it. If the queue could not be filled, the dial might succeed and the test
  // would prove nothing.
  testing::Blackhole hole;
  ASSERT_TRUE(hole.full()) << "could not fill the listener's queue";
  // 3 s, scaled to 100 ms.
  ScaledClock fast(30);
  FakeDNS dns;
  auto start = Steady::now();
  auto r = run(detail::checkLocal(Context(), hole.target(), dns.options(&fast)));
  auto took = Steady::now() - start;
  EXPECT_EQ(r, (ProbeResult{false, "dial tcp " + hole.target() + ": i/o timeout"}));
  // The lower bound shows that the scaled limit of 100 ms was waited out, with 10 ms of tolerance.
  // The upper bound lies below the unscaled 3 s, so ignoring the clock would fail.
  EXPECT_GE(took, 90ms);
  EXPECT_LT(took, 2s);
}

// The resolver blocks until the FakeDNS is destroyed at the end of each round. A probe that waited
// for its lookup to return would therefore hang, so a result shows that it left the lookup behind.
TEST(CheckLocal, StalledLookupIsAbandoned) {
  struct Case {
    const char* name;
    bool cancel;  // cancel the context instead of waiting out the (scaled) dial time-out
    std::string want;
  };
  const std::vector<Case> cases = {
      {"time-out", false, "dial tcp stalled.example.test:80: i/o timeout"},
      {"cancelled", true, "dial tcp stalled.example.test:80: context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDNS dns;
    dns.stalled = {"stalled.example.test"};
    ScaledClock fast(c.cancel ? 0.01 : 30);  // 100 ms, or 300 s when cancelling
    auto [ctx, cancel] = withCancel(Context());
    // Cancelled once the lookup is under way.
    std::jthread canceller([&, cancel = cancel] {
      if (!c.cancel) return;
      // Waits until the resolver has been entered, so that the cancellation hits a lookup in
      // progress and not a probe that has yet to begin.
      testsupport::waitUntil([&] { return !dns.lookups().empty(); });
      cancel();
    });
    auto start = Steady::now();
    auto r = run(detail::checkLocal(ctx, "stalled.example.test:80", dns.options(&fast)));
    EXPECT_EQ(r, (ProbeResult{false, c.want}));
    // When cancelling, the dial limit is 300 s, so a return within 2 s can only come from the
    // context.
    EXPECT_LT(Steady::now() - start, 2s);
    // Ends the context in the time-out round as well, where the thread has left it alone. In the
    // other round this is a second call.
    cancel();
  }
}

// ---------------------------------------------------------------------------------------------
// Public probe

class PublicProbe : public ::testing::Test {
 protected:
  // The order of these members matters: the files below are written by initializers that use the
  // CAs and the directory declared before them.
  identity::testca::TestCA ca;
  identity::testca::TestCA otherCA;
  testing::TempDir dir;
  std::string caFile = dir.write("ca.pem", ca.certificatePEM());
  std::string otherCAFile = dir.write("other-ca.pem", otherCA.certificatePEM());
  // Names a directory that the fixture does not create. Pointing SSL_CERT_DIR at it keeps
  // OpenSSL's default directory from adding roots to those of the chosen file.
  std::string emptyCertDir = dir.path() + "/no-certs";
};

TEST_F(PublicProbe, HandshakeVerifiedAgainstTrustedRootsAndName) {
  // A wildcard stands for exactly one label. "web.tunnel.example.test" is covered,
  // "a.b.tunnel.example.test" is not, and the bare name needs its own entry.
  auto leaf = testing::issueFor(ca, {"tunnel.example.test", "*.tunnel.example.test"});
  testing::TlsServer server(leaf, testing::TlsServer::Mode::Handshake);

  // The reasons are taken from OpenSSL itself, so the expectation follows the wording of the
  // library in use.
  const auto mismatch = format("tls handshake: certificate verify failed: %s",
                               X509_verify_cert_error_string(X509_V_ERR_HOSTNAME_MISMATCH));
  const auto untrusted =
      format("tls handshake: certificate verify failed: %s",
             X509_verify_cert_error_string(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY));
  struct Case {
    const char* name;
    std::optional<std::string> certFile;  // SSL_CERT_FILE; unset means the system's roots
    std::string url;
    ProbeResult want;
  };
  const std::vector<Case> cases = {
      {"trusted, bare hostname", caFile, "https://tunnel.example.test", {true, ""}},
      {"trusted, route label", caFile, "https://web.tunnel.example.test", {true, ""}},
      {"system roots only", std::nullopt, "https://web.tunnel.example.test", {false, untrusted}},
      {"another CA", otherCAFile, "https://web.tunnel.example.test", {false, untrusted}},
      {"name not in certificate", caFile, "https://other.example.test", {false, mismatch}},
      {"two labels deep", caFile, "https://a.b.tunnel.example.test", {false, mismatch}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv certFile("SSL_CERT_FILE", c.certFile);
    // The directory is overridden only together with the file. The case for the system's roots
    // leaves both unset.
    testing::ScopedEnv certDir("SSL_CERT_DIR",
                               c.certFile ? std::optional(emptyCertDir) : std::nullopt);
    FakeDNS dns;
    dns.everyHost = server.endpoint();
    // One server serves all cases and its record keeps growing, so each case counts from where the
    // last one left off.
    auto before = server.seen().size();
    auto r = run(detail::checkPublic(Context(), c.url, dns.options()));
    EXPECT_EQ(r, c.want);

    // The probe offered the URL's host name, at port 443, and no ALPN or client certificate.
    auto host = c.url.substr(std::string("https://").size());
    // Exactly one lookup is allowed. The URLs in this table have neither port nor path, so what
    // follows the scheme is the host name.
    EXPECT_EQ(dns.lookups(), (std::vector<std::pair<std::string, std::string>>{{host, "443"}}));
    auto seen = server.seen();
    // The server's view is compared for successful handshakes only. After a failed verification
    // the client breaks off, and the server may or may not record a completed one.
    if (c.want.Up) {
      // The server records its side after the handshake, which may be a moment after the client.
      testsupport::waitUntil([&] { return server.seen().size() != before; });
      seen = server.seen();
      ASSERT_EQ(seen.size(), before + 1);
      EXPECT_EQ(seen.back().serverName, host);
      EXPECT_TRUE(seen.back().handshakeDone);
      EXPECT_FALSE(seen.back().sentCertificate);
      EXPECT_GE(seen.back().version, TLS1_2_VERSION);
    }
  }
  // Checked after the loop, so it covers the connections of all the cases, including those that
  // failed.
  EXPECT_EQ(server.alpnOffers(), 0);
}

TEST_F(PublicProbe, AddressLiteralVerifiedWithoutServerName) {
  // The certificate names the address itself, so verification has to compare the address and not a
  // host name.
  auto leaf = testing::issueFor(ca, {"127.0.0.1"});
  testing::TlsServer server(leaf, testing::TlsServer::Mode::Handshake);
  testing::ScopedEnv certFile("SSL_CERT_FILE", caFile);
  // Dialled for real at the URL's port, through the system resolver.
  const auto url = format("https://127.0.0.1:%d/", server.port());
  EXPECT_EQ(CheckPublic(Context(), url), (ProbeResult{true, ""}));
  testsupport::waitUntil([&] { return !server.seen().empty(); });
  ASSERT_EQ(server.seen().size(), 1u);
  // The server name extension carries DNS names and no address literals, so the server must have
  // seen none.
  EXPECT_EQ(server.seen()[0].serverName, "");

  auto other = testing::issueFor(ca, {"127.0.0.2"});
  testing::TlsServer wrong(other, testing::TlsServer::Mode::Handshake);
  auto r = CheckPublic(Context(), format("https://127.0.0.1:%d", wrong.port()));
  EXPECT_EQ(r, (ProbeResult{
                   false, format("tls handshake: certificate verify failed: %s",
                                 X509_verify_cert_error_string(X509_V_ERR_IP_ADDRESS_MISMATCH))}));
}

TEST_F(PublicProbe, RefusesOldProtocolsAndSilentServers) {
  auto leaf = testing::issueFor(ca, {"tunnel.example.test"});
  testing::ScopedEnv certFile("SSL_CERT_FILE", caFile);
  {
    testing::TlsServer old(leaf, testing::TlsServer::Mode::OnlyTLS11);
    FakeDNS dns;
    dns.everyHost = old.endpoint();
    auto r = run(detail::checkPublic(Context(), "https://tunnel.example.test", dns.options()));
    EXPECT_FALSE(r.Up);
    EXPECT_THAT(r.Detail, StartsWith("tls handshake: "));
    // One accepted connection shows that the dial succeeded and that the refusal came from the
    // handshake.
    EXPECT_EQ(old.accepted(), 1);
  }
  {
    testing::TlsServer silent(leaf, testing::TlsServer::Mode::Silent);
    FakeDNS dns;
    dns.everyHost = silent.endpoint();
    // A silent server accepts the connection and then says nothing, so the handshake deadline has
    // to end the probe: 5 s / 50 = 100 ms.
    ScaledClock fast(50);  // the 5 s handshake deadline becomes 100 ms
    auto start = Steady::now();
    auto r = run(detail::checkPublic(Context(), "https://tunnel.example.test", dns.options(&fast)));
    auto took = Steady::now() - start;
    EXPECT_EQ(r, (ProbeResult{false, "tls handshake: i/o timeout"}));
    EXPECT_GE(took, 90ms);
    EXPECT_LT(took, 3s);
  }
}

TEST_F(PublicProbe, AddressTakenFromTheURL) {
  const auto port = testing::refusedPort();
  struct Case {
    std::string url;
    std::string wantHost;  // empty: no lookup at all
    std::string wantPort;
    std::string wantDetailPrefix;
  };
  // The port is the URL's own, or 443 when there is none, when it is left empty after the colon,
  // and even for an http URL. Malformed ports, a missing scheme, a space in the host and a URL
  // with user information but no host all count as having no public hostname.
  const std::vector<Case> cases = {
      {"https://web.example.test", "web.example.test", "443", "dial tcp web.example.test:443: "},
      {"https://web.example.test:8443/path?q=1", "web.example.test", "8443",
       "dial tcp web.example.test:8443: "},
      {"http://plain.example.test", "plain.example.test", "443",
       "dial tcp plain.example.test:443: "},
      {"https://web.example.test:", "web.example.test", "443", "dial tcp web.example.test:443: "},
      // Addresses are dialled as they are, without a lookup (at a refused loopback port).
      {"https://127.0.0.1:" + std::to_string(port), "", "",
       "dial tcp 127.0.0.1:" + std::to_string(port) + ": "},
      {"https://[::1]:" + std::to_string(port), "", "",
       "dial tcp [::1]:" + std::to_string(port) + ": "},
      {"", "", "", "no public hostname"},
      {"https://", "", "", "no public hostname"},
      {"web.example.test", "", "", "no public hostname"},
      {"https://exa mple.test", "", "", "no public hostname"},
      {"/just/a/path", "", "", "no public hostname"},
      {"https://user@:443/", "", "", "no public hostname"},
      {"https://web.example.test:443x", "", "", "no public hostname"},
      {"https://web.example.test:80x/path", "", "", "no public hostname"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    FakeDNS dns;
    // The fake endpoint replaces the address and the port that are dialled. The error text and the
    // recorded lookup still carry the URL's host and port, which is what the rows compare.
    dns.everyHost = loopback(port);  // refused, so that nothing leaves the machine
    auto r = run(detail::checkPublic(Context(), c.url, dns.options()));
    EXPECT_FALSE(r.Up);
    EXPECT_THAT(r.Detail, StartsWith(c.wantDetailPrefix));
    if (c.wantHost.empty()) {
      // The prefix check above would also accept longer text, so the fixed message is compared in
      // full here.
      if (c.wantDetailPrefix == "no public hostname") {
        EXPECT_EQ(r.Detail, "no public hostname");
      }
      // Covers both kinds of row without an expected host: address literals, which need no lookup,
      // and unusable URLs, which must be rejected before one.
      EXPECT_TRUE(dns.lookups().empty());
    } else {
      EXPECT_THAT(r.Detail, HasSubstr("connection refused"));
      EXPECT_EQ(dns.lookups(),
                (std::vector<std::pair<std::string, std::string>>{{c.wantHost, c.wantPort}}));
    }
  }
}

// Records the nominal length of every time limit a probe sets and lets it run as it is.
class LimitRecorder final : public Clock {
 public:
  Time now() const override { return std::chrono::system_clock::now(); }
  // A probe passes each of its time limits through here, which makes this the place to see them.
  // Returning the duration unscaled leaves the limits as they are.
  std::chrono::steady_clock::duration realDuration(std::chrono::nanoseconds d) const override {
    std::lock_guard lock(mu_);
    limits_.push_back(d);
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }
  std::vector<std::chrono::nanoseconds> limits() const {
    std::lock_guard lock(mu_);
    return limits_;
  }

 private:
  // Mutable because the Clock interface makes realDuration const, while recording changes both the
  // mutex and the list.
  mutable std::mutex mu_;
  mutable std::vector<std::chrono::nanoseconds> limits_;
};

// The recorded list is compared whole and in order. It shows that the local dial comes before the
// public one, that the public dial and the handshake do not share one limit, and that a successful
// check sets no further ones.
TEST_F(PublicProbe, EachStepHasItsOwnTimeLimit) {
  auto leaf = testing::issueFor(ca, {"*.tunnel.example.test"});
  testing::TlsServer server(leaf, testing::TlsServer::Mode::Handshake);
  testing::ScopedEnv certFile("SSL_CERT_FILE", caFile);
  testing::TcpTarget target(testing::TcpTarget::Mode::CloseAtOnce);
  auto cfg = configWith("tunnel.example.test", {{"web", target.target()}});
  FakeDNS dns;
  dns.hosts["web.tunnel.example.test"] = server.endpoint();
  LimitRecorder clock;
  auto r = run(detail::checkRoute(Context(), cfg, "web", dns.options(&clock)));
  EXPECT_TRUE(r.LocalUp) << r.LocalError;
  EXPECT_TRUE(r.PublicUp) << r.PublicError;
  // The local dial, the public dial, the handshake.
  EXPECT_EQ(clock.limits(), (std::vector<std::chrono::nanoseconds>{3s, 5s, 5s}));
}

// ---------------------------------------------------------------------------------------------
// One route

TEST_F(PublicProbe, RouteProbedLocallyThenAtItsPublicName) {
  auto leaf = testing::issueFor(ca, {"tunnel.example.test", "*.tunnel.example.test"});
  testing::TlsServer server(leaf, testing::TlsServer::Mode::Handshake);
  testing::ScopedEnv certFile("SSL_CERT_FILE", caFile);
  testing::TcpTarget target(testing::TcpTarget::Mode::ReadUntilEOF);
  const std::string refused = format("127.0.0.1:%d", testing::refusedPort());
  // One route's target accepts and the other's refuses, while the same server stands behind both
  // public names.
  auto cfg = configWith("tunnel.example.test", {{"@", target.target()}, {"web", refused}});
  // PROXY headers are for visitors' connections, never for a probe.
  cfg.Routes["@"].ProxyProtocol = "v1";
  cfg.Routes["web"].ProxyProtocol = "v2";

  struct Case {
    std::string name;
    std::string wantPublicHost;
    bool wantLocalUp;
  };
  const std::vector<Case> cases = {
      {"@", "tunnel.example.test", true},
      {"web", "web.tunnel.example.test", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDNS dns;
    // Only the expected public name gets an answer here. The probe asking for another one would
    // show up in the recorded lookups below.
    dns.hosts[c.wantPublicHost] = server.endpoint();
    auto before = Time::clock::now();
    auto r = run(detail::checkRoute(Context(), cfg, c.name, dns.options()));
    auto after = Time::clock::now();
    EXPECT_EQ(r.Route, c.name);
    EXPECT_EQ(r.LocalUp, c.wantLocalUp);
    EXPECT_EQ(r.LocalError.empty(), c.wantLocalUp) << r.LocalError;
    // Holds for "web" too, whose local target refuses: a failed local probe does not stop the
    // public one, nor does it mark it as down.
    EXPECT_TRUE(r.PublicUp) << r.PublicError;
    EXPECT_EQ(r.PublicError, "");
    EXPECT_GE(r.Checked, before);
    EXPECT_LE(r.Checked, after);
    // The local target is an address and needs no lookup; the public name is looked up at 443.
    EXPECT_EQ(dns.lookups(),
              (FakeDNS::Lookups{std::pair<std::string, std::string>{c.wantPublicHost, "443"}}));
  }
  // Of the two routes only "@" leads to this target. An empty string shows that no PROXY header
  // was written although the route asks for one.
  auto got = target.firstFinished(5s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "");
}

TEST(CheckRoute, UnknownNameProbesNothing) {
  auto cfg = configWith("tunnel.example.test", {{"web", "127.0.0.1:1"}});
  // Route names are compared exactly: "WEB" is not "web", and neither the bare "@" nor the empty
  // name falls back to an existing route.
  for (const std::string name : {"api", "@", "WEB", ""}) {
    SCOPED_TRACE(name);
    FakeDNS dns;
    auto r = run(detail::checkRoute(Context(), cfg, name, dns.options()));
    EXPECT_EQ(r.Route, name);
    EXPECT_FALSE(r.LocalUp);
    EXPECT_FALSE(r.PublicUp);
    // Both errors carry the same text, so a reader of either one alone learns why nothing was
    // probed.
    EXPECT_EQ(r.LocalError, "route not found");
    EXPECT_EQ(r.PublicError, "route not found");
    EXPECT_TRUE(dns.lookups().empty());
  }
  // The blocking form gives the same record.
  auto r = CheckRoute(Context(), cfg, "api");
  EXPECT_EQ(r.LocalError, "route not found");
  EXPECT_EQ(r.PublicError, "route not found");
}

TEST(CheckAll, WithoutHostnameOnlyLocalProbesRun) {
  testing::TcpTarget target(testing::TcpTarget::Mode::ReadUntilEOF);
  // Both routes share one target. The empty hostname is what keeps the public probes from
  // starting.
  auto cfg = configWith("", {{"@", target.target()}, {"api", target.target()}});
  FakeDNS dns;
  auto results = run(detail::checkAll(Context(), cfg, dns.options()));
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    EXPECT_TRUE(r.LocalUp) << r.LocalError;
    EXPECT_FALSE(r.PublicUp);
    EXPECT_EQ(r.PublicError, "no public hostname");
  }
  // The local targets are addresses: no lookup at all.
  EXPECT_TRUE(dns.lookups().empty());
  EXPECT_EQ(CheckSummary(results), "local 2/2 up \xc2\xb7 public 0/2 up");
}

// ---------------------------------------------------------------------------------------------
// All routes

TEST(CheckAll, ResultsInNameOrderWhateverFinishesFirst) {
  testing::Blackhole hole;
  ASSERT_TRUE(hole.full()) << "could not fill the listener's queue";
  testing::TcpTarget target(testing::TcpTarget::Mode::CloseAtOnce);
  // "a" waits out its (scaled) dial time-out, "b" and "z" answer at once.
  auto cfg = configWith("", {{"z", target.target()}, {"a", hole.target()}, {"b", target.target()}});
  ScaledClock fast(30);
  FakeDNS dns;
  // The routes run at the same time, so "b" and "z" finish about 100 ms before "a". The results
  // must still follow the names and not the order of finishing.
  auto results = run(detail::checkAll(Context(), cfg, dns.options(&fast)));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].Route, "a");
  EXPECT_EQ(results[1].Route, "b");
  EXPECT_EQ(results[2].Route, "z");
  EXPECT_FALSE(results[0].LocalUp);
  EXPECT_EQ(results[0].LocalError, "dial tcp " + hole.target() + ": i/o timeout");
  EXPECT_TRUE(results[1].LocalUp);
  EXPECT_TRUE(results[2].LocalUp);

  // A configuration without routes gives an empty list at once, in the coroutine form and in the
  // blocking one.
  EXPECT_TRUE(run(detail::checkAll(Context(), config::Config{}, dns.options())).empty());
  EXPECT_TRUE(CheckAll(Context(), config::Config{}).empty());
}

TEST(CheckAll, EndOfTheContextAbortsEveryProbe) {
  testing::Blackhole hole;
  ASSERT_TRUE(hole.full()) << "could not fill the listener's queue";
  std::vector<std::pair<std::string, std::string>> routes;
  // Six routes that hang at the same address, so one end of the context has to reach several dials
  // at once.
  for (int i = 0; i < 6; ++i) routes.emplace_back(format("r%d", i), hole.target());
  auto cfg = configWith("tunnel.example.test", routes);

  struct Case {
    const char* name;
    bool byDeadline;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"cancelled", false, "context canceled"},
      {"deadline", true, "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A deadline starts to run here, before the probes do. The 150 ms give the dials time to begin
    // in both variants.
    auto [ctx, cancel] = c.byDeadline ? withTimeout(Context(), 150ms) : withCancel(Context());
    // The dials' own 3 s limit, stretched to 300 s: only the context can end them, whenever the
    // cancellation comes. The pause before it only makes it likely that the dials have begun.
    ScaledClock slow(0.01);
    std::jthread canceller([&, cancel = cancel] {
      if (c.byDeadline) return;
      std::this_thread::sleep_for(150ms);
      cancel();
    });
    FakeDNS dns;
    // Every public name leads to the blackhole as well.
    dns.everyHost = loopback(hole.port());
    auto start = Steady::now();
    auto results = run(detail::checkAll(ctx, cfg, dns.options(&slow)));
    auto took = Steady::now() - start;
    // With the dial limit stretched to 300 s, finishing within 2 s shows that each probe reacted
    // to the context.
    EXPECT_LT(took, 2s);
    ASSERT_EQ(results.size(), routes.size());
    for (const auto& r : results) {
      // The local text is known in full. The public one names the route's own host, so just the
      // reason is looked for; the public probe, which follows the local one, must also report the
      // context's end instead of starting a dial of its own.
      EXPECT_EQ(r.LocalError, "dial tcp " + hole.target() + ": " + c.want);
      EXPECT_THAT(r.PublicError, HasSubstr(c.want));
      EXPECT_FALSE(r.LocalUp);
      EXPECT_FALSE(r.PublicUp);
    }
    cancel();
  }
}

// Runs the same check again and again, cancelling one handler later each time, until a run
// completes in spite of it. Every point where the coroutine can be suspended is thereby hit by a
// cancellation, and after each the record must be consistent: a side is up exactly when its error
// is empty.
TEST_F(PublicProbe, CancelAtEverySchedulingStep) {
  auto leaf = testing::issueFor(ca, {"*.tunnel.example.test"});
  testing::TlsServer server(leaf, testing::TlsServer::Mode::Handshake);
  testing::ScopedEnv certFile("SSL_CERT_FILE", caFile);
  testing::TcpTarget target(testing::TcpTarget::Mode::CloseAtOnce);
  auto cfg = configWith("tunnel.example.test", {{"web", target.target()}});
  FakeDNS dns;
  dns.hosts["web.tunnel.example.test"] = server.endpoint();
  // Kept in a variable that outlives the loop, because checkRoute takes its options by reference.
  const auto opts = dns.options();

  bool sawCancelled = false;
  bool sawComplete = false;
  // Ends with the first run that completes. The limit of 200 stops the loop should cancelling keep
  // breaking the check.
  for (int trigger = 0; trigger < 200 && !sawComplete; ++trigger) {
    SCOPED_TRACE(trigger);
    auto [ctx, cancel] = withCancel(Context());
    asio::io_context io;
    std::optional<RouteCheck> got;
    // The exception is not looked at. Had the coroutine thrown, the handler would get a default
    // record, which is down with an empty error and fails the comparison of LocalUp with
    // LocalError below.
    asio::co_spawn(io, detail::checkRoute(ctx, cfg, "web", opts),
                   [&](std::exception_ptr, RouteCheck r) { got = std::move(r); });
    int step = 0;
    // Handlers run one at a time, so the cancellation falls between two of them; trigger 0 cancels
    // after the first. The loop goes on until the context has no work left, which lets the
    // cancelled probes unwind and deliver their result.
    while (io.run_one()) {
      if (step++ == trigger) cancel();
    }
    ASSERT_TRUE(got.has_value());
    // Either a probe was cut short with the context's text, or both had finished by then.
    for (const auto* text : {&got->LocalError, &got->PublicError}) {
      if (!text->empty()) {
        EXPECT_THAT(*text, HasSubstr("context canceled"));
      }
    }
    EXPECT_EQ(got->LocalUp, got->LocalError.empty());
    EXPECT_EQ(got->PublicUp, got->PublicError.empty());
    // A run cut short anywhere leaves the public side down, since that probe comes last.
    sawCancelled = sawCancelled || !got->PublicUp;
    sawComplete = got->LocalUp && got->PublicUp;
    // Covers a run that ended in fewer steps than the trigger, where the context is still open.
    cancel();
  }
  EXPECT_TRUE(sawCancelled);
  EXPECT_TRUE(sawComplete) << "cancelling late never let the check finish";
}

// Ten local dials hang for their full 3 s, and each route's public probe follows its own local
// one. The total time therefore shows whether the routes really overlap.
TEST_F(PublicProbe, TenSilentTargetsTakeOneTimeOutNotTen) {
  testing::Blackhole hole;
  ASSERT_TRUE(hole.full()) << "could not fill the listener's queue";
  auto leaf = testing::issueFor(ca, {"*.tunnel.example.test"});
  testing::TlsServer server(leaf, testing::TlsServer::Mode::Handshake);
  testing::ScopedEnv certFile("SSL_CERT_FILE", caFile);
  std::vector<std::pair<std::string, std::string>> routes;
  for (int i = 0; i < 10; ++i) routes.emplace_back(format("svc%d", i), hole.target());
  auto cfg = configWith("tunnel.example.test", routes);

  FakeDNS dns;
  // The ten public names share one TLS server, whose wildcard certificate covers them all.
  for (const auto& [name, target] : routes) {
    dns.hosts[name + ".tunnel.example.test"] = server.endpoint();
  }
  // The real clock: each local dial waits its full 3 s.
  auto start = Steady::now();
  auto results = run(detail::checkAll(Context(), cfg, dns.options()));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start);

  ASSERT_EQ(results.size(), 10u);
  for (const auto& r : results) {
    EXPECT_EQ(r.LocalError, "dial tcp " + hole.target() + ": i/o timeout");
    // A local time-out must not use up the public probe's time, which has limits of its own.
    EXPECT_TRUE(r.PublicUp) << r.PublicError;
  }
  EXPECT_EQ(CheckSummary(results), "local 0/10 up \xc2\xb7 public 10/10 up");
  // One 3 s time-out plus the handshakes; one after the other it would be 30 s.
  EXPECT_GE(took, 2900ms);
  // Leaves about 5 s above the shared time-out for ten handshakes on a slow machine, and stays far
  // below the 30 s of a sequential run.
  EXPECT_LT(took, 8s);
}

// ---------------------------------------------------------------------------------------------
// Hops and fingerprints

TEST(Hop, StableNamesAndUserTexts) {
  struct Case {
    Hop hop;
    std::string_view name;
    std::string_view text;
  };
  // Has a row for each value of the enum. A new hop needs one too, and the names in the second
  // column have to stay as they are, because logs and tests rely on them.
  const std::vector<Case> cases = {
      {Hop::None, "none", "every hop passed"},
      {Hop::Configuration, "configuration", "configuration"},
      {Hop::NameResolution, "name-resolution", "name resolution"},
      {Hop::TCPConnect, "tcp-connect", "TCP connect"},
      {Hop::TLSTrust, "tls-trust", "TLS trust"},
      {Hop::OtherCertificate, "other-certificate", "a different certificate answering"},
      {Hop::BridgeNotAttached, "bridge-not-attached", "bridge not attached"},
      {Hop::LocalTarget, "local-target", "local target down"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HopName(c.hop), c.name);
    EXPECT_EQ(HopText(c.hop), c.text);
  }
}

TEST(CertificateFingerprint, AsTheOpensslCommandPrintsIt) {
  identity::testca::TestCA ca;
  testing::TempDir dir;
  auto leaf = testing::issueFor(ca, {"tunnel.example.test"});
  // The leaf first, as in the certificate file; whatever follows it does not count.
  const std::string file = dir.write("certificate.pem", leaf.certPEM + ca.certificatePEM());
  const auto want = testing::opensslFingerprint(file);
  ASSERT_TRUE(want.has_value());
  // Each of the 32 digest bytes takes two hex digits and a colon, except that the last has no
  // colon: 32 * 3 - 1 = 95 characters.
  ASSERT_EQ(want->size(), 32u * 3 - 1);
  auto got = CertificateFingerprint(leaf.certPEM + ca.certificatePEM());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, *want);
  auto ofCA = CertificateFingerprint(ca.certificatePEM());
  ASSERT_TRUE(ofCA);
  // The CA's own certificate, alone in the text, gives another value. So the result for the pair
  // above did come from its first certificate.
  EXPECT_NE(*ofCA, *got);

  // Empty text, text without any PEM block and a block that is never closed must all give an error
  // and no fingerprint.
  for (const std::string bad : {"", "not pem", "-----BEGIN CERTIFICATE-----\nAAAA\n"}) {
    SCOPED_TRACE(bad);
    auto r = CertificateFingerprint(bad);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith("no PEM certificate"));
  }
}

// What the public probe makes of each kind of peer, with and without an installed certificate.
TEST_F(PublicProbe, NamesTheHopFromWhatThePeerDoes) {
  auto leaf = testing::issueFor(ca, {"tunnel.example.test", "*.tunnel.example.test"});
  // Issued by the same CA for the same names as the first leaf. Both pass verification, so the
  // fingerprint is the one thing that tells them apart.
  auto other = testing::issueFor(ca, {"tunnel.example.test", "*.tunnel.example.test"});
  const std::string installedFile = dir.write("installed.pem", leaf.certPEM);
  const std::string otherFile = dir.write("other.pem", other.certPEM);
  const auto installed = testing::opensslFingerprint(installedFile);
  ASSERT_TRUE(installed.has_value());
  const auto otherFP = testing::opensslFingerprint(otherFile);
  ASSERT_TRUE(otherFP.has_value());
  testing::ScopedEnv certFile("SSL_CERT_FILE", caFile);

  testing::TlsServer serving(leaf, testing::TlsServer::Mode::Handshake);
  testing::TlsServer silent(leaf, testing::TlsServer::Mode::Silent);
  testing::TlsServer old(leaf, testing::TlsServer::Mode::OnlyTLS11);
  testing::TcpTarget closing(testing::TcpTarget::Mode::CloseAtOnce);
  // The target gives its address as text, so the port is cut out after the last colon to build an
  // endpoint for the resolver.
  tcp::endpoint closingEndpoint(asio::ip::make_address("127.0.0.1"),
                                static_cast<unsigned short>(std::stoi(
                                    closing.target().substr(closing.target().rfind(':') + 1))));

  struct Case {
    const char* name;
    tcp::endpoint peer;
    std::string certFile;  // "" compares nothing
    Hop want;
    bool wantUp;
    bool fast;              // a 100 ms handshake deadline, for a peer that never answers
    std::string detail;     // a part of Result.Detail, "" for none
    std::string hopDetail;  // a part of HopDetail
    std::string served;     // ServedFingerprint
    std::string installed;  // InstalledFingerprint
  };
  // The comparison with the installed file can turn a good handshake into a failure, but a missing
  // or unset file cannot: the result stays up and HopDetail says that nothing was compared. Of the
  // failed handshakes, silence and an early close point to the bridge, while a TLS peer that
  // answers with an old protocol counts as TLSTrust. The installed fingerprint is reported even
  // when no leaf was served.
  const std::vector<Case> cases = {
      {"own certificate", serving.endpoint(), installedFile, Hop::None, true, false, "", "",
       *installed, *installed},
      {"another certificate", serving.endpoint(), otherFile, Hop::OtherCertificate, false, false,
       std::string(otherCertificateAnswers), "not the one installed here", *installed, *otherFP},
      {"nothing to compare with", serving.endpoint(), "", Hop::None, true, false, "",
       "was not compared with an installed one", *installed, ""},
      {"installed file missing", serving.endpoint(), dir.path() + "/missing.pem", Hop::None, true,
       false, "", "the served certificate was not compared: installed certificate: ", *installed,
       ""},
      {"silent server", silent.endpoint(), installedFile, Hop::BridgeNotAttached, false, true,
       "tls handshake: i/o timeout", "no TLS endpoint answered", "", *installed},
      {"closed before an answer", closingEndpoint, installedFile, Hop::BridgeNotAttached, false,
       false, "tls handshake: ", "closed the connection before any TLS endpoint answered", "",
       *installed},
      {"old protocol only", old.endpoint(), installedFile, Hop::TLSTrust, false, false,
       "tls handshake: ", "", "", *installed},
  };
  ScaledClock fast(50);  // the 5 s handshake deadline becomes 100 ms
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDNS dns;
    dns.everyHost = c.peer;
    // Only the silent peer gets the short deadline. The others answer by themselves, and with 100
    // ms a slow machine could turn their outcome into a time-out.
    auto opts = c.fast ? dns.options(&fast) : dns.options();
    opts.certFile = c.certFile;
    // The false says that the local probe did not fail, so the probe does not watch the connection
    // after the handshake.
    auto p = run(detail::probePublic(Context(), "https://web.tunnel.example.test", false, opts));
    EXPECT_EQ(HopName(p.FailedHop), HopName(c.want)) << p.Result.Detail;
    EXPECT_EQ(p.Result.Up, c.wantUp) << p.Result.Detail;
    if (c.detail.empty()) {
      EXPECT_EQ(p.Result.Detail, "");
    } else {
      EXPECT_THAT(p.Result.Detail, HasSubstr(c.detail));
    }
    EXPECT_THAT(p.HopDetail, HasSubstr(c.hopDetail));
    EXPECT_EQ(p.ServedFingerprint, c.served);
    EXPECT_EQ(p.InstalledFingerprint, c.installed);
    // The short form reports the same outcome (a peer that closes at once may end the second
    // handshake with a reset rather than an end of stream, so the texts are not compared).
    auto again = run(detail::checkPublic(Context(), "https://web.tunnel.example.test", opts));
    EXPECT_EQ(again.Up, c.wantUp) << again.Detail;
    // A detail is present exactly when the probe is not up.
    EXPECT_EQ(again.Detail.empty(), c.wantUp) << again.Detail;
  }
}

// A route whose target is down and whose public URL is answered by this client's certificate:
// the probe watches the bridged connection until it ends, which a client whose target refuses
// makes happen at once.
TEST_F(PublicProbe, TargetDownBehindOwnCertificate) {
  auto leaf = testing::issueFor(ca, {"*.tunnel.example.test"});
  const std::string installedFile = dir.write("installed.pem", leaf.certPEM);
  testing::ScopedEnv certFile("SSL_CERT_FILE", caFile);
  // Plays the part of a client whose target refuses: the handshake completes and the connection is
  // closed straight away.
  testing::TlsServer serving(leaf, testing::TlsServer::Mode::CloseAfterHandshake);
  const std::string refused = format("127.0.0.1:%d", testing::refusedPort());
  auto cfg = configWith("tunnel.example.test", {{"web", refused}});
  FakeDNS dns;
  dns.everyHost = serving.endpoint();
  auto opts = dns.options();
  opts.certFile = installedFile;
  const auto start = Steady::now();
  auto r = run(detail::checkRoute(Context(), cfg, "web", opts));
  // Well inside the local dial's and the handshake's time limits together.
  EXPECT_LT(Steady::now() - start, 8s);
  EXPECT_FALSE(r.LocalUp);
  // Up although the route fails as a whole: this field speaks of the handshake, and the hop below
  // carries the failure behind it.
  EXPECT_TRUE(r.PublicUp) << r.PublicError;
  EXPECT_EQ(HopName(r.FailedHop), HopName(Hop::LocalTarget));
  EXPECT_THAT(r.HopDetail, StartsWith("the bridged connection was closed right after the "
                                      "handshake; local: dial tcp " +
                                      refused + ": "));
  EXPECT_EQ(r.ServedFingerprint, r.InstalledFingerprint);
  // Two empty fingerprints would also be equal, so the comparison above needs this check beside
  // it.
  EXPECT_FALSE(r.ServedFingerprint.empty());

  // Without an installed certificate to prove that this client answered, nothing is watched and
  // the hop comes from the local probe alone.
  opts.certFile.clear();
  auto unproven = run(detail::checkRoute(Context(), cfg, "web", opts));
  // The hop is the same as before, but the text must not claim that a bridged connection was seen
  // closing. It says instead that nothing was compared and gives the local reason.
  EXPECT_EQ(HopName(unproven.FailedHop), HopName(Hop::LocalTarget));
  EXPECT_THAT(unproven.HopDetail,
              StartsWith("the served certificate was not compared with an installed one; local: "));
}

TEST(CheckRoute, ConfigurationHopBeforeAnyProbe) {
  // The single route serves both halves: asking for "api" finds no route, and asking for "web"
  // finds one in a tunnel without a hostname.
  auto cfg = configWith("", {{"web", "127.0.0.1:1"}});
  FakeDNS dns;
  auto unknown = run(detail::checkRoute(Context(), cfg, "api", dns.options()));
  EXPECT_EQ(HopName(unknown.FailedHop), HopName(Hop::Configuration));
  EXPECT_EQ(unknown.HopDetail, "no route named \"api\"");
  auto noHost = run(detail::checkRoute(Context(), cfg, "web", dns.options()));
  EXPECT_EQ(HopName(noHost.FailedHop), HopName(Hop::Configuration));
  EXPECT_EQ(noHost.PublicError, "no public hostname");
  EXPECT_EQ(noHost.HopDetail, "the tunnel has no public hostname yet");
  EXPECT_TRUE(dns.lookups().empty());
}

// ---------------------------------------------------------------------------------------------
// Coroutine form on the caller's executor

TEST(CheckAsync, RunsBesideOtherWorkOnTheCallersExecutor) {
  testing::TcpTarget target(testing::TcpTarget::Mode::CloseAtOnce);
  auto cfg = configWith("", {{"web", target.target()}});
  asio::io_context io;
  std::optional<std::vector<RouteCheck>> all;
  std::optional<ProbeResult> local;
  const auto caller = std::this_thread::get_id();
  std::thread::id ranOn;
  // The coroutine uses the test's locals by reference. That holds because io.run() below returns
  // only after the coroutine has ended, with the locals still in scope.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        all = co_await async::CheckAll(Context(), cfg);
        local = co_await async::CheckLocal(Context(), target.target());
        ranOn = std::this_thread::get_id();
      },
      asio::detached);
  io.run();
  // The detached form drops an exception, which would leave this value unset. The check is
  // therefore what notices a coroutine that did not get through.
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_TRUE((*all)[0].LocalUp);
  EXPECT_EQ((*all)[0].PublicError, "no public hostname");
  EXPECT_EQ(local, (ProbeResult{true, ""}));
  // The thread was noted after both awaits. It being the caller's shows that the coroutine resumed
  // on the io_context it was started on and not on a thread of the probes.
  EXPECT_EQ(ranOn, caller);
}

}  // namespace
}  // namespace burrow::check
