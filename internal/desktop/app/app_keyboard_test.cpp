// The window by keyboard and for assistive technology: Tab walks every button in reading order,
// every stop has a name, and the status dot says its state in text.
#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>
#include <filesystem>
#include <fstream>
#include <memory>

#include "internal/desktop/app/app.h"
#include "internal/desktop/app/main_window.h"
#include "internal/desktop/app/testing/app_harness.h"
#include "internal/desktop/app/testing/fake_service.h"
#include "internal/desktop/ui/dot.h"
#include "internal/desktop/ui/messages.h"

using burrow::desktop::App;
using burrow::desktop::AppOptions;
using burrow::desktop::MessageRecorder;
using burrow::desktop::testing::FakeService;
using burrow::desktop::testing::waitMs;
using burrow::desktop::testing::writeFile;

namespace {

// What a screen reader announces for w.
QString accessibleText(QWidget* w) {
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w);
  if (iface == nullptr) return {};
  QString name = iface->text(QAccessible::Name);
  return name.isEmpty() ? iface->text(QAccessible::Description) : name;
}

// The widget's object name, or for a route row's widget "<row>/<name>".
QString stopName(QWidget* w) {
  for (QWidget* p = w->parentWidget(); p != nullptr; p = p->parentWidget()) {
    if (p->objectName().startsWith(QStringLiteral("route:"))) {
      return p->objectName().mid(6) + QLatin1Char('/') + w->objectName();
    }
  }
  return w->objectName();
}

}  // namespace

class AppKeyboardTest : public QObject, protected burrow::desktop::testing::AppHarness {
  Q_OBJECT

 private:
  App& startApp() { return AppHarness::startApp(fakeOptions()); }

  // Presses Tab from the Start button until focus reaches the log and lists the widgets it
  // stopped at, each once.
  QStringList tabWalk() {
    QWidget* window = app_->mainWindow();
    QApplication::setActiveWindow(window);
    if (!QTest::qWaitForWindowActive(window)) return {"window not active"};
    auto* start = find<QPushButton>("startButton");
    start->setFocus(Qt::TabFocusReason);
    if (QApplication::focusWidget() != start) return {"no focus on startButton"};
    QStringList stops{stopName(start)};
    for (int i = 0; i < 100; ++i) {
      QWidget* before = QApplication::focusWidget();
      if (before == nullptr || before->objectName() == QStringLiteral("logText")) break;
      QTest::keyClick(before, Qt::Key_Tab);
      QWidget* now = QApplication::focusWidget();
      if (now == nullptr) return stops << "focus lost";
      if (now == before) continue;  // a label with links moves among its links first
      const QString text = accessibleText(now);
      if (text.isEmpty()) return stops << stopName(now) + " has no accessible text";
      stops << stopName(now);
    }
    return stops;
  }

 private slots:
  void init() { QVERIFY(setUpApp()); }
  void cleanup() { tearDownApp(); }

  void tabReachesEveryButtonInOrder() {
    writeFile(configPath(),
              "{\"api\": \"https://api.example.com\", \"hostname\": \"t.example.com\", "
              "\"routes\": {\"web\": {\"target\": \"127.0.0.1:3000\"}, "
              "\"@\": {\"target\": \"127.0.0.1:4000\"}}}\n");
    App& app = startApp();
    QStringList expected = {"startButton",   "refreshButton", "settingsButton", "importButton",
                            "openLogButton", "desktopButton", "checkNow",       "addRoute"};
    for (const char* row : {"@", "web"}) {
      for (const char* w : {"routeLink", "routeCopy", "routeQr", "routeDelete"}) {
        expected << QString("%1/%2").arg(row, w);
      }
    }
    expected << "checkDetails"
             << "connectionsToggle"
             << "connectionsTable"
             << "logText";
    QCOMPARE(tabWalk().join(" "), expected.join(" "));

    // Every refresh rebuilds the rows; the new ones take the old ones' place in the order.
    app.refresh();
    app.refresh();
    // The new rows show once the event loop has run.
    QTRY_VERIFY_WITH_TIMEOUT(find<QWidget>("route:web")->isVisible(), waitMs);
    QTRY_VERIFY_WITH_TIMEOUT(find<QWidget>("route:@")->isVisible(), waitMs);
    QCOMPARE(tabWalk().join(" "), expected.join(" "));

    // The toolbar's buttons are also reachable by their mnemonics.
    QSet<QChar> letters;
    for (const char* name :
         {"startButton", "refreshButton", "settingsButton", "importButton", "openLogButton",
          "desktopButton", "stopCLI", "checkNow", "addRoute", "checkDetails"}) {
      const QString text = find<QPushButton>(name)->text();
      const int amp = text.indexOf(QLatin1Char('&'));
      QVERIFY2(amp >= 0 && amp + 1 < text.size(), name);
      const QChar letter = text.at(amp + 1).toLower();
      QVERIFY2(!letters.contains(letter), qPrintable(QString("%1 reuses %2").arg(name, letter)));
      letters.insert(letter);
    }
  }

  void dotSaysItsStateInText() {
    writeFile(configPath(), "{\"api\": \"https://api.example.com\"}\n");
    startApp();
    auto* dot = find<burrow::desktop::StatusDot>("dot");
    auto check = [&](const QString& state) {
      QCOMPARE(dot->accessibleName(), state);
      QCOMPARE(dot->toolTip(), state);
      QCOMPARE(accessibleText(dot), state);
      QVERIFY(!dot->accessibleDescription().isEmpty());
    };
    check("Stopped");
    QTest::mouseClick(find<QPushButton>("startButton"), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(fake_->runsActive(), 1, waitMs);
    check("Connecting");
    burrow::service::Status status;
    status.Connected = true;
    fake_->report(status);
    QTRY_COMPARE_WITH_TIMEOUT(dot->accessibleName(), QStringLiteral("Connected"), waitMs);
    check("Connected");
    status.Connected = false;
    fake_->report(status);
    QTRY_COMPARE_WITH_TIMEOUT(dot->accessibleName(), QStringLiteral("Connecting"), waitMs);
    QTest::mouseClick(find<QPushButton>("startButton"), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(dot->accessibleName(), QStringLiteral("Stopped"), waitMs);
    check("Stopped");
  }
};

QTEST_MAIN(AppKeyboardTest)
#include "app_keyboard_test.moc"
