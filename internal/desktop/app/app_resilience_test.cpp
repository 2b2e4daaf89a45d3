// The window's view of a tunnel in trouble, against a fake tunnel service and an injected clock:
// the certificate's countdown and colours, a failed renewal until the next one succeeds, a
// server gone quiet, and network changes that make a run dial again.
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "internal/client/common/timefmt.h"
#include "internal/desktop/app/app.h"
#include "internal/desktop/app/format_cert.h"
#include "internal/desktop/app/main_window.h"
#include "internal/desktop/app/network_notifier.h"
#include "internal/desktop/app/testing/fake_service.h"
#include "internal/desktop/ui/emphasis.h"
#include "internal/desktop/ui/messages.h"
#include "tests/support/clocks.h"

using burrow::Time;
using burrow::desktop::App;
using burrow::desktop::AppOptions;
using burrow::desktop::Emphasis;
using burrow::desktop::MessageRecorder;
using burrow::desktop::NetworkNotifier;
using burrow::desktop::testing::FakeService;
using namespace std::chrono_literals;

// Shows trouble to the window and reads back its labels, apart from two tests that call
// describeCertificate directly. Each test gets a fresh directory, fake service and manual clock,
// and startApp passes them in through AppOptions. A test then rewrites the configuration, advances
// the clock, reports a Status or signals a network change. Clock and file changes are read after a
// click on Refresh, while the service's reports are polled for. This declaration lets Emphasis
// values be stored in the countdown's data table.
Q_DECLARE_METATYPE(burrow::desktop::Emphasis)

namespace {

constexpr int waitMs = 10000;

// Truncation matters here: a test writes the configuration a second time to stand for a renewal,
// and the new text must replace the old.
void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << text;
}

// Network changes when the test says so.
class FakeNetwork final : public NetworkNotifier {
 public:
  void setOnChange(std::function<void()> fn) override { fn_ = std::move(fn); }
  // Calls the app's handler directly on the caller's thread, so its effect can be compared right
  // after the call. Calling an empty std::function would throw, hence the check.
  void change() {
    if (fn_) fn_();
  }

 private:
  std::function<void()> fn_;
};

}  // namespace

class AppResilienceTest : public QObject {
  Q_OBJECT

 private:
  // Lives as long as the test object, unlike dir_, because the settings path is set once for all
  // tests.
  std::unique_ptr<QTemporaryDir> settingsDir_;
  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<MessageRecorder> messages_;
  std::shared_ptr<FakeService> fake_;
  // The app holds on to this clock, so it must outlive app_; init replaces it only after cleanup
  // has destroyed the app.
  std::unique_ptr<burrow::testsupport::ManualClock> clock_;
  // Dangles once the app is gone, so init sets it back to null.
  FakeNetwork* network_ = nullptr;  // owned by the app
  std::unique_ptr<App> app_;

  std::string configPath() const { return dir_->filePath("burrow/config.json").toStdString(); }

  void writeConfig(const std::string& expiry) {
    writeFile(configPath(),
              "{\"api\": \"https://api.example.com\", \"hostname\": "
              "\"t1.example.com\", \"certificate_expiry\": \"" +
                  expiry + "\"}\n");
  }
  // Counts from the manual clock, not the real time, so the resulting dates are fixed.
  std::string expiryIn(std::chrono::seconds d) const {
    return burrow::formatRFC3339(clock_->now() + d);
  }

  App& startApp() {
    AppOptions o;
    o.configPath = configPath();
    o.newService = [fake = fake_](const std::string&, const std::string&, burrow::LoggerPtr)
        -> burrow::Result<std::shared_ptr<burrow::service::Runnable>> { return fake; };
    // A fixed answer keeps the tests independent of whether the desktop they run on has a tray.
    o.trayAvailable = false;
    o.clock = clock_.get();
    o.networkNotifier = [this]() -> std::unique_ptr<NetworkNotifier> {
      auto n = std::make_unique<FakeNetwork>();
      // The raw pointer is taken before ownership passes to the app; it is the test's only way to
      // signal a change.
      network_ = n.get();
      return n;
    };
    app_ = std::make_unique<App>(std::move(o));
    app_->startUp(false);
    return *app_;
  }

  QLabel* label(const char* name) {
    auto* w = app_->mainWindow()->findChild<QLabel*>(QLatin1String(name));
    // qFatal ends the program, so callers use the result without a null check.
    if (w == nullptr) qFatal("no label %s", name);
    return w;
  }
  void refresh() {
    QTest::mouseClick(app_->mainWindow()->findChild<QPushButton*>(QStringLiteral("refreshButton")),
                      Qt::LeftButton);
  }

 private slots:
  void initTestCase() {
    settingsDir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(settingsDir_->isValid());
    // Must come before the app creates any QSettings, since the path affects only objects made
    // afterwards. It keeps the user's own settings out of the tests.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir_->path());
    QCoreApplication::setOrganizationDomain(QStringLiteral("burrow.dev"));
    QCoreApplication::setApplicationName(QStringLiteral("burrow-desktop-app-resilience-test"));
  }

