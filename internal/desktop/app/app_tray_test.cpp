// The window's tray side against a fake tunnel service and a fake tray availability: the tray
// menu's actions through the app, closing to the tray or quitting, the desktop settings dialog
// and the notifications the service's events give.
#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QDialog>
#include <QGuiApplication>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "internal/client/common/format.h"
#include "internal/client/tunnel/errors.h"
#include "internal/desktop/app/app.h"
#include "internal/desktop/app/main_window.h"
#include "internal/desktop/app/testing/app_harness.h"
#include "internal/desktop/app/testing/fake_service.h"
#include "internal/desktop/tray/desktop_settings.h"
#include "internal/desktop/tray/tray_presence.h"
#include "internal/desktop/ui/messages.h"
#include "tests/support/clocks.h"
#include "tests/support/qt/qt_support.h"

using burrow::Time;
using burrow::desktop::App;
using burrow::desktop::AppOptions;
using burrow::desktop::DesktopSettings;
using burrow::desktop::MessageRecorder;
using burrow::desktop::openDesktopSettings;
using burrow::desktop::readDesktopSettings;
using burrow::desktop::TrayState;
using burrow::desktop::writeDesktopSettings;
using burrow::desktop::testing::FakeService;
using burrow::desktop::testing::waitMs;
using burrow::desktop::testing::writeFile;

namespace {

// Notification times in these tests start in early 2026.
class ManualClock : public burrow::testsupport::ManualClock {
 public:
  ManualClock() : burrow::testsupport::ManualClock(Time{} + std::chrono::hours(24 * 365 * 56)) {}
};

}  // namespace

// Exercises the tray through a real App built by the harness, with the quit hook and the
// notification hook replaced by a counter and a list. Qt Test calls initTestCase() once, then
// init() and cleanup() around each test function and each data row, so every case gets a new App
// on emptied settings. Results that arrive through the event loop are awaited with the QTRY
// macros; plain QCOMPARE and QVERIFY mark what must hold as soon as the call returns.
class AppTrayTest : public QObject, protected burrow::desktop::testing::AppHarness {
  Q_OBJECT

 private:
  // Made once for the whole run; init() empties the stored settings between cases instead of
  // replacing this object.
  std::unique_ptr<burrow::testsupport::PrivateSettings> settings_;
  ManualClock clock_;
  // Calls of the quit hook. A test can tell that the app asked to quit while the test process goes
  // on.
  int quits_ = 0;
  // Notifications in order of arrival, each as "title | text", so tests can check them by index.
  QStringList notes_;

  // Starts from the harness's options for the fake service and replaces what these tests observe
  // or control. The hooks capture this, so the App must not outlive the test object.
  AppOptions options(bool trayAvailable) {
    AppOptions o = fakeOptions();
    o.trayAvailable = trayAvailable;
    o.notifyClock = &clock_;
    o.notify = [this](const QString& title, const QString& text) {
      notes_ << title + QStringLiteral(" | ") + text;
    };
    o.quit = [this] { ++quits_; };
    return o;
  }

  // Hides the harness's function of the same name, which is why the call inside has to be
  // qualified.
  App& startApp(bool trayAvailable, bool autostart) {
    return AppHarness::startApp(options(trayAvailable), autostart);
  }

  // Searches the menu as it is now. A missing action ends the program through qFatal, so callers
  // use the result without a null check.
  QAction* trayAction(const QString& name) {
    for (QAction* a : app_->tray().menu().menu()->actions())
      if (a->objectName() == name) return a;
    qFatal("no tray action %s", qPrintable(name));
  }

  // Feeds a status through the fake service as if the tunnel had reported it. The session is
  // dropped when connected is false, so report(false) means no session and no error text.
  void report(bool connected, const std::string& session = "s1", const std::string& err = "") {
    burrow::service::Status st;
    st.Connected = connected;
    st.Session = connected ? session : "";
    st.LastError = err;
    fake_->report(st);
  }

 private slots:
  void initTestCase() {
    settings_ = std::make_unique<burrow::testsupport::PrivateSettings>(
        QStringLiteral("burrow-desktop-app-tray-test"));
    QVERIFY(settings_->isValid());
  }

  // The settings are cleared because closing() and the dialog test store their own. The
  // last-window flag belongs to the whole application and the app turns it off when it hides in
  // the tray, so it is set back here, or one case would leak into the next.
  void init() {
    openDesktopSettings()->clear();
    QVERIFY(setUpApp());
    quits_ = 0;
    notes_.clear();
    QGuiApplication::setQuitOnLastWindowClosed(true);
    // The tests start the App after this, so it finds a complete configuration. The host name and
    // the "web" route are what the tool tip and copy URL tests expect to see again.
    writeFile(configPath(),
              "{\"api\": \"https://api.example.com\", \"hostname\": \"t1.example.com\", "
              "\"routes\": {\"web\": {\"target\": \"127.0.0.1:3000\"}}}\n");
  }

