// The window against a fake tunnel service: start-up with missing and broken configurations,
// the status states, the banner of the command-line client, the refresh that must not stack
// error dialogs, the certificate text and the quit signals.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDesktopServices>
#include <QDialog>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QtTest>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "internal/client/common/timefmt.h"
#include "internal/desktop/app/app.h"
#include "internal/desktop/app/format_cert.h"
#include "internal/desktop/app/main_window.h"
#include "internal/desktop/app/quit_signals.h"
#include "internal/desktop/app/testing/app_harness.h"
#include "internal/desktop/app/testing/fake_service.h"
#include "internal/desktop/logwriter/logwriter.h"
#include "internal/desktop/ui/dot.h"
#include "internal/desktop/ui/emphasis.h"
#include "internal/desktop/ui/messages.h"

extern char** environ;

using burrow::desktop::App;
using burrow::desktop::AppOptions;
using burrow::desktop::MessageKind;
using burrow::desktop::MessageRecorder;
using burrow::desktop::testing::FakeService;
using burrow::desktop::testing::waitMs;
using burrow::desktop::testing::writeFile;

namespace {

// A child process running exe (a copy of sleep), killed and reaped when the object goes.
class Child {
 public:
  explicit Child(const std::string& exe) {
    std::string arg0 = exe, arg1 = "60";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    if (posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // Reaps the child if it has ended: the signal that ended it (-1 for an exit), 0 while it runs.
  int endedBy() {
    int status = 0;
    if (endedBy_ == 0 && pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      endedBy_ = WIFSIGNALED(status) ? WTERMSIG(status) : -1;
    }
    return endedBy_;
  }
  // Kills and reaps it now; its pid then names no process.
  void end() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int endedBy_ = 0;
};

// Receives the URLs the window hands to the desktop.
class UrlSink : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> urls;
 public slots:
  void open(const QUrl& url) { urls << url; }
};

}  // namespace

class AppTest : public QObject, protected burrow::desktop::testing::AppHarness {
  Q_OBJECT

 private:
  std::vector<burrow::desktop::ShownMessage> errors() const {
    std::vector<burrow::desktop::ShownMessage> out;
    for (const auto& m : messages_->messages())
      if (m.kind == MessageKind::Error) out.push_back(m);
    return out;
  }

 private slots:
  void init() { QVERIFY(setUpApp()); }
  void cleanup() { tearDownApp(); }

  void missingConfigurationStartsEmpty() {
    App& app = startApp(fakeOptions());
    QCOMPARE(messages_->count(), std::size_t(0));
    QCOMPARE(app.mainWindow()->windowTitle(), QStringLiteral("Burrow"));
    QCOMPARE(app.mainWindow()->size(), QSize(920, 680));
    QCOMPARE(text("apiLabel"), QStringLiteral("(not set)"));
    QCOMPARE(text("tunnelLabel"), QStringLiteral("(no tunnel yet)"));
    QCOMPARE(text("certLabel"), QStringLiteral("(no certificate)"));
    QCOMPARE(text("stateLabel"), QStringLiteral("Stopped"));
    QCOMPARE(text("sessionLabel"), QString());
    QCOMPARE(text("configLabel").remove(QChar(0x200B)), QString::fromStdString(configPath()));
    QCOMPARE(text("versionLabel"), QStringLiteral("client 0.2.1"));
    QVERIFY(find<QLabel>("lastError")->isHidden());
    QVERIFY(find<QWidget>("banner")->isHidden());
    QCOMPARE(find<QPushButton>("startButton")->text(), QStringLiteral("&Start"));
    QCOMPARE(find<QPushButton>("startButton")->property("burrowIcon").toString(),
             QStringLiteral("media-playback-start"));
    QVERIFY(app.service() != nullptr);
    QVERIFY(fake_->configsSet() >= 1);
  }

