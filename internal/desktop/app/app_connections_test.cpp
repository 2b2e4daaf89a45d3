// The window's Connections section: it follows the service's snapshot on its own timer, and the
// route rows show the per-route counters of the same snapshot.
#include <QLabel>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <QtTest>
#include <filesystem>
#include <fstream>
#include <memory>

#include "internal/desktop/app/app.h"
#include "internal/desktop/app/main_window.h"
#include "internal/desktop/app/testing/fake_service.h"
#include "internal/desktop/connections/connections_model.h"
#include "internal/desktop/connections/connections_view.h"
#include "internal/desktop/ui/messages.h"

using burrow::desktop::App;
using burrow::desktop::AppOptions;
using burrow::desktop::ConnectionsModel;
using burrow::desktop::MessageRecorder;
using burrow::desktop::testing::FakeService;
using burrow::tunnel::ConnectionRecord;
using burrow::tunnel::ConnectionsSnapshot;
using burrow::tunnel::ConnState;

namespace {

// Runs a whole App over a fake tunnel service and reads the outcome from the window's widgets,
// looked up by object name. The test writes a configuration, hands the fake in through newService
// and then feeds it ConnectionsSnapshot values. The window fetches those on its own timer, so what
// depends on a new snapshot is polled for up to this limit while the event loop runs.
constexpr int waitMs = 10000;

// The parent directory does not exist in a fresh temporary directory, so it is made first. The
// stream is a temporary that closes at the end of its statement, so the file is complete on
// return.
void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << text;
}

ConnectionRecord record(std::uint64_t serial, std::string route, bool live) {
  ConnectionRecord r;
  r.Serial = serial;
  r.ID = static_cast<std::uint32_t>(serial);
  r.Visitor = "192.0.2.7:5" + std::to_string(serial);
  r.Route = std::move(route);
  r.SNI = r.Route + ".t.example.com";
  r.State = live ? ConnState::open : ConnState::closed;
  r.Ended = live ? "" : "end";
  r.Started = std::chrono::system_clock::now();
  // A closed record finishes at the instant it started, so its duration is exactly zero.
  r.Finished = live ? burrow::Time{} : r.Started;
  return r;
}

}  // namespace

class AppConnectionsTest : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<MessageRecorder> messages_;
  std::shared_ptr<FakeService> fake_;
  std::unique_ptr<App> app_;

  std::string configPath() const { return dir_->filePath("burrow/config.json").toStdString(); }

 private slots:
  void init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    messages_ = std::make_unique<MessageRecorder>();
    fake_ = std::make_shared<FakeService>();
  }

  void cleanup() {
    // The app goes first, because destroying it ends its runs while the fake and the directory are
    // still there.
    app_.reset();
    messages_.reset();
    fake_.reset();
    dir_.reset();
  }

  void sectionFollowsTheServiceSnapshot() {
    writeFile(configPath(),
              "{\"api\": \"https://api.example.com\", \"hostname\": \"t.example.com\", "
              "\"routes\": {\"web\": {\"target\": \"127.0.0.1:3000\"}, "
              "\"@\": {\"target\": \"127.0.0.1:4000\"}}}\n");
    AppOptions o;
    o.configPath = configPath();
    // The app and the test share one fake, so a snapshot set after startUp reaches the window.
    o.newService = [fake = fake_](const std::string&, const std::string&, burrow::LoggerPtr)
        -> burrow::Result<std::shared_ptr<burrow::service::Runnable>> { return fake; };
    app_ = std::make_unique<App>(std::move(o));
    app_->startUp(false);
    auto* window = app_->mainWindow();
    auto* table = window->findChild<QTableView*>(QStringLiteral("connectionsTable"));
    QVERIFY(table);
    auto* timer = window->findChild<QTimer*>(QStringLiteral("connectionsTimer"));
    QVERIFY(timer);
    // The options leave connectionsPeriod alone, so this is its default.
    QCOMPARE(timer->interval(), 250);
    QCOMPARE(table->model()->rowCount(), 0);

    ConnectionsSnapshot snap;
    snap.Live = {record(2, "web", true)};
    snap.Finished = {record(1, "web", false)};
    snap.Finished[0].Ended = "upstream_connect_failed";
    snap.Opened = 2;
    // In order: connections, bytes up, bytes down, errors. With 1000 bytes to the kB, 2'500 reads
    // as 2.5 kB and 48'000 as 48.0 kB.
    snap.Routes["web"] = {2, 2'500, 48'000, 1};
    fake_->setConnections(snap);
    QTRY_COMPARE_WITH_TIMEOUT(table->model()->rowCount(), 2, waitMs);
    // Live first under the default sort.
    QCOMPARE(table->model()->index(0, ConnectionsModel::Visitor).data().toString(),
             QStringLiteral("192.0.2.7:52"));
    QCOMPARE(table->model()->index(1, ConnectionsModel::Ended).data().toString(),
             QStringLiteral("upstream_connect_failed"));
    // Looks the label up on each call, since a refresh replaces the rows and a kept pointer would
    // dangle.
    auto counters = [&](const char* route) {
      auto* row = window->findChild<QWidget*>(QStringLiteral("route:") + route);
      return row ? row->findChild<QLabel*>(QStringLiteral("routeCounters")) : nullptr;
    };
    QTRY_COMPARE_WITH_TIMEOUT(counters("web")->text(),
                              QStringLiteral("2 conn \u00b7 2.5 kB \u2191 \u00b7 48.0 kB \u2193 "
                                             "\u00b7 1 error"),
                              waitMs);
    // The snapshot has no counters for "@", so its label stays hidden.
    QVERIFY(counters("@")->isHidden());
    // A refresh rebuilds the rows; they show the counters at once.
    app_->refresh();
    QCOMPARE(counters("web")->text().left(6), QStringLiteral("2 conn"));

    // The section folds away and comes back.
    auto* toggle = window->findChild<QToolButton*>(QStringLiteral("connectionsToggle"));
    QVERIFY(toggle);
    toggle->click();
    QVERIFY(table->isHidden());
    toggle->click();
    QVERIFY(!table->isHidden());

    snap.Live.clear();
    // Serial 2 moves from Live to Finished, as when a connection ends, so the table still holds
    // two rows, not three.
    snap.Finished.push_back(record(2, "web", false));
    fake_->setConnections(snap);
    QTRY_COMPARE_WITH_TIMEOUT(
        table->model()->index(0, ConnectionsModel::Duration).data().toString(),
        QStringLiteral("0s"), waitMs);
    QCOMPARE(table->model()->rowCount(), 2);
    QVERIFY(fake_->connectionsTaken() > 0);
  }
};

QTEST_MAIN(AppConnectionsTest)
#include "app_connections_test.moc"