  // The app can be null when init() failed early. Runs are stopped and waited for before the App
  // is destroyed, and the message recorder goes last, after the App that may still report to it.
  void cleanup() {
    if (app_) {
      app_->stop();
      QVERIFY(app_->waitForRuns(std::chrono::milliseconds(waitMs)));
    }
    app_.reset();
    messages_->clear();
    messages_.reset();
  }

  // Follows one start and one stop from the menu and checks that the window's button and the menu
  // entry change together.
  void trayToggleStartsAndStopsThroughTheApp() {
    App& app = startApp(true, false);
    auto* button = app.mainWindow()->findChild<QPushButton*>(QStringLiteral("startButton"));
    QCOMPARE(trayAction("trayToggle")->text(), QStringLiteral("&Start"));
    trayAction("trayToggle")->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(fake_->runsActive(), 1, waitMs);
    QVERIFY(app.isRunning());
    QTRY_COMPARE_WITH_TIMEOUT(button->text(), QStringLiteral("&Stop"), waitMs);
    QTRY_COMPARE_WITH_TIMEOUT(trayAction("trayToggle")->text(), QStringLiteral("&Stop"), waitMs);
    report(true);
    QTRY_COMPARE_WITH_TIMEOUT(app.tray().menu().view().state, TrayState::Connected, waitMs);
    QVERIFY(app.tray().menu().view().toolTip.contains(QStringLiteral("t1.example.com")));

    // The app counts as stopped at once, but the run may still be winding down; only after
    // waitForRuns() can the active count be compared without a retry.
    trayAction("trayToggle")->trigger();
    QVERIFY(!app.isRunning());
    QVERIFY(app.waitForRuns(std::chrono::milliseconds(waitMs)));
    QCOMPARE(fake_->runsActive(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(button->text(), QStringLiteral("&Start"), waitMs);
    QTRY_COMPARE_WITH_TIMEOUT(trayAction("trayToggle")->text(), QStringLiteral("&Start"), waitMs);
    QCOMPARE(app.tray().menu().view().state, TrayState::Stopped);
    // Stopping the tunnel from the menu must not be taken for quitting.
    QCOMPARE(quits_, 0);
  }

  void copyURLPutsTheRouteURLOnTheClipboard() {
    startApp(true, false);
    QGuiApplication::clipboard()->clear();
    trayAction(QStringLiteral("trayCopy:web"))->trigger();
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("https://web.t1.example.com"));
  }

  // Closing hides the window only when a tray is available and the setting is on; the other three
  // combinations quit.
  void closing_data() {
    QTest::addColumn<bool>("tray");
    QTest::addColumn<bool>("keep");
    QTest::addColumn<bool>("quits");
    QTest::newRow("no tray, setting off") << false << false << true;
    QTest::newRow("no tray, setting on") << false << true << true;
    QTest::newRow("tray, setting off") << true << false << true;
    QTest::newRow("tray, setting on") << true << true << false;
  }

  void closing() {
    QFETCH(bool, tray);
    QFETCH(bool, keep);
    QFETCH(bool, quits);
    // Stored before the App is created, so that it starts with them. The first field keeps the app
    // in the tray, the second allows notifications.
    writeDesktopSettings(*openDesktopSettings(), DesktopSettings{keep, true});
    App& app = startApp(tray, true);
    QTRY_COMPARE_WITH_TIMEOUT(fake_->runsActive(), 1, waitMs);
    app.mainWindow()->close();
    QVERIFY(!app.mainWindow()->isVisible());
    QCOMPARE(quits_, quits ? 1 : 0);
    QCOMPARE(app.isRunning(), !quits);
    // With the flag still set, Qt could end the application when the hidden window was its last
    // one.
    QCOMPARE(QGuiApplication::quitOnLastWindowClosed(), quits);
    if (quits) return;

    // Hidden in the tray, the tunnel keeps running; the window comes back from the menu.
    QCOMPARE(fake_->runsActive(), 1);
    trayAction("trayShowWindow")->trigger();
    QVERIFY(app.mainWindow()->isVisible());
    // A second close after the window was brought back must hide it again, not quit.
    app.mainWindow()->close();
    QCOMPARE(quits_, 0);

    // "Quit" stops and quits as the window's close does without the tray.
    trayAction("trayQuit")->trigger();
    QCOMPARE(quits_, 1);
    QVERIFY(!app.isRunning());
    QVERIFY(app.waitForRuns(std::chrono::milliseconds(waitMs)));
    QCOMPARE(fake_->runsActive(), 0);
  }

  // Unlike the last part of closing(), the window is visible when "Quit" is chosen and the stored
  // settings are empty, so "Quit" itself has to close the window.
  void quitFromTheTrayWithTheWindowOpen() {
    App& app = startApp(true, true);
    QTRY_COMPARE_WITH_TIMEOUT(fake_->runsActive(), 1, waitMs);
    trayAction("trayQuit")->trigger();
    QCOMPARE(quits_, 1);
    QVERIFY(!app.mainWindow()->isVisible());
    QVERIFY(!app.isRunning());
  }

  void desktopSettingsDialogChangesTheClose() {
    App& app = startApp(true, true);
    QTRY_COMPARE_WITH_TIMEOUT(fake_->runsActive(), 1, waitMs);
    QTest::mouseClick(app.mainWindow()->findChild<QPushButton*>(QStringLiteral("desktopButton")),
                      Qt::LeftButton);
    // The click returns while the dialog is open, so the test can find it and fill it in directly.
    auto* dialog = app.mainWindow()->findChild<QDialog*>(QStringLiteral("desktopSettingsDialog"));
    QVERIFY(dialog != nullptr);
    QVERIFY(dialog->isVisible());
    dialog->findChild<QCheckBox*>(QStringLiteral("keepInTray"))->setChecked(true);
    dialog->findChild<QCheckBox*>(QStringLiteral("showNotifications"))->setChecked(false);
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("save")), Qt::LeftButton);
    // Saving has to reach both the running tray and the stored settings; the close below then
    // follows the new choice without a restart.
    QCOMPARE(app.tray().settings(), (DesktopSettings{true, false}));
    QCOMPARE(readDesktopSettings(*openDesktopSettings()), (DesktopSettings{true, false}));
    app.mainWindow()->close();
    QCOMPARE(quits_, 0);
    QVERIFY(app.isRunning());
  }

  // Walks a manual clock through a loss, a reconnection, a failed renewal and a fatal end, and
  // counts the notifications after each step.
  void notificationsFromTheServiceEvents() {
    App& app = startApp(true, true);
    QTRY_COMPARE_WITH_TIMEOUT(fake_->runsActive(), 1, waitMs);
    report(true, "s1");
    QTRY_COMPARE_WITH_TIMEOUT(app.tray().menu().view().state, TrayState::Connected, waitMs);
    QVERIFY(notes_.isEmpty());  // the first connection is no news

    // The loss, the reconnection as "s2" and the failed renewal all happen at second 30 and give
    // one note each, since the minute is counted per kind.
    clock_.advance(std::chrono::seconds(30));
    report(false, "", "read: connection reset");
    QTRY_COMPARE_WITH_TIMEOUT(notes_.size(), 1, waitMs);
    QVERIFY2(notes_[0].contains(QStringLiteral("read: connection reset")), qPrintable(notes_[0]));
    QCOMPARE(app.tray().menu().view().state, TrayState::Error);

    report(true, "s2");
    QTRY_COMPARE_WITH_TIMEOUT(notes_.size(), 2, waitMs);
    QVERIFY2(notes_[1].contains(QStringLiteral("s2")), qPrintable(notes_[1]));

    fake_->failRenewal("certificate renewal failed on the server: ca down");
    QTRY_COMPARE_WITH_TIMEOUT(notes_.size(), 3, waitMs);
    QVERIFY(
        notes_[2].endsWith(QStringLiteral("certificate renewal failed on the server: ca down")));
    // Once a minute per kind.
    fake_->failRenewal("certificate renewal failed on the server: ca down");
    // Now at second 60, only 30 seconds after the first notes, so this loss and reconnection stay
    // silent, like the repeated renewal failure above.
    clock_.advance(std::chrono::seconds(30));
    report(false);
    report(true, "s3");  // a second reconnection within the minute
    report(false);
    // The wrapped error ends the run. Its note is the fourth, which also proves that none of the
    // repeats before it added one.
    fake_->finishRun(burrow::errorf("%w: %s", burrow::tunnel::errFatalAttach(), "bad_token"));
    QTRY_VERIFY_WITH_TIMEOUT(!app.isRunning(), waitMs);
    QTRY_COMPARE_WITH_TIMEOUT(notes_.size(), 4, waitMs);
    QVERIFY2(notes_[3].endsWith(QStringLiteral("fatal attach error: bad_token")),
             qPrintable(notes_.join('\n')));
    QCOMPARE(app.tray().menu().view().state, TrayState::Error);
    // The fatal error is shown in a message dialog as well as in the notification.
    QTRY_COMPARE_WITH_TIMEOUT(messages_->count(), std::size_t{1}, waitMs);
  }

  // Without a tray there is no icon and no note, yet the menu's view still follows the state and
  // the fatal error still opens its dialog.
  void noTrayNoNotifications() {
    App& app = startApp(false, true);
    QVERIFY(app.tray().menu().icon() == nullptr);
    QTRY_COMPARE_WITH_TIMEOUT(fake_->runsActive(), 1, waitMs);
    fake_->finishRun(burrow::errorf("%w: %s", burrow::tunnel::errFatalAttach(), "bad_token"));
    QTRY_VERIFY_WITH_TIMEOUT(!app.isRunning(), waitMs);
    QTRY_COMPARE_WITH_TIMEOUT(messages_->count(), std::size_t{1}, waitMs);
    QCOMPARE(app.tray().menu().view().state, TrayState::Error);
    QVERIFY(notes_.isEmpty());
  }
};

QTEST_MAIN(AppTrayTest)
#include "app_tray_test.moc"