  void invalidConfigurationShowsItsErrorTwiceAndHasNoService() {
    writeFile(configPath(), "{\"api\": ");
    AppOptions o;  // the real service, which fails on the same file
    o.configPath = configPath();
    App& app = startApp(o);
    QCOMPARE(app.service(), nullptr);
    auto shown = errors();
    QCOMPARE(shown.size(), std::size_t(2));
    QVERIFY2(shown[0].text.contains(QString::fromStdString(configPath())),
             qPrintable(shown[0].text));
    QCOMPARE(shown[1].text, shown[0].text);
    QCOMPARE(text("apiLabel"), QStringLiteral("(not set)"));
    QCOMPARE(text("tunnelLabel"), QStringLiteral("(no tunnel yet)"));
    QCOMPARE(text("certLabel"), QStringLiteral("(no certificate)"));
    QCOMPARE(text("stateLabel"), QStringLiteral("Stopped"));

    // Fixed on disk, the file loads again, but the service is not created afterwards: Start
    // explains instead of starting.
    messages_->clear();
    writeFile(configPath(), "{\"api\": \"https://api.example.com\"}\n");
    app.refresh();
    QCOMPARE(text("apiLabel"), QStringLiteral("https://api.example.com"));
    QCOMPARE(messages_->count(), std::size_t(0));
    click("startButton");
    QCOMPARE(messages_->count(), std::size_t(1));
    QVERIFY2(messages_->last().text.startsWith("cannot start the tunnel service: config "),
             qPrintable(messages_->last().text));
    QVERIFY(!app.isRunning());
    QCOMPARE(text("stateLabel"), QStringLiteral("Stopped"));
  }

  void invalidConfigurationDoesNotStackDialogs() {
    writeFile(configPath(), "{\"api\": ");
    AppOptions o;
    o.configPath = configPath();
    o.refreshPeriod = std::chrono::milliseconds(10);
    App& app = startApp(o);
    QCOMPARE(errors().size(), std::size_t(2));
    auto* timer = app.mainWindow()->findChild<QTimer*>(QStringLiteral("refreshTimer"));
    QVERIFY(timer != nullptr);
    QSignalSpy ticks(timer, &QTimer::timeout);
    QTRY_VERIFY_WITH_TIMEOUT(ticks.count() >= 5, waitMs);
    QCOMPARE(errors().size(), std::size_t(2));

    // Dismissed: the next tick shows it once more, and then again only after a dismissal.
    messages_->closeAll();
    QTRY_COMPARE_WITH_TIMEOUT(errors().size(), std::size_t(3), waitMs);
    ticks.clear();
    QTRY_VERIFY_WITH_TIMEOUT(ticks.count() >= 5, waitMs);
    QCOMPARE(errors().size(), std::size_t(3));

    // Another message replaces the open dialog instead of stacking on it.
    writeFile(configPath(), "[1, 2]");
    QTRY_COMPARE_WITH_TIMEOUT(errors().size(), std::size_t(4), waitMs);
    QVERIFY(errors()[3].text != errors()[2].text);
    QTRY_VERIFY_WITH_TIMEOUT(errors()[2].box.isNull() || !errors()[2].box->isVisible(), waitMs);
    ticks.clear();
    QTRY_VERIFY_WITH_TIMEOUT(ticks.count() >= 5, waitMs);
    QCOMPARE(errors().size(), std::size_t(4));
  }

  void statusStates_data() {
    QTest::addColumn<bool>("running");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<QString>("lastError");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("icon");
    QTest::addColumn<bool>("green");
    QTest::newRow("stopped") << false << false << ""
                             << "Stopped"
                             << "&Start"
                             << "media-playback-start" << false;
    QTest::newRow("stopped with error") << false << false << "fatal attach error: bad_token"
                                        << "Stopped"
                                        << "&Start"
                                        << "media-playback-start" << false;
    QTest::newRow("connecting with error") << true << false << "attach: dial: connection refused"
                                           << "Connecting\u2026"
                                           << "&Stop"
                                           << "media-playback-stop" << false;
    QTest::newRow("connected") << true << true << ""
                               << "Connected"
                               << "&Stop"
                               << "media-playback-stop" << true;
    QTest::newRow("connected with error") << true << true << "session: read timed out"
                                          << "Connected"
                                          << "&Stop"
                                          << "media-playback-stop" << true;
  }

