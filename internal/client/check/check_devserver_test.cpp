// Route checks against the local tunnel server: the public probe goes through the server's
// visitor listener and the bridge to the tunnel service's own TLS endpoint.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/client/check/check.h"
#include "internal/client/check/check_internal.h"
#include "internal/client/check/check_testsupport.h"
#include "internal/client/common/format.h"
#include "internal/client/common/logger.h"
#include "internal/client/config/config.h"
#include "internal/client/service/service.h"
#include "tests/support/devserver_process.h"

namespace burrow::check {
namespace {

using namespace testing::names;

// Every name under the tunnel's hostname leads to the server's visitor listener; everything
// else goes to the system resolver (only loopback literals are asked for here).
detail::Options toVisitorListener(const std::string& hostname, std::uint16_t port) {
  detail::Options o;
  // The host name and port are captured by value because the resolver is stored in the options and
  // called after this function has returned.
  o.resolve = [hostname, port](std::string_view host,
                               std::string_view) -> std::optional<std::vector<tcp::endpoint>> {
    // The "." in front of the suffix makes the match end at a label. With the hostname
    // "abc.tunnels.test", "web.abc.tunnels.test" matches and "xabc.tunnels.test" does not. The
    // comparison is by bytes, so a name in another letter case would not match.
    if (host == hostname || host.ends_with("." + hostname)) {
      return std::vector{tcp::endpoint(asio::ip::address_v4::loopback(), port)};
    }
    return std::nullopt;
  };
  return o;
}

// The tunnel service on a thread of its own, with its status reports observable.
class RunningService {
 public:
  // The handler is installed before the thread starts, so that the first status report cannot be
  // missed. The thread is started in the constructor's body, when the mutex and the condition
  // variable it reports through already exist, although they are declared after it.
  explicit RunningService(std::shared_ptr<service::Service> svc) : svc_(std::move(svc)) {
    svc_->SetStatusHandler([this](const tunnel::Status& s) {
      std::lock_guard lock(mu_);
      connected_ = s.Connected;
      cv_.notify_all();
    });
    auto [ctx, cancel] = withCancel(Context());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx] { svc_->Run(ctx); });
  }
  // The order matters. Run ends only when its context does, so cancelling comes before the join.
  // The handler captures this object, and the test holds the service longer than this object
  // lives, so the handler is taken out before the members go away.
  ~RunningService() {
    cancel_();
    thread_.join();
    svc_->SetStatusHandler(nullptr);
  }
  // Returns true as soon as the latest report says connected, also when that report came before
  // the call, and false when the time-out passes first.
  bool waitConnected(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return connected_; });
  }

 private:
  std::shared_ptr<service::Service> svc_;
  CancelFunc cancel_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  // The state of the last report, not a record of having ever been connected; guarded by mu_.
  bool connected_ = false;
};

