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
#include "internal/client/common/logger.h"
#include "internal/client/service/service.h"
#include "tests/support/devserver_process.h"

namespace burrow::check {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::run;
using ::testing::StartsWith;

// Every name under the tunnel's hostname leads to the server's visitor listener; everything
// else goes to the system resolver (only loopback literals are asked for here).
detail::Options toVisitorListener(const std::string& hostname, std::uint16_t port) {
  detail::Options o;
  o.resolve = [hostname, port](std::string_view host,
                               std::string_view) -> std::optional<std::vector<tcp::endpoint>> {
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
  ~RunningService() {
    cancel_();
    thread_.join();
    svc_->SetStatusHandler(nullptr);
  }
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
  bool connected_ = false;
};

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

  testing::ScopedEnv certFile("SSL_CERT_FILE", (*dev)->caPath());
  std::shared_ptr<const config::Config> cfg;
  {
    RunningService running(*svc);
    ASSERT_TRUE(running.waitConnected(20s)) << serviceLog() << "\n" << (*dev)->log();
    cfg = (*svc)->Config();
    ASSERT_FALSE(cfg->Hostname.empty());

    auto results = run(
        detail::checkAll(Context(), *cfg, toVisitorListener(cfg->Hostname, (*dev)->publicPort())));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].Route, "@");
    EXPECT_EQ(results[1].Route, "web");
    for (const auto& r : results) {
      SCOPED_TRACE(r.Route);
      EXPECT_TRUE(r.LocalUp) << r.LocalError;
      EXPECT_TRUE(r.PublicUp) << r.PublicError << "\nservice log:\n"
                              << serviceLog() << "\nserver log:\n"
                              << (*dev)->log();
    }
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
  EXPECT_LT(std::chrono::steady_clock::now() - start, 12s);
  EXPECT_TRUE(r.LocalUp) << r.LocalError;
  EXPECT_FALSE(r.PublicUp);
  EXPECT_THAT(r.PublicError, StartsWith("tls handshake: "));
}

}  // namespace
}  // namespace burrow::check