  void statusStates() {
    QFETCH(bool, running);
    QFETCH(bool, connected);
    QFETCH(QString, lastError);
    QFETCH(QString, state);
    QFETCH(QString, button);
    QFETCH(QString, icon);
    QFETCH(bool, green);
    qputenv("TZ", "UTC-3");
    tzset();
    writeFile(configPath(), "{\"api\": \"https://api.example.com\"}\n");
    App& app = startApp(fakeOptions());
    if (running) {
      click("startButton");
      QCOMPARE(text("stateLabel"), QStringLiteral("Provisioning\u2026"));
      QTRY_COMPARE_WITH_TIMEOUT(fake_->runsActive(), 1, waitMs);
    }
    burrow::service::Status status;
    status.Connected = connected;
    status.LastError = lastError.toStdString();
    if (connected) {
      status.Session = "ses_42";
      status.LastConnectedAt = *burrow::parseRFC3339("2026-03-04T05:06:07Z");
    }
    fake_->report(status);
    QTRY_COMPARE_WITH_TIMEOUT(text("lastError"), lastError, waitMs);
    QTRY_COMPARE_WITH_TIMEOUT(text("stateLabel"), state, waitMs);
    QCOMPARE(text("sessionLabel"), connected ? QStringLiteral("ses_42 since 08:06:07") : QString());
    QCOMPARE(find<QPushButton>("startButton")->text(), button);
    QCOMPARE(find<QPushButton>("startButton")->property("burrowIcon").toString(), icon);
    QVERIFY(find<QPushButton>("startButton")->isEnabled());
    auto* dot = find<burrow::desktop::StatusDot>("dot");
    QCOMPARE(dot->color(), green ? burrow::desktop::dotGreen() : burrow::desktop::dotGray());
    QCOMPARE(find<QLabel>("lastError")->isHidden(), lastError.isEmpty());
    QCOMPARE(text("lastError"), lastError);
    QCOMPARE(app.isRunning(), running);
    QCOMPARE(errors().size(), std::size_t(0));
    qunsetenv("TZ");
    tzset();
  }

  void connectedWithEmptySessionShowsSince() {
    qputenv("TZ", "UTC0");
    tzset();
    writeFile(configPath(), "{\"api\": \"https://api.example.com\"}\n");
    startApp(fakeOptions(), true);
    burrow::service::Status status;
    status.Connected = true;
    status.LastConnectedAt = *burrow::parseRFC3339("2026-03-04T23:59:58Z");
    fake_->report(status);
    QTRY_COMPARE_WITH_TIMEOUT(text("sessionLabel"), QStringLiteral(" since 23:59:58"), waitMs);
    qunsetenv("TZ");
    tzset();
  }

  void stopWhileConnectedShowsNoErrorAndEndsStopped() {
    writeFile(configPath(), "{\"api\": \"https://api.example.com\"}\n");
    App& app = startApp(fakeOptions());
    click("startButton");
    click("startButton");  // a second tap while running stops; a third starts again below
    QTRY_COMPARE_WITH_TIMEOUT(text("stateLabel"), QStringLiteral("Stopped"), waitMs);
    QVERIFY(app.waitForRuns(std::chrono::milliseconds(waitMs)));
    QCOMPARE(fake_->runsStarted(), 1);

    click("startButton");
    QTRY_COMPARE_WITH_TIMEOUT(fake_->runsActive(), 1, waitMs);
    app.start();  // already running: nothing new
    burrow::service::Status up;
    up.Connected = true;
    up.Session = "ses_1";
    fake_->report(up);
    QTRY_COMPARE_WITH_TIMEOUT(text("stateLabel"), QStringLiteral("Connected"), waitMs);
    QCOMPARE(fake_->runsStarted(), 2);
    // The connected state wins over the run flag until the service reports the disconnection.
    fake_->setReportOnCancel(false);
    click("startButton");
    QVERIFY(!app.isRunning());
    QCOMPARE(text("stateLabel"), QStringLiteral("Connected"));
    QVERIFY(app.waitForRuns(std::chrono::milliseconds(waitMs)));
    fake_->report(burrow::service::Status{});
    QTRY_COMPARE_WITH_TIMEOUT(text("stateLabel"), QStringLiteral("Stopped"), waitMs);
    QCOMPARE(find<QPushButton>("startButton")->text(), QStringLiteral("&Start"));
    QVERIFY(app.waitForRuns(std::chrono::milliseconds(waitMs)));
    QCoreApplication::processEvents();
    QCOMPARE(errors().size(), std::size_t(0));
  }