// Drives the whole path twice: with the service attached both routes must pass locally and
// publicly, and after the service has stopped the same configuration must fail at the handshake
// while the local probe still passes. In between, one probe with a different trust setting shows
// that the success rested on the server's CA.
TEST(CheckAgainstDevServer, PublicCheckPassesOnlyThroughAnAttachedClient) {
  burrow::testsupport::DevServerOptions options;
  options.domain = "tunnels.test";
  auto dev = burrow::testsupport::DevServerProcess::Start(options);
  ASSERT_TRUE(dev) << dev.error().message();
  testing::TempDir dir;
  testing::TcpTarget target(testing::TcpTarget::Mode::CloseAtOnce);

  // A configuration with only the API and routes: the service creates the tunnel.
  const std::string path = dir.path() + "/config.json";
  {
    config::Config cfg;
    cfg.API = (*dev)->apiURL();
    ASSERT_TRUE(cfg.AddRoute("web", target.target(), ""));
    ASSERT_TRUE(cfg.AddRoute("@", target.target(), ""));
    auto saved = cfg.Save(path);
    ASSERT_TRUE(saved) << saved.error().message();
  }
  // The log lines and their mutex are shared with the logger's callback, so they live as long as
  // the service keeps the logger. The service writes from its own thread while the test reads,
  // hence the mutex.
  auto lines = std::make_shared<std::vector<std::string>>();
  auto linesMu = std::make_shared<std::mutex>();
  auto logger = std::make_shared<Logger>([lines, linesMu](std::string_view entry) {
    std::lock_guard lock(*linesMu);
    lines->emplace_back(entry);
  });
  auto serviceLog = [&] {
    std::lock_guard lock(*linesMu);
    std::string all;
    for (const auto& l : *lines) all += l + "\n";
    return all;
  };
  auto svc = service::NewService(path, "check-test", logger);
  ASSERT_TRUE(svc) << svc.error().message();

  // The probes verify against the roots this variable names. Without it the chain served through
  // the tunnel would end in an unknown CA, as the last check inside the block below shows.
  testing::ScopedEnv certFile("SSL_CERT_FILE", (*dev)->caPath());
  // Declared outside the block, since the check after the service has stopped still needs the
  // hostname and the routes.
  std::shared_ptr<const config::Config> cfg;
  {
    RunningService running(*svc);
    ASSERT_TRUE(running.waitConnected(20s)) << serviceLog() << "\n" << (*dev)->log();
    cfg = (*svc)->Config();
    ASSERT_FALSE(cfg->Hostname.empty());

    // The temporary context and options must outlive the awaitable. They do, because temporaries
    // live to the end of the full expression and run finishes the coroutine within it.
    auto results = run(
        detail::checkAll(Context(), *cfg, toVisitorListener(cfg->Hostname, (*dev)->publicPort())));
    ASSERT_EQ(results.size(), 2u);
    // The routes were added as "web", "@", but results come in byte order: "@" is 0x40 and "w" is
    // 0x77.
    EXPECT_EQ(results[0].Route, "@");
    EXPECT_EQ(results[1].Route, "web");
    for (const auto& r : results) {
      SCOPED_TRACE(r.Route);
      EXPECT_TRUE(r.LocalUp) << r.LocalError;
      EXPECT_TRUE(r.PublicUp) << r.PublicError << "\nservice log:\n"
                              << serviceLog() << "\nserver log:\n"
                              << (*dev)->log();
    }
    // The two escaped bytes are the UTF-8 form of the middle dot.
    EXPECT_EQ(CheckSummary(results), "local 2/2 up \xc2\xb7 public 2/2 up");

    // Trusting only the system's roots, the server's CA is unknown.
    testing::ScopedEnv systemRoots("SSL_CERT_FILE", std::nullopt);
    auto untrusted = run(detail::checkPublic(
        Context(), cfg->RouteURL("web"), toVisitorListener(cfg->Hostname, (*dev)->publicPort())));
    EXPECT_FALSE(untrusted.Up);
    EXPECT_THAT(untrusted.Detail, StartsWith("tls handshake: certificate verify failed: "));
  }

  // With the service stopped the server has no bridge to pass the visitor to.
  auto start = std::chrono::steady_clock::now();
  auto r = run(detail::checkRoute(Context(), *cfg, "web",
                                  toVisitorListener(cfg->Hostname, (*dev)->publicPort())));
  // The local target answers at once, so the check is bounded by the public dial's 5 s and the
  // handshake's 5 s. A bound of 12 s leaves some room above those 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 12s);
  // The target belongs to the test and not to the service, so stopping the service leaves the
  // local probe untouched.
  EXPECT_TRUE(r.LocalUp) << r.LocalError;
  EXPECT_FALSE(r.PublicUp);
  EXPECT_THAT(r.PublicError, StartsWith("tls handshake: "));
}

