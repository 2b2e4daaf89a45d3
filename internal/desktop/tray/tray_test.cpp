// The tray without a real tray: the state → icon colour, tooltip and menu mapping, the menu's
// actions, the icon's drawing, the desktop settings in a private settings path, and the tray
// side's notifications.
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
#include <memory>

#include "internal/client/common/format.h"
#include "internal/client/tunnel/errors.h"
#include "internal/desktop/tray/desktop_settings.h"
#include "internal/desktop/tray/tray.h"
#include "internal/desktop/tray/tray_presence.h"
#include "internal/desktop/ui/dot.h"
#include "tests/support/clocks.h"
#include "tests/support/qt/qt_support.h"

using namespace burrow::desktop;
using burrow::Time;

namespace {

// Notification times in these tests start in early 2026.
class ManualClock : public burrow::testsupport::ManualClock {
 public:
  // Fixes the start time, so a test can declare a clock without arguments.
  ManualClock() : burrow::testsupport::ManualClock(Time{} + std::chrono::hours(24 * 365 * 56)) {}
};

// The routes are added as web, then api, the reverse of the order expected in the view, so the
// tests notice if insertion order were kept.
burrow::config::Config tunnelConfig() {
  burrow::config::Config cfg;
  cfg.API = "https://api.example.com";
  cfg.Hostname = "t1.example.com";
  cfg.Routes["web"] = {"127.0.0.1:3000", ""};
  cfg.Routes["api"] = {"127.0.0.1:4000", "v1"};
  return cfg;
}

// Looks entries up by object name, because the visible texts carry mnemonics and the toggle's text
// changes with the state. Returns null when no entry has the name.
QAction* action(QMenu* menu, const QString& name) {
  for (QAction* a : menu->actions())
    if (a->objectName() == name) return a;
  return nullptr;
}

// Keeps the menu's order, so comparing the list checks the position of the entries as well as
// their presence.
QStringList copyEntries(QMenu* menu) {
  QStringList out;
  for (QAction* a : menu->actions())
    if (a->objectName().startsWith(QStringLiteral("trayCopy:"))) out << a->objectName();
  return out;
}

}  // namespace

// Qt Test carries column values in QVariant, which needs the type declared to the meta-object
// system. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(TrayState)

class TrayTest : public QObject {
  Q_OBJECT

 private:
  // Held by the test object, so the private path stays in force through all the tests.
  std::unique_ptr<burrow::testsupport::PrivateSettings> settings_;

 private slots:
  // Qt Test runs this once, ahead of the first init, so the clear done there already works on the
  // private settings.
  void initTestCase() {
    settings_ = std::make_unique<burrow::testsupport::PrivateSettings>(
        QStringLiteral("burrow-desktop-tray-test"));
    QVERIFY(settings_->isValid());
  }

  // Runs before every test function and data row; without it, values saved by one test would show
  // up as the defaults of another.
  void init() { openDesktopSettings()->clear(); }

  // Besides one row per plain state, the table pins down the precedence: an old error does not
  // hide a connection, an error outranks a run that is retrying, and the toggle follows running
  // even when the state is Error.
  void stateMapping_data() {
    QTest::addColumn<bool>("connected");
    QTest::addColumn<QString>("lastError");
    QTest::addColumn<bool>("running");
    QTest::addColumn<bool>("runFailed");
    QTest::addColumn<TrayState>("state");
    QTest::addColumn<QColor>("color");
    QTest::addColumn<QString>("firstLine");
    QTest::addColumn<QString>("toggle");
    const QColor red(218, 54, 51);
    QTest::newRow("stopped") << false << "" << false << false << TrayState::Stopped << dotGray()
                             << "Burrow: Stopped"
                             << "Start";
    QTest::newRow("connecting") << false << "" << true << false << TrayState::Connecting
                                << dotGray() << "Burrow: Connecting\u2026"
                                << "Stop";
    QTest::newRow("connected") << true << "" << true << false << TrayState::Connected << dotGreen()
                               << "Burrow: Connected"
                               << "Stop";
    QTest::newRow("connected with an old error")
        << true << "read: reset" << true << false << TrayState::Connected << dotGreen()
        << "Burrow: Connected"
        << "Stop";
    QTest::newRow("retrying with an error")
        << false << "dial: refused" << true << false << TrayState::Error << red
        << "Burrow: Error: dial: refused"
        << "Stop";
    QTest::newRow("stopped with an error")
        << false << "fatal attach error: bad_token" << false << false << TrayState::Error << red
        << "Burrow: Error: fatal attach error: bad_token"
        << "Start";
    // Only runFailed marks this row as an error. With no LastError to append, the tooltip ends at
    // the bare "Error".
    QTest::newRow("run ended with an error")
        << false << "" << false << true << TrayState::Error << red << "Burrow: Error"
        << "Start";
  }