  void runErrorIsShownAndEndsStopped() {
    writeFile(configPath(), "{\"api\": \"https://api.example.com\"}\n");
    App& app = startApp(fakeOptions());
    click("startButton");
    QTRY_COMPARE_WITH_TIMEOUT(fake_->runsActive(), 1, waitMs);
    burrow::service::Status failed;
    failed.LastError = "create tunnel: api 503 Unavailable";
    fake_->report(failed);
    fake_->finishRun(burrow::Error("create tunnel: api 503 Unavailable"));
    QTRY_COMPARE_WITH_TIMEOUT(errors().size(), std::size_t(1), waitMs);
    QCOMPARE(errors()[0].text, QStringLiteral("create tunnel: api 503 Unavailable"));
    QVERIFY(!app.isRunning());
    QCOMPARE(text("stateLabel"), QStringLiteral("Stopped"));
    QCOMPARE(text("lastError"), QStringLiteral("create tunnel: api 503 Unavailable"));
    QVERIFY(!find<QLabel>("lastError")->isHidden());
  }

  void widgetTreeInOrder() {
    App& app = startApp(fakeOptions());
    QLayout* content = app.mainWindow()->content();
    QStringList names;
    for (int i = 0; i < content->count(); ++i) {
      if (QWidget* w = content->itemAt(i)->widget()) {
        auto* label = qobject_cast<QLabel*>(w);
        names << (label != nullptr && w->objectName().isEmpty() ? label->text() : w->objectName());
      }
    }
    QCOMPARE(names, QStringList({"toolbar", "statusCard", "banner", "routeHeader", "routeList",
                                 "connections", "Log", "logScroll"}));
    auto* card = find<QGroupBox>("statusCard");
    QCOMPARE(card->title(), QStringLiteral("Status"));
    QVERIFY(find<QWidget>("routeBox")->parentWidget() == find<QWidget>("routeList"));
    QVERIFY(find<QWidget>("checkBar")->parentWidget() == find<QWidget>("routeList"));
    QCOMPARE(find<QPushButton>("checkNow")->text(), QStringLiteral("Check &now"));
    QCOMPARE(find<QPushButton>("checkNow")->property("burrowIcon").toString(),
             QStringLiteral("view-refresh"));
    QCOMPARE(find<QPushButton>("addRoute")->property("burrowIcon").toString(),
             QStringLiteral("list-add"));
    const QStringList toolbar = {"startButton", "refreshButton", "settingsButton", "importButton",
                                 "openLogButton"};
    const QStringList texts = {"&Start", "&Refresh", "Se&ttings", "&Import official profile",
                               "Open &log"};
    const QStringList icons = {"media-playback-start", "view-refresh", "preferences-system",
                               "document-import", "text-x-generic"};
    for (int i = 0; i < toolbar.size(); ++i) {
      auto* b = find<QPushButton>(qPrintable(toolbar[i]));
      QCOMPARE(b->text(), texts[i]);
      QCOMPARE(b->property("burrowIcon").toString(), icons[i]);
    }
    QCOMPARE(find<QPushButton>("stopCLI")->text(), QStringLiteral("Stop &CLI"));
    QCOMPARE(find<QLabel>("bannerLabel")->text(),
             QStringLiteral("The burrow CLI service is running and claims these routes. Stop it "
                            "to use the app."));
    QCOMPARE(burrow::desktop::emphasisOf(find<QLabel>("bannerLabel")),
             burrow::desktop::Emphasis::Warning);
  }

  void autostartWithoutApiOpensSettings() {
    App& app = startApp(fakeOptions(), true);
    auto* dialog = app.mainWindow()->findChild<QDialog*>(QStringLiteral("settingsDialog"));
    QVERIFY(dialog != nullptr);
    QVERIFY(dialog->isVisible());
    QVERIFY(!app.isRunning());
    QCOMPARE(fake_->runsStarted(), 0);
  }

  void toolbarOpensTheDialogs_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("dialog");
    QTest::newRow("settings") << "settingsButton"
                              << "settingsDialog";
    QTest::newRow("import") << "importButton"
                            << "importDialog";
    QTest::newRow("add route") << "addRoute"
                               << "addRouteDialog";
  }

  void toolbarOpensTheDialogs() {
    QFETCH(QString, button);
    QFETCH(QString, dialog);
    App& app = startApp(fakeOptions());
    click(qPrintable(button));
    auto* d = app.mainWindow()->findChild<QDialog*>(dialog);
    QVERIFY(d != nullptr);
    QVERIFY(d->isVisible());
  }