// One case per hop of a visitor's way, each with the peer that makes it fail: the tunnel server
// with the service attached and then without it, a loopback TLS server with another certificate
// valid for the name, a refusing port and a name that does not resolve.
TEST(CheckAgainstDevServer, NamesTheFailingHopAndComparesFingerprints) {
  burrow::testsupport::DevServerOptions options;
  options.domain = "tunnels.test";
  auto dev = burrow::testsupport::DevServerProcess::Start(options);
  ASSERT_TRUE(dev) << dev.error().message();
  testing::TempDir dir;
  testing::TcpTarget target(testing::TcpTarget::Mode::ReadUntilEOF);
  const std::string refused = format("127.0.0.1:%d", testing::refusedPort());

  const std::string path = dir.path() + "/config.json";
  {
    config::Config cfg;
    cfg.API = (*dev)->apiURL();
    ASSERT_TRUE(cfg.AddRoute("web", target.target(), ""));
    ASSERT_TRUE(cfg.AddRoute("down", refused, ""));
    auto saved = cfg.Save(path);
    ASSERT_TRUE(saved) << saved.error().message();
  }
  auto svc =
      service::NewService(path, "check-test", std::make_shared<Logger>([](std::string_view) {}));
  ASSERT_TRUE(svc) << svc.error().message();
  // The same file is given to the probe as the installed certificate and to the openssl command
  // for the expected fingerprint.
  const std::string certFile = config::ConfigPaths(path).Cert;

  // Another server for the tunnel's names, trusted through a CA of the test's own.
  identity::testca::TestCA otherCA;
  const std::string otherCAFile = dir.write("other-ca.pem", otherCA.certificatePEM());

  enum class Stage { Attached, Detached };
  enum class Peer { VisitorListener, Impostor, RefusedPort, NoSuchHost };
  enum class Trust { ServerCA, OtherCA, SystemRoots };
  // Which leaf the probe must have seen. This is separate from success: the untrusted case fails
  // verification and still reports the installed leaf's fingerprint.
  enum class Served { Installed, Impostor, Nothing };
  struct Case {
    const char* name;
    Stage stage;
    std::string route;
    Peer peer;
    Trust trust;
    Hop want;
    // Local and public results are set apart from the failed hop. In the "target down" case the
    // handshake succeeds, so the public side is up although the hop is LocalTarget.
    bool wantLocalUp;
    bool wantPublicUp;
    Served served;
    std::string publicError;  // a part of PublicError, or "" for none at all
    std::string hopDetail;    // a part of HopDetail
  };
  const std::vector<Case> cases = {
      {"all good", Stage::Attached, "web", Peer::VisitorListener, Trust::ServerCA, Hop::None, true,
       true, Served::Installed, "", ""},
      {"target down", Stage::Attached, "down", Peer::VisitorListener, Trust::ServerCA,
       Hop::LocalTarget, false, true, Served::Installed, "",
       "the bridged connection was closed right after the handshake; local: dial tcp"},
      {"untrusted certificate", Stage::Attached, "web", Peer::VisitorListener, Trust::SystemRoots,
       Hop::TLSTrust, true, false, Served::Installed, "tls handshake: certificate verify failed",
       ""},
      {"different certificate", Stage::Attached, "web", Peer::Impostor, Trust::OtherCA,
       Hop::OtherCertificate, true, false, Served::Impostor, std::string(otherCertificateAnswers),
       "not the one installed here"},
      {"closed port", Stage::Attached, "web", Peer::RefusedPort, Trust::ServerCA, Hop::TCPConnect,
       true, false, Served::Nothing, "connection refused", ""},
      {"unknown name", Stage::Attached, "web", Peer::NoSuchHost, Trust::ServerCA,
       Hop::NameResolution, true, false, Served::Nothing, "no such host", ""},
      {"no bridge attached", Stage::Detached, "web", Peer::VisitorListener, Trust::ServerCA,
       Hop::BridgeNotAttached, true, false, Served::Nothing,
       "tls handshake: ", "unrecognized_name"},
  };

  // These three are captured by reference and filled once the service has connected, because the
  // certificate for the impostor needs the hostname. No case may run before that.
  std::shared_ptr<const config::Config> cfg;
  std::optional<testing::TlsServer> impostor;
  std::string impostorFile;
  auto runCase = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    const std::string hostname = cfg->Hostname;
    // Stays empty for a name that does not resolve.
    std::optional<tcp::endpoint> to;
    switch (c.peer) {
      case Peer::VisitorListener:
        to = tcp::endpoint(asio::ip::address_v4::loopback(), (*dev)->publicPort());
        break;
      case Peer::Impostor:
        to = impostor->endpoint();
        break;
      case Peer::RefusedPort:
        to = tcp::endpoint(asio::ip::address_v4::loopback(), testing::refusedPort());
        break;
      case Peer::NoSuchHost:
        break;
    }
    detail::Options o;
    o.certFile = certFile;
    o.resolve = [hostname, to](std::string_view host,
                               std::string_view) -> std::optional<std::vector<tcp::endpoint>> {
      if (host != hostname && !host.ends_with("." + hostname)) return std::nullopt;
      // An empty list means that the lookup found nothing, which gives "no such host". Returning
      // nullopt here would hand the name to the system resolver instead.
      if (!to) return std::vector<tcp::endpoint>{};
      return std::vector{*to};
    };
    // Left empty for SystemRoots, so that no certificate file is named and the test's CAs are
    // unknown.
    std::optional<std::string> trust;
    if (c.trust == Trust::ServerCA) trust = (*dev)->caPath();
    if (c.trust == Trust::OtherCA) trust = otherCAFile;
    testing::ScopedEnv certEnv("SSL_CERT_FILE", trust);

    auto r = run(detail::checkRoute(Context(), *cfg, c.route, o));
    // Compares the names of the hops, so that a failure prints readable text instead of an enum's
    // number.
    EXPECT_EQ(HopName(r.FailedHop), HopName(c.want)) << r.HopDetail << " / " << r.PublicError;
    EXPECT_EQ(r.LocalUp, c.wantLocalUp) << r.LocalError;
    EXPECT_EQ(r.PublicUp, c.wantPublicUp) << r.PublicError;
    // An empty expectation means different things for the two texts: PublicError must then be
    // empty, while an empty hopDetail matches whatever HopDetail holds.
    if (c.publicError.empty()) {
      EXPECT_EQ(r.PublicError, "");
    } else {
      EXPECT_THAT(r.PublicError, HasSubstr(c.publicError));
    }
    EXPECT_THAT(r.HopDetail, HasSubstr(c.hopDetail));

    // Both fingerprints as the openssl command prints them for the files.
    const auto installed = testing::opensslFingerprint(certFile);
    ASSERT_TRUE(installed.has_value());
    EXPECT_EQ(r.InstalledFingerprint, *installed);
    switch (c.served) {
      case Served::Installed:
        EXPECT_EQ(r.ServedFingerprint, *installed);
        break;
      case Served::Impostor: {
        const auto other = testing::opensslFingerprint(impostorFile);
        ASSERT_TRUE(other.has_value());
        EXPECT_EQ(r.ServedFingerprint, *other);
        EXPECT_NE(r.ServedFingerprint, r.InstalledFingerprint);
        break;
      }
      case Served::Nothing:
        EXPECT_EQ(r.ServedFingerprint, "");
        break;
    }
  };

  {
    RunningService running(*svc);
    ASSERT_TRUE(running.waitConnected(20s)) << (*dev)->log();
    cfg = (*svc)->Config();
    ASSERT_FALSE(cfg->Hostname.empty());
    // The impostor's leaf covers the bare hostname and one label below it. Chain and name
    // therefore verify under the other CA, and only the fingerprint can give it away.
    auto leaf = testing::issueFor(otherCA, {cfg->Hostname, "*." + cfg->Hostname});
    impostorFile = dir.write("impostor.pem", leaf.certPEM);
    impostor.emplace(leaf, testing::TlsServer::Mode::Handshake);
    for (const auto& c : cases) {
      if (c.stage == Stage::Attached) runCase(c);
    }
  }
  // The server tells when it has let go of the bridge.
  ASSERT_TRUE((*dev)->waitForLog("bridge closed: tunnel " + cfg->TunnelID, 20s)) << (*dev)->log();
  // Runs after the service has stopped and the server has logged the closed bridge. Started
  // earlier, a visitor might still be passed to the old bridge.
  for (const auto& c : cases) {
    if (c.stage == Stage::Detached) runCase(c);
  }
}

}  // namespace
}  // namespace burrow::check
