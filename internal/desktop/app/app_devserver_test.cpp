// One whole run of the window against the local tunnel server: Start, "Connected" with the
// session filled in, the tunnel's hostname shown, a visitor served through the route (curl
// through the public port) and the route's checks green.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>

#include "internal/client/check/check_internal.h"
#include "internal/client/config/config.h"
#include "internal/desktop/app/app.h"
#include "internal/desktop/app/main_window.h"
#include "internal/desktop/logwriter/logwriter.h"
#include "internal/desktop/ui/emphasis.h"
#include "internal/desktop/ui/messages.h"
#include "tests/support/devserver_process.h"

using burrow::desktop::App;
using burrow::desktop::AppOptions;

namespace {

// Puts the real tunnel service through a full run: a server process, an App without a fake, and a
// small web target on its own thread. The configuration starts with only the API address and one
// route; the hostname appears after Start, and the later steps build their expectations from it.
// The server and its CA variable must be in place before the App is built, and the run must end
// before the locals go away. This limit exceeds curl's own 20 seconds, so a stuck transfer ends
// with curl's error first.
constexpr int waitMs = 30000;
const QByteArray page = "hello from the local target\n";

// A loopback HTTP target on its own thread: one fixed answer per connection.
class WebTarget {
 public:
  // Any failure leaves port_ at 0 and the thread unstarted, so a caller has to check port() before
  // using the target.
  WebTarget() {
    // Close-on-exec keeps the listener out of child processes such as curl.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The address has port 0, so the kernel picks a free one and getsockname reads it back.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    // Started last: fd_ and port_ are set by now and do not change while the thread runs, so they
    // need no lock.
    thread_ = std::thread([this] { serve(); });
  }
  ~WebTarget() {
    // The flag is set before the shutdown, which wakes a blocked accept with an error and so ends
    // serve.
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    // Joining before the close keeps the descriptor's number from being reused while serve may
    // still pass it to accept. The thread is not joinable when the constructor gave up early.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    while (!stopping_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      // A request may arrive in pieces, so the blank line that ends the headers is searched for in
      // all that was read so far.
      while (request.find("\r\n\r\n") == std::string::npos) {
        auto n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      // The length tells the client where the body ends, and "Connection: close" that the next
      // request needs a new connection.
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(page.size()) +
          "\r\nConnection: close\r\n\r\n" + page.toStdString();
      [[maybe_unused]] auto w = ::write(c, answer.data(), answer.size());
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor sets it on the test's thread while serve reads it on its own.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace

class AppDevServerTest : public QObject {
  Q_OBJECT

 private slots:
  void startToConnectedServesTheRoute() {
    auto srv = burrow::testsupport::DevServerProcess::Start();
    QVERIFY2(srv.has_value(), srv ? "" : srv.error().message().c_str());
    auto& server = **srv;
    // The checks and the service trust the local server's CA, as scripts/run sets it up.
    qputenv("SSL_CERT_FILE", QByteArray::fromStdString(server.caPath()));

    // Declared before the App and so destroyed after it: the target still answers while the app
    // shuts down.
    WebTarget target;
    QVERIFY(target.port() > 0);
    QTemporaryDir dir;
    const std::string configPath = dir.filePath("burrow/config.json").toStdString();
    burrow::config::Config cfg;
    cfg.API = server.apiURL();
    QVERIFY(cfg.AddRoute("web", "127.0.0.1:" + std::to_string(target.port()), ""));
    QVERIFY(cfg.Save(configPath));

    burrow::desktop::MessageRecorder messages;
    AppOptions o;
    o.configPath = configPath;
    // Far below the default of 5 seconds, which shortens the waits for whatever the periodic
    // refresh brings.
    o.refreshPeriod = std::chrono::milliseconds(200);
    // The route's public URL has no port; the probe reaches the server's public port instead.
    const auto publicPort = static_cast<unsigned short>(server.publicPort());
    // Runs the client's own checkAll and changes only how names resolve.
    o.routeChecks.check = [publicPort](const burrow::Context& ctx,
                                       const burrow::config::Config& snapshot) {
      burrow::check::detail::Options opts;
      const std::string host = snapshot.Hostname;
      opts.resolve = [host, publicPort](std::string_view name, std::string_view)
          -> std::optional<std::vector<boost::asio::ip::tcp::endpoint>> {
        // "web." plus the hostname ends with the hostname and gets the loopback endpoint; other
        // names get no override.
        if (!name.ends_with(host)) return std::nullopt;
        return std::vector{
            boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), publicPort)};
      };
      // A private io_context turns the coroutine into a plain call: run returns once the work is
      // done, so out is filled by then and the reference to it stays valid.
      boost::asio::io_context io;
      std::vector<burrow::check::RouteCheck> out;
      boost::asio::co_spawn(io, burrow::check::detail::checkAll(ctx, snapshot, opts),
                            [&](std::exception_ptr, std::vector<burrow::check::RouteCheck> r) {
                              out = std::move(r);
                            });
      io.run();
      return out;
    };
    App app(o);
    app.startUp(false);
    auto label = [&](const char* name) {
      return app.mainWindow()->findChild<QLabel*>(QLatin1String(name));
    };
    QCOMPARE(label("stateLabel")->text(), QStringLiteral("Stopped"));
    QTest::mouseClick(app.mainWindow()->findChild<QPushButton*>("startButton"), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(label("stateLabel")->text(), QStringLiteral("Connected"), waitMs);
    QVERIFY2(label("sessionLabel")->text().startsWith("ses_"),
             qPrintable(label("sessionLabel")->text()));
    QVERIFY(label("sessionLabel")->text().contains(" since "));

    QTRY_VERIFY_WITH_TIMEOUT(label("tunnelLabel")->text().endsWith(".localhost"), waitMs);
    const QString host = label("tunnelLabel")->text();
    QCOMPARE(QString::fromStdString(app.cfg().Hostname), host);
    QVERIFY(label("certLabel")->text() != QStringLiteral("(no certificate)"));
    // The link may not exist yet, so the lookup is tested for null before its text is read.
    QTRY_VERIFY_WITH_TIMEOUT(
        label("routeLink") != nullptr && label("routeLink")->text().contains("https://web." + host),
        waitMs);

    QTRY_VERIFY_WITH_TIMEOUT(
        burrow::desktop::emphasisOf(label("checkSummary")) == burrow::desktop::Emphasis::Success,
        waitMs);
    QCOMPARE(label("checkSummary")->text(), QStringLiteral("local 1/1 up \u00b7 public 1/1 up"));

    const QString name = "web." + host;
    const QString port = QString::number(server.publicPort());
    QProcess curl;
    // The --resolve option maps the name to loopback without DNS, while the URL keeps the name, so
    // the TLS handshake and the certificate check use the route's real hostname.
    curl.start("curl", {"-sS", "--max-time", "20", "--cacert",
                        QString::fromStdString(server.caPath()), "--resolve",
                        name + ":" + port + ":127.0.0.1", "https://" + name + ":" + port + "/"});
    // The event loop keeps running meanwhile, as it does for a user.
    QTRY_VERIFY_WITH_TIMEOUT(curl.state() == QProcess::NotRunning, waitMs);
    QVERIFY2(curl.exitCode() == 0,
             qPrintable(curl.readAllStandardError() + "\n" +
                        QString::fromStdString(server.log() + "\n" + app.logWriter()->text(50))));
    QCOMPARE(curl.readAllStandardOutput(), page);
    QCOMPARE(messages.count(), std::size_t(0));

    app.mainWindow()->close();
    // Waits for the run to end; the server's log then confirms that its side saw the bridge close.
    QVERIFY(app.waitForRuns(std::chrono::milliseconds(waitMs)));
    QVERIFY(server.waitForLog("bridge closed", std::chrono::milliseconds(waitMs)));
    qunsetenv("SSL_CERT_FILE");
  }
};

QTEST_MAIN(AppDevServerTest)
#include "app_devserver_test.moc"