  void connectedRunChecksTheRoutes() {
    writeFile(configPath(),
              "{\"api\": \"https://api.example.com\", \"hostname\": \"t1.example.com\", "
              "\"routes\": {\"web\": {\"target\": \"127.0.0.1:3000\"}}}\n");
    auto checks = std::make_shared<std::atomic<int>>(0);
    AppOptions o = fakeOptions();
    o.routeChecks.check = [checks](const burrow::Context&, const burrow::config::Config& cfg) {
      ++*checks;
      std::vector<burrow::check::RouteCheck> out;
      for (const auto& [name, route] : cfg.Routes) out.push_back({name, true, true, "", "", {}});
      return out;
    };
    startApp(o, true);
    QVERIFY(text("routeLink").contains(QStringLiteral(">https://web.t1.example.com</a>")));
    QCOMPARE(text("checkSummary"), QStringLiteral("Not checked yet"));
    QCOMPARE(checks->load(), 0);
    burrow::service::Status up;
    up.Connected = true;
    up.Session = "ses_9";
    fake_->report(up);
    QTRY_VERIFY_WITH_TIMEOUT(burrow::desktop::emphasisOf(find<QLabel>("checkSummary")) ==
                                 burrow::desktop::Emphasis::Success,
                             waitMs);
    QCOMPARE(
        text("checkSummary"),
        QString::fromStdString(burrow::check::CheckSummary({{"web", true, true, "", "", {}}})));
    QCOMPARE(checks->load(), 1);
    click("checkNow");
    QTRY_COMPARE_WITH_TIMEOUT(checks->load(), 2, waitMs);
  }

  void logPaneShowsTheFileAndNewLines() {
    const std::string logPath =
        std::filesystem::path(configPath()).parent_path().string() + "/burrow-desktop.log";
    writeFile(logPath, "2026/01/01 10:00:00 first\n\n2026/01/01 10:00:01 second\n");
    App& app = startApp(fakeOptions());
    auto* logText = find<QPlainTextEdit>("logText");
    QCOMPARE(logText->toPlainText(),
             QStringLiteral("2026/01/01 10:00:00 first\n2026/01/01 10:00:01 second"));
    app.logWriter()->Write("2026/01/01 10:00:02 third\n");
    QTRY_VERIFY_WITH_TIMEOUT(logText->toPlainText().endsWith("second\n2026/01/01 10:00:02 third"),
                             waitMs);
  }

  void autostartAndAutoConnect_data() {
    QTest::addColumn<QString>("config");
    QTest::addColumn<bool>("flag");
    QTest::addColumn<bool>("runs");
    QTest::newRow("flag") << "{\"api\": \"https://api.example.com\"}" << true << true;
    QTest::newRow("auto_connect")
        << "{\"api\": \"https://api.example.com\", \"auto_connect\": true}" << false << true;
    QTest::newRow("neither") << "{\"api\": \"https://api.example.com\"}" << false << false;
  }

  void autostartAndAutoConnect() {
    QFETCH(QString, config);
    QFETCH(bool, flag);
    QFETCH(bool, runs);
    writeFile(configPath(), config.toStdString());
    App& app = startApp(fakeOptions(), flag);
    QCOMPARE(app.isRunning(), runs);
    if (runs) QTRY_COMPARE_WITH_TIMEOUT(fake_->runsActive(), 1, waitMs);
    QCOMPARE(fake_->runsStarted(), runs ? 1 : 0);
  }

  void apiPasswordIsNeverShown() {
    writeFile(configPath(), "{\"api\": \"https://ann:s3cret@api.example.com/base\"}\n");
    startApp(fakeOptions());
    QCOMPARE(text("apiLabel"), QStringLiteral("https://ann:***@api.example.com/base"));
    QVERIFY(fake_->lastConfig().has_value());
    QCOMPARE(fake_->lastConfig()->API, std::string("https://ann:s3cret@api.example.com/base"));
  }

  void refreshShowsTheFileAndHandsItToTheService() {
    startApp(fakeOptions());
    const int before = fake_->configsSet();
    writeFile(configPath(),
              "{\"api\": \"https://api.example.com\", \"hostname\": \"abc.example.com\", "
              "\"certificate_expiry\": \"not a time\"}\n");
    click("refreshButton");
    QCOMPARE(text("apiLabel"), QStringLiteral("https://api.example.com"));
    QCOMPARE(text("tunnelLabel"), QStringLiteral("abc.example.com"));
    QCOMPARE(text("certLabel"), QStringLiteral("not a time"));
    QCOMPARE(fake_->configsSet(), before + 1);
    QCOMPARE(fake_->lastConfig()->Hostname, std::string("abc.example.com"));
  }