  void init() {
    // The certificate's date is shown with a zone, so the zone is pinned for the expected "13:00
    // UTC"; tzset makes the C library read the variable again.
    qputenv("TZ", "UTC0");
    tzset();
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    messages_ = std::make_unique<MessageRecorder>();
    fake_ = std::make_shared<FakeService>();
    clock_ = std::make_unique<burrow::testsupport::ManualClock>(
        *burrow::parseRFC3339("2026-03-01T12:00:00Z"));
    network_ = nullptr;
  }

  void cleanup() {
    if (app_) {
      // stop asks the run to end and waitForRuns waits until it has, before the objects it uses
      // are released.
      app_->stop();
      QVERIFY(app_->waitForRuns(std::chrono::milliseconds(waitMs)));
    }
    app_.reset();
    messages_.reset();
    fake_.reset();
    dir_.reset();
    qunsetenv("TZ");
    tzset();
  }

  // The rows sit on both sides of each limit. From 14 days up the level is Normal, from 3 days to
  // just under 14 it is Warning, and below 3 it is Danger. Days are rounded down: 14 * 86400 - 1 =
  // 1209599 seconds reads as 13 days. A failed renewal gives Danger however much time is left.
  void countdownTable_data() {
    QTest::addColumn<qint64>("left");  // seconds from now to the expiry
    QTest::addColumn<bool>("renewalFailed");
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<Emphasis>("level");
    constexpr qint64 day = 86400, hour = 3600;
    QTest::newRow("months away") << 90 * day << false << QStringLiteral("(expires in 90 days)")
                                 << Emphasis::Normal;
    QTest::newRow("exactly two weeks")
        << 14 * day << false << QStringLiteral("(expires in 14 days)") << Emphasis::Normal;
    QTest::newRow("just under two weeks")
        << 14 * day - 1 << false << QStringLiteral("(expires in 13 days)") << Emphasis::Warning;
    QTest::newRow("exactly three days")
        << 3 * day << false << QStringLiteral("(expires in 3 days)") << Emphasis::Warning;
    QTest::newRow("just under three days")
        << 3 * day - 1 << false << QStringLiteral("(expires in 2 days)") << Emphasis::Danger;
    // Here the unit changes: a day and a half is given as 36 hours, where whole days would say 1.
    QTest::newRow("a day and a half")
        << 36 * hour << false << QStringLiteral("(expires in 36 hours)") << Emphasis::Danger;
    QTest::newRow("one hour") << hour << false << QStringLiteral("(expires in 1 hour)")
                              << Emphasis::Danger;
    // The cast is needed because 59 * 60 is an int and QTest requires the column's exact type; the
    // other rows are qint64 through day and hour.
    QTest::newRow("minutes") << qint64(59 * 60) << false
                             << QStringLiteral("(expires in less than an hour)")
                             << Emphasis::Danger;
    QTest::newRow("past") << -hour << false << QStringLiteral("(expired)") << Emphasis::Danger;
    QTest::newRow("far off but renewal failed")
        << 90 * day << true << QStringLiteral("(expires in 90 days)") << Emphasis::Danger;
  }

  void countdownTable() {
    QFETCH(qint64, left);
    QFETCH(bool, renewalFailed);
    QFETCH(QString, suffix);
    QFETCH(Emphasis, level);
    const Time now = clock_->now();
    const std::string value = burrow::formatRFC3339(now + std::chrono::seconds(left));
    auto view = burrow::desktop::describeCertificate(value, now, renewalFailed);
    // The date part comes from formatCert itself, so the table fixes only the suffix and the
    // level.
    QCOMPARE(QString::fromStdString(view.text),
             QString::fromStdString(burrow::desktop::formatCert(value)) + " " + suffix);
    QCOMPARE(view.level, level);
  }

  // An empty or unparsable expiry gets no countdown and stays Normal, yet a failed renewal still
  // raises it to Danger.
  void countdownLeavesOtherTextsAlone() {
    const Time now = clock_->now();
    for (const char* value : {"", "not a time"}) {
      auto view = burrow::desktop::describeCertificate(value, now, false);
      QCOMPARE(view.text, burrow::desktop::formatCert(value));
      QCOMPARE(view.level, Emphasis::Normal);
      QCOMPARE(burrow::desktop::describeCertificate(value, now, true).level, Emphasis::Danger);
    }
  }

  void certificateRowCountsDownWithTheClock() {
    // The clock starts at 2026-03-01 12:00, so this expiry is 2026-03-16 13:00. The extra hour
    // keeps each step clear of a limit: after 2 days 13 days and 1 hour are left, and after 11
    // more 2 days and 1 hour.
    writeConfig(expiryIn(15 * 24h + 1h));
    startApp();
    QLabel* cert = label("certLabel");
    QCOMPARE(cert->text(), QStringLiteral("2026-03-16 13:00 UTC (expires in 15 days)"));
    QCOMPARE(burrow::desktop::emphasisOf(cert), Emphasis::Normal);
    clock_->advance(2 * 24h);
    refresh();
    QCOMPARE(cert->text(), QStringLiteral("2026-03-16 13:00 UTC (expires in 13 days)"));
    QCOMPARE(burrow::desktop::emphasisOf(cert), Emphasis::Warning);
    clock_->advance(11 * 24h);
    refresh();
    QCOMPARE(cert->text(), QStringLiteral("2026-03-16 13:00 UTC (expires in 2 days)"));
    QCOMPARE(burrow::desktop::emphasisOf(cert), Emphasis::Danger);
  }