  void stateMapping() {
    QFETCH(bool, connected);
    QFETCH(QString, lastError);
    QFETCH(bool, running);
    QFETCH(bool, runFailed);
    QFETCH(TrayState, state);
    QFETCH(QColor, color);
    QFETCH(QString, firstLine);
    QFETCH(QString, toggle);
    burrow::service::Status st;
    st.Connected = connected;
    st.Session = connected ? "s1" : "";
    st.LastError = lastError.toStdString();
    const TrayView v = describeTray(st, running, runFailed, tunnelConfig());
    QCOMPARE(v.state, state);
    QCOMPARE(v.color, color);
    QCOMPARE(v.toolTip, firstLine + QStringLiteral("\nt1.example.com"));
    QCOMPARE(v.toggleText, toggle);
    // The configuration's order: ascending names.
    QCOMPARE(v.routes.size(), std::size_t{2});
    // The extra parentheses keep the commas inside the braces from being read as separators
    // between macro arguments.
    QCOMPARE(v.routes[0], (TrayRoute{"api", "https://api.t1.example.com"}));
    QCOMPARE(v.routes[1], (TrayRoute{"web", "https://web.t1.example.com"}));

    // The menu and icon follow the view.
    TrayMenu menu({}, false);
    menu.show(v);
    // show puts the mnemonic mark in front, so "Stop" in the view is "&Stop" in the menu.
    QCOMPARE(action(menu.menu(), "trayToggle")->text(), QStringLiteral("&") + toggle);
    QCOMPARE(copyEntries(menu.menu()),
             (QStringList{QStringLiteral("trayCopy:api"), QStringLiteral("trayCopy:web")}));
  }

  // The two routes stay in the configuration and only the hostname goes, so the empty list shows
  // that routes without a URL are skipped.
  void withoutATunnelThereIsNothingToCopy() {
    burrow::config::Config cfg = tunnelConfig();
    cfg.Hostname.clear();
    const TrayView v = describeTray({}, false, false, cfg);
    QVERIFY(v.routes.empty());
    QCOMPARE(v.toolTip, QStringLiteral("Burrow: Stopped\n(no tunnel yet)"));
  }

  void iconIsDrawnInTheStateColour_data() {
    QTest::addColumn<QColor>("color");
    QTest::newRow("green") << dotGreen();
    QTest::newRow("grey") << dotGray();
    QTest::newRow("red") << trayColor(TrayState::Error);
  }

  void iconIsDrawnInTheStateColour() {
    QFETCH(QColor, color);
    const QIcon icon = trayIcon(color);
    for (int size : {16, 32, 64}) {
      const QImage img = icon.pixmap(size, size).toImage();
      QVERIFY(!img.isNull());
      // The centre lies in the fill, away from the darker outline, and the corner lies outside the
      // circle, where the pixmap must stay transparent. The centre is taken from the image's own
      // size, because a high-density screen can return more pixels than were asked for.
      QCOMPARE(img.pixelColor(img.width() / 2, img.height() / 2).rgb(), color.rgb());
      QCOMPARE(img.pixelColor(0, 0).alpha(), 0);
    }
  }