  void formatCertTable_data() {
    QTest::addColumn<QString>("tz");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("want");
    const QString cet = QStringLiteral("CET-1CEST,M3.5.0,M10.5.0/3");
    QTest::newRow("empty") << cet << ""
                           << "(no certificate)";
    QTest::newRow("not a time stamp") << cet << "next week"
                                      << "next week";
    QTest::newRow("date only") << cet << "2025-01-31"
                               << "2025-01-31";
    QTest::newRow("winter, next day") << cet << "2025-01-31T23:30:00Z"
                                      << "2025-02-01 00:30 CET";
    QTest::newRow("summer") << cet << "2025-06-01T12:03:59Z"
                            << "2025-06-01 14:03 CEST";
    QTest::newRow("offset") << cet << "2025-06-01T14:03:07.5+02:00"
                            << "2025-06-01 14:03 CEST";
    QTest::newRow("utc zone") << "UTC0"
                              << "2025-06-01T12:03:07Z"
                              << "2025-06-01 12:03 UTC";
  }

  void formatCertTable() {
    QFETCH(QString, tz);
    QFETCH(QString, value);
    QFETCH(QString, want);
    qputenv("TZ", tz.toUtf8());
    tzset();
    QCOMPARE(QString::fromStdString(burrow::desktop::formatCert(value.toStdString())), want);
    qunsetenv("TZ");
    tzset();
  }

  void bannerFollowsThePidFile_data() {
    QTest::addColumn<QString>("content");
    QTest::addColumn<bool>("shown");
    QTest::newRow("letters") << "abc\n" << false;
    QTest::newRow("zero") << "0\n" << false;
    QTest::newRow("negative") << "-5\n" << false;
    QTest::newRow("own process") << QString::number(getpid()) + "\n" << true;
    QTest::newRow("own process, spaced") << " " + QString::number(getpid()) + "\n" << true;
  }

  void bannerFollowsThePidFile() {
    QFETCH(QString, content);
    QFETCH(bool, shown);
    App& app = startApp(fakeOptions());
    writeFile(app.paths().PID, content.toStdString());
    app.refresh();
    QCOMPARE(!find<QWidget>("banner")->isHidden(), shown);
    std::filesystem::remove(app.paths().PID);
    app.refresh();
    QVERIFY(find<QWidget>("banner")->isHidden());
  }

  void stopCLISignalsOnlyTheClient() {
    // A copy of sleep named burrow stands in for the client; plain sleep is another program.
    const std::string client = dir_->filePath("bin/burrow").toStdString();
    std::filesystem::create_directories(std::filesystem::path(client).parent_path());
    std::filesystem::copy_file("/bin/sleep", client);
    std::filesystem::permissions(client, std::filesystem::perms::owner_all);
    App& app = startApp(fakeOptions());

    Child other("/bin/sleep");
    QVERIFY(other.pid() > 0);
    writeFile(app.paths().PID, std::to_string(other.pid()) + "\n");
    app.refresh();
    QVERIFY(!find<QWidget>("banner")->isHidden());
    click("stopCLI");
    QVERIFY(find<QWidget>("banner")->isHidden());
    QCOMPARE(errors().size(), std::size_t(1));
    QCOMPARE(errors()[0].text, QString("the PID file %1 is stale: process %2 is not the burrow "
                                       "client")
                                   .arg(QString::fromStdString(app.paths().PID))
                                   .arg(other.pid()));
    QCOMPARE(other.endedBy(), 0);
    QCOMPARE(kill(other.pid(), 0), 0);
    // The banner logic is unchanged: a live PID shows it again at the next refresh.
    app.refresh();
    QVERIFY(!find<QWidget>("banner")->isHidden());
    messages_->clear();

    Child cli(client);
    QVERIFY(cli.pid() > 0);
    writeFile(app.paths().PID, std::to_string(cli.pid()) + "\n");
    app.refresh();
    QVERIFY(!find<QWidget>("banner")->isHidden());
    click("stopCLI");
    QVERIFY(find<QWidget>("banner")->isHidden());
    QTRY_VERIFY_WITH_TIMEOUT(cli.endedBy() != 0, waitMs);
    QCOMPARE(cli.endedBy(), SIGTERM);
    QCOMPARE(errors().size(), std::size_t(0));

    // An ended process: no banner, and Stop CLI does nothing but hide it.
    Child gone(client);
    const pid_t gonePid = gone.pid();
    gone.end();
    writeFile(app.paths().PID, std::to_string(gonePid) + "\n");
    app.refresh();
    QVERIFY(find<QWidget>("banner")->isHidden());
    app.stopCLI();
    QCOMPARE(errors().size(), std::size_t(0));
    QCOMPARE(other.endedBy(), 0);
  }