  void failedRenewalShowsUntilARenewalSucceeds() {
    // At 40 days the countdown alone is Normal, so a Danger level below can come only from the
    // failure.
    writeConfig(expiryIn(40 * 24h));
    startApp();
    QLabel* cert = label("certLabel");
    QLabel* renewal = label("renewalError");
    QVERIFY(renewal->isHidden());
    QCOMPARE(burrow::desktop::emphasisOf(cert), Emphasis::Normal);

    fake_->failRenewal("certificate renewal failed on the server: ca down");
    QTRY_VERIFY_WITH_TIMEOUT(!renewal->isHidden(), waitMs);
    QCOMPARE(renewal->text(), QStringLiteral("Certificate not renewed: certificate renewal failed "
                                             "on the server: ca down"));
    QCOMPARE(burrow::desktop::emphasisOf(renewal), Emphasis::Danger);
    QCOMPARE(burrow::desktop::emphasisOf(cert), Emphasis::Danger);
    // The next check's failure replaces the reason.
    fake_->failRenewal("save renewed certificate: disk full");
    QTRY_COMPARE_WITH_TIMEOUT(renewal->text(),
                              QStringLiteral("Certificate not renewed: save renewed certificate: "
                                             "disk full"),
                              waitMs);
    // Refreshing the same file keeps it.
    refresh();
    QVERIFY(!renewal->isHidden());
    QCOMPARE(burrow::desktop::emphasisOf(cert), Emphasis::Danger);

    // A renewal records a new expiry in the file: the failure is over.
    writeConfig(expiryIn(90 * 24h));
    // The expiry now differs from the one shown before. That ends the failure, not the click,
    // since the refresh of the unchanged file above kept it.
    refresh();
    QVERIFY(renewal->isHidden());
    QVERIFY(cert->text().endsWith(QStringLiteral("(expires in 90 days)")));
    QCOMPARE(burrow::desktop::emphasisOf(cert), Emphasis::Normal);
  }

  void quietServerIsShownWhileConnected() {
    writeConfig(expiryIn(40 * 24h));
    startApp();
    QLabel* stalled = label("stalledLabel");
    QVERIFY(stalled->isHidden());
    burrow::service::Status st;
    st.Connected = true;
    st.Session = "s-1";
    st.LastConnectedAt = clock_->now();
    // The seconds must follow each report, while the state stays "Connected": a quiet server is a
    // warning, not a disconnect.
    for (int n : {30, 31, 44}) {
      st.Stalled = std::chrono::seconds(n);
      fake_->report(st);
      const QString want = QStringLiteral("no traffic from the server for %1 s").arg(n);
      // Once the text has changed the report has been handled, so the checks after it need no
      // polling.
      QTRY_COMPARE_WITH_TIMEOUT(stalled->text(), want, waitMs);
      QVERIFY(!stalled->isHidden());
      QCOMPARE(burrow::desktop::emphasisOf(stalled), Emphasis::Warning);
      QCOMPARE(label("stateLabel")->text(), QStringLiteral("Connected"));
    }
    st.Stalled = 0s;
    fake_->report(st);
    QTRY_VERIFY_WITH_TIMEOUT(stalled->isHidden(), waitMs);
    // Not connected, a stall is no news.
    burrow::service::Status down;
    down.Stalled = 40s;
    fake_->report(down);
    // The stall label is hidden already, so the test first waits for the state to change;
    // otherwise it could pass before the report was handled.
    QTRY_COMPARE_WITH_TIMEOUT(label("stateLabel")->text(), QStringLiteral("Stopped"), waitMs);
    QVERIFY(stalled->isHidden());
  }

  void networkChangeRedialsARunOncePerChange() {
    writeConfig(expiryIn(40 * 24h));
    App& app = startApp();
    QVERIFY(network_ != nullptr);
    network_->change();  // no run: nothing to dial
    QCOMPARE(fake_->redials(), 0);
    app.start();
    // The change must not come before the run is active, or there would be nothing to redial.
    QTRY_COMPARE_WITH_TIMEOUT(fake_->runsActive(), 1, waitMs);
    network_->change();
    QCOMPARE(fake_->redials(), 1);
    network_->change();
    QCOMPARE(fake_->redials(), 2);
    app.stop();
    QVERIFY(app.waitForRuns(std::chrono::milliseconds(waitMs)));
    // With the run ended, a change is ignored again and the count stays at 2.
    network_->change();
    QCOMPARE(fake_->redials(), 2);
  }
};

QTEST_MAIN(AppResilienceTest)
#include "app_resilience_test.moc"