  void menuActions() {
    int toggles = 0, shows = 0, quits = 0;
    // The braces fill Actions in declaration order: toggle, showWindow, quit. Swapped callbacks
    // would show in the separate counters.
    TrayMenu menu({[&] { ++toggles; }, [&] { ++shows; }, [&] { ++quits; }}, false);
    QVERIFY(menu.icon() == nullptr);
    burrow::service::Status st;
    st.Connected = true;
    st.Session = "s1";
    menu.show(describeTray(st, true, false, tunnelConfig()));

    action(menu.menu(), "trayToggle")->trigger();
    QCOMPARE(toggles, 1);
    action(menu.menu(), "trayShowWindow")->trigger();
    QCOMPARE(shows, 1);
    // Puts a known text on the clipboard first, so a URL left there earlier cannot make the check
    // pass.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    action(menu.menu(), "trayCopy:web")->trigger();
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("https://web.t1.example.com"));
    action(menu.menu(), "trayCopy:api")->trigger();
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("https://api.t1.example.com"));
    action(menu.menu(), "trayQuit")->trigger();
    QCOMPARE(quits, 1);
    // Still 1 after all the other entries were triggered, so none of them runs the toggle as well.
    QCOMPARE(toggles, 1);

    // A removed route loses its entry; the fixed entries stay in place around them.
    burrow::config::Config cfg = tunnelConfig();
    // Going from two routes to one makes the new view differ from the one shown, which is what
    // causes the entries to be rebuilt.
    cfg.Routes.erase("api");
    menu.show(describeTray(st, true, false, cfg));
    QCOMPARE(copyEntries(menu.menu()), QStringList{QStringLiteral("trayCopy:web")});
    QCOMPARE(menu.menu()->actions().first()->objectName(), QStringLiteral("trayToggle"));
    QCOMPARE(menu.menu()->actions().last()->objectName(), QStringLiteral("trayQuit"));
  }

  void settingsDefaultsAndPersistence() {
    // Nothing has been written since init cleared the settings, so these are the defaults: not
    // kept in the tray, notifications on. The values written next flip both fields, so a field
    // that was not stored would be noticed.
    QCOMPARE(readDesktopSettings(*openDesktopSettings()), (DesktopSettings{false, true}));
    writeDesktopSettings(*openDesktopSettings(), DesktopSettings{true, false});
    QCOMPARE(readDesktopSettings(*openDesktopSettings()), (DesktopSettings{true, false}));
    // Stored under the private path, in the application's own file.
    const QString file = openDesktopSettings()->fileName();
    QVERIFY2(file.startsWith(settings_->path()), qPrintable(file));
    QVERIFY2(file.contains(QStringLiteral("burrow.dev")), qPrintable(file));
    QVERIFY(QFile::exists(file));
  }

  void settingsDialogSavesAndCancels() {
    // Empty means the callback has not run, which tells a cancelled dialog apart from one that
    // saved unchanged values.
    std::optional<DesktopSettings> saved;
    QWidget parent;
    QDialog* d = desktopSettingsDialog(&parent, true, [&](const DesktopSettings& s) { saved = s; });
    auto* keep = d->findChild<QCheckBox*>(QStringLiteral("keepInTray"));
    auto* notify = d->findChild<QCheckBox*>(QStringLiteral("showNotifications"));
    QVERIFY(keep && notify);
    QVERIFY(keep->isEnabled());
    QVERIFY(!keep->isChecked());
    QVERIFY(notify->isChecked());
    QCOMPARE(keep->text(), QStringLiteral("&Keep running in the tray when the window closes"));
    keep->setChecked(true);
    notify->setChecked(false);
    // Both boxes were changed before this click, and the result is checked in two places: the
    // value given to the callback and the stored settings.
    QTest::mouseClick(d->findChild<QPushButton*>(QStringLiteral("save")), Qt::LeftButton);
    QVERIFY(saved.has_value());
    QCOMPARE(*saved, (DesktopSettings{true, false}));
    QCOMPARE(readDesktopSettings(*openDesktopSettings()), (DesktopSettings{true, false}));

    saved.reset();
    d = desktopSettingsDialog(&parent, true, [&](const DesktopSettings& s) { saved = s; });
    // Fetched again, because the earlier pointer belongs to the first dialog.
    keep = d->findChild<QCheckBox*>(QStringLiteral("keepInTray"));
    QVERIFY(keep->isChecked());  // opens with what is stored
    // Makes a change that Cancel has to discard; had it been stored, the last comparison would
    // find false in the first field.
    keep->setChecked(false);
    QTest::mouseClick(d->findChild<QPushButton*>(QStringLiteral("cancel")), Qt::LeftButton);
    QVERIFY(!saved.has_value());
    QCOMPARE(readDesktopSettings(*openDesktopSettings()), (DesktopSettings{true, false}));
  }

  // With no tray to keep running in, the checkbox is still present but disabled, and a note is
  // there as well. The empty callback is never needed, since the dialog is rejected.
  void settingsDialogWithoutATray() {
    QWidget parent;
    QDialog* d = desktopSettingsDialog(&parent, false, {});
    QVERIFY(!d->findChild<QCheckBox*>(QStringLiteral("keepInTray"))->isEnabled());
    QVERIFY(d->findChild<QWidget*>(QStringLiteral("noTrayNote")) != nullptr);
    d->reject();
  }

  // The same two events are played in each row, a fatal attach and a failed renewal, hence 2 when
  // both conditions hold and 0 when either is missing.
  void presenceNotifiesOnlyWithATrayAndWhenOn_data() {
    QTest::addColumn<bool>("tray");
    QTest::addColumn<bool>("notifications");
    QTest::addColumn<int>("want");
    QTest::newRow("tray, on") << true << true << 2;
    QTest::newRow("tray, off") << true << false << 0;
    QTest::newRow("no tray") << false << true << 0;
  }

  void presenceNotifiesOnlyWithATrayAndWhenOn() {
    QFETCH(bool, tray);
    QFETCH(bool, notifications);
    QFETCH(int, want);
    ManualClock clock;
    QStringList shown;
    TrayPresence::Options o;
    o.trayAvailable = tray;
    o.clock = &clock;
    // Takes the place of the icon's message balloon, so notifications can be counted whatever the
    // desktop does with them.
    o.notify = [&](const QString& title, const QString& text) { shown << title + ": " + text; };
    TrayPresence p(o, {}, DesktopSettings{false, notifications});
    QCOMPARE(p.keepsRunning(), false);
    p.runStarted();
    p.runEnded(burrow::errorf("%w: %s", burrow::tunnel::errFatalAttach(), "bad_token"), false);
    // The status is empty and carries no LastError, so the Error state can only come from the
    // failure remembered by runEnded. It is expected in all three rows, because the menu follows
    // the state even without a tray or with notifications off.
    p.status({}, false, tunnelConfig());
    QCOMPARE(p.menu().view().state, TrayState::Error);
    // The clock has not moved since the fatal attach, but a failed renewal is another kind and is
    // not held back by the limit.
    p.renewalFailed("save renewed certificate: disk full");
    QCOMPARE(shown.size(), want);
    if (want > 0) {
      QVERIFY(shown[0].contains(QStringLiteral("fatal attach error: bad_token")));
      QVERIFY(shown[1].contains(QStringLiteral("save renewed certificate: disk full")));
    }
    // A new run clears the error state.
    p.runStarted();
    p.status({}, true, tunnelConfig());
    QCOMPARE(p.menu().view().state, TrayState::Connecting);
  }

  // Staying alive after the window closes takes both a tray and the setting. With the setting on,
  // the answer equals tray; once setSettings turns it off, the answer is false in both rounds, so
  // the change takes effect on the existing object.
  void presenceKeepsRunningOnlyWithATray() {
    for (bool tray : {false, true}) {
      TrayPresence::Options o;
      o.trayAvailable = tray;
      TrayPresence p(o, {}, DesktopSettings{true, true});
      QCOMPARE(p.keepsRunning(), tray);
      p.setSettings(DesktopSettings{false, true});
      QVERIFY(!p.keepsRunning());
    }
  }
};

QTEST_MAIN(TrayTest)
#include "tray_test.moc"