  void openLogHandsTheFileToTheDesktop() {
    AppOptions o = fakeOptions();
    o.configPath = dir_->filePath("my #1 config?/burrow/config.json").toStdString();
    App& app = startApp(o);
    UrlSink sink;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &sink, "open");
    click("openLogButton");
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    QCOMPARE(sink.urls.size(), 1);
    QCOMPARE(sink.urls[0].scheme(), QStringLiteral("file"));
    QCOMPARE(sink.urls[0].toLocalFile(), QString::fromStdString(app.desktopLogPath()));
    QCOMPARE(app.desktopLogPath(),
             std::filesystem::path(o.configPath).parent_path().string() + "/burrow-desktop.log");
    QVERIFY(std::filesystem::exists(app.desktopLogPath()));
  }

  void closingTheWindowStopsTheRun() {
    writeFile(configPath(), "{\"api\": \"https://api.example.com\"}\n");
    App& app = startApp(fakeOptions(), true);
    QTRY_COMPARE_WITH_TIMEOUT(fake_->runsActive(), 1, waitMs);
    app.mainWindow()->close();
    QVERIFY(!app.isRunning());
    QVERIFY(app.waitForRuns(std::chrono::milliseconds(waitMs)));
    QCOMPARE(fake_->runsActive(), 0);
  }

  void closingDuringACheckEndsTheCheck() {
    writeFile(configPath(),
              "{\"api\": \"https://api.example.com\", \"hostname\": \"t1.example.com\", "
              "\"routes\": {\"web\": {\"target\": \"127.0.0.1:3000\"}}}\n");
    struct Seen {
      std::mutex mu;
      std::condition_variable cv;
      bool started = false;
      bool cancelled = false;
    };
    auto seen = std::make_shared<Seen>();
    AppOptions o = fakeOptions();
    // A check that only ends when its context does (or after a generous bound).
    o.routeChecks.check = [seen](const burrow::Context& ctx, const burrow::config::Config&) {
      // Registered before the lock is taken: it runs at once when ctx has already ended.
      auto wake = ctx.onDone([seen] {
        std::lock_guard inner(seen->mu);
        seen->cv.notify_all();
      });
      std::unique_lock lock(seen->mu);
      seen->started = true;
      seen->cv.notify_all();
      seen->cv.wait_for(lock, std::chrono::seconds(60), [&] { return ctx.done(); });
      seen->cancelled = ctx.done();
      return std::vector<burrow::check::RouteCheck>{};
    };
    App& app = startApp(o, true);
    click("checkNow");
    {
      std::unique_lock lock(seen->mu);
      QVERIFY(seen->cv.wait_for(lock, std::chrono::milliseconds(waitMs),
                                [&] { return seen->started; }));
    }
    app.mainWindow()->close();
    QVERIFY(app.waitForRuns(std::chrono::milliseconds(waitMs)));
    app_.reset();  // the route list cancels its check and joins the thread
    std::lock_guard lock(seen->mu);
    QVERIFY(seen->cancelled);
  }

  void quitSignalsCloseTheWindow_data() {
    QTest::addColumn<int>("sig");
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGINT") << SIGINT;
  }

  void quitSignalsCloseTheWindow() {
    QFETCH(int, sig);
    writeFile(configPath(), "{\"api\": \"https://api.example.com\"}\n");
    App& app = startApp(fakeOptions(), true);
    QTRY_COMPARE_WITH_TIMEOUT(fake_->runsActive(), 1, waitMs);
    burrow::desktop::QuitSignals quit([&app] { app.mainWindow()->close(); });
    QVERIFY(quit.installed());
    QVERIFY(app.mainWindow()->isVisible());
    raise(sig);
    QTRY_VERIFY_WITH_TIMEOUT(!app.mainWindow()->isVisible(), waitMs);
    QVERIFY(!app.isRunning());
    QVERIFY(app.waitForRuns(std::chrono::milliseconds(waitMs)));
  }
};

QTEST_MAIN(AppTest)
#include "app_test.moc"
