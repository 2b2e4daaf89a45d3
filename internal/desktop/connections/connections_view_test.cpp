// The Connections table: rows from a snapshot, sorting with live rows first, sort order and
// selection kept across updates, updates only on the timer's ticks, and the figures' texts.
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QSignalSpy>
#include <QTableView>
#include <QTimer>
#include <QtTest>

#include "internal/desktop/connections/connections_model.h"
#include "internal/desktop/connections/connections_view.h"
#include "internal/desktop/connections/units.h"
#include "tests/support/clocks.h"

using burrow::Time;
using burrow::desktop::ConnectionsModel;
using burrow::desktop::ConnectionsView;
using burrow::testsupport::ManualClock;
using burrow::tunnel::ConnectionRecord;
using burrow::tunnel::ConnectionsSnapshot;
using burrow::tunnel::ConnState;
using burrow::tunnel::RouteCounters;
using namespace std::chrono_literals;

namespace {

ConnectionRecord rec(std::uint64_t serial, std::string route, std::uint64_t up, std::uint64_t down,
                     Time started, bool live) {
  ConnectionRecord r;
  r.Serial = serial;
  r.ID = static_cast<std::uint32_t>(serial + 100);
  r.Visitor = "198.51.100." + std::to_string(serial) + ":4000" + std::to_string(serial % 10);
  r.Route = std::move(route);
  // Reads r.Route and not route, whose value is unspecified after the move above.
  r.SNI = r.Route + ".t.example.com";
  r.ALPN = "http/1.1";
  r.TLSVersion = "TLSv1.3";
  r.Cipher = "TLS_AES_128_GCM_SHA256";
  r.BytesUp = up;
  r.BytesDown = down;
  r.Started = started;
  r.State = live ? ConnState::open : ConnState::closed;
  if (!live) {
    r.Finished = started + 1500ms;
    r.Ended = "end";
  }
  return r;
}

}  // namespace

// Qt Test runs the private slots as test functions on this one object, so the members carry over
// from one test to the next unless init() resets them.
class ConnectionsViewTest : public QObject {
  Q_OBJECT

  ManualClock clock_;
  // What the source returns at the next poll; a test changes it between polls to play the tunnel's
  // part.
  ConnectionsSnapshot snap_;
  int pulls_ = 0;

  // With startTimer off, the view pulls only when a test calls poll(), so data and clock change in
  // known steps. The source captures this, so the view must not outlive the test object.
  std::unique_ptr<ConnectionsView> makeView() {
    ConnectionsView::Options o;
    o.source = [this] {
      ++pulls_;
      return snap_;
    };
    o.clock = &clock_;
    o.startTimer = false;
    return std::make_unique<ConnectionsView>(std::move(o));
  }

  // Live rows: serials 1 (web, 10 up) and 2 (api, 5000 up); finished: 3 (web, 700 up, reset by
  // the server) and 4 (api, 2 up).
  ConnectionsSnapshot sample() {
    // Start times hang on the clock's current time: serial 2 starts at t0 + 2s, 8 s ago, which
    // gives the "8s (open)" in rowsShowEveryColumn.
    const Time t0 = clock_.now() - 10s;
    ConnectionsSnapshot s;
    s.Live = {rec(1, "web", 10, 20, t0 + 1s, true), rec(2, "api", 5000, 3'400'000, t0 + 2s, true)};
    s.Finished = {rec(3, "web", 700, 1, t0, false), rec(4, "api", 2, 999, t0 + 3s, false)};
    s.Finished[0].Ended = "visitor_gone";
    s.Finished[0].ResetByServer = true;
    s.Opened = 4;
    // The counters add up the rows above: web has 10 + 700 = 710 bytes up, 20 + 1 = 21 down and
    // one error for the reset; api has 5000 + 2 up and 3,400,000 + 999 down.
    s.Routes["web"] = RouteCounters{2, 710, 21, 1};
    s.Routes["api"] = RouteCounters{2, 5002, 3'400'999, 0};
    return s;
  }

  // Serials in the view's order.
  static QList<quint64> order(const ConnectionsView& v) {
    QList<quint64> out;
    auto* m = v.model();
    auto* p = v.table()->model();
    for (int i = 0; i < p->rowCount(); ++i) {
      // record() takes a row of the source model, which differs from the view's row once the proxy
      // has sorted. The cast relies on the table's model being that proxy.
      const QModelIndex src = static_cast<QSortFilterProxyModel*>(p)->mapToSource(p->index(i, 0));
      out << m->record(src.row()).Serial;
    }
    return out;
  }

 private slots:
  // Runs before each test function. clock_ is not reset and keeps earlier advances, so expected
  // times must be computed from clock_.now().
  void init() {
    snap_ = {};
    pulls_ = 0;
  }

  void rowsShowEveryColumn() {
    auto view = makeView();
    snap_ = sample();
    view->poll();
    auto* m = view->model();
    QCOMPARE(m->rowCount(), 4);
    QCOMPARE(m->columnCount(), int(ConnectionsModel::ColumnCount));
    QCOMPARE(m->headerData(ConnectionsModel::Visitor, Qt::Horizontal).toString(), "Visitor");
    QCOMPARE(m->headerData(ConnectionsModel::Ended, Qt::Horizontal).toString(), "Ended");
    // The rows are looked up by serial, so the checks below do not depend on the order in which
    // the model stores live and finished connections.
    int live = -1, reset = -1;
    for (int r = 0; r < m->rowCount(); ++r) {
      if (m->record(r).Serial == 2) live = r;
      if (m->record(r).Serial == 3) reset = r;
    }
    QVERIFY(live >= 0 && reset >= 0);
    QCOMPARE(m->text(live, ConnectionsModel::Visitor), "198.51.100.2:40002");
    QCOMPARE(m->text(live, ConnectionsModel::Route), "api");
    QCOMPARE(m->text(live, ConnectionsModel::SNI), "api.t.example.com");
    QCOMPARE(m->text(live, ConnectionsModel::ALPN), "http/1.1");
    QCOMPARE(m->text(live, ConnectionsModel::TLS), "TLSv1.3 \u00b7 TLS_AES_128_GCM_SHA256");
    QCOMPARE(m->text(live, ConnectionsModel::Up), "5.0 kB");
    QCOMPARE(m->text(live, ConnectionsModel::Down), "3.4 MB");
    QCOMPARE(m->text(live, ConnectionsModel::Started),
             QString::fromStdString(burrow::formatLocal(clock_.now() - 8s, "%H:%M:%S")));
    QCOMPARE(m->text(live, ConnectionsModel::Duration), "8s (open)");
    QCOMPARE(m->text(live, ConnectionsModel::Ended), "");
    QCOMPARE(m->text(reset, ConnectionsModel::Duration), "1.5s");
    // Finished durations: whole milliseconds, tenths of seconds, whole seconds.
    struct DurationCase {
      std::chrono::nanoseconds d;
      const char* text;
    };
    // 2.637 ms rounds up to 3ms, while 999.4 ms rounds down and so stays in milliseconds. From a
    // minute on the tenths go: 90.4 s is 1m30s. Zero reads "0s", without a millisecond unit.
    const DurationCase durations[] = {{2637475ns, "3ms"},  {999'400us, "999ms"},
                                      {5736617us, "5.7s"}, {59'940ms, "59.9s"},
                                      {90'400ms, "1m30s"}, {0ns, "0s"}};
    for (const auto& c : durations) {
      ConnectionsSnapshot one;
      one.Finished = {rec(9, "web", 0, 0, clock_.now(), false)};
      // Replaces the fixed 1.5 s that rec() gives a finished record.
      one.Finished[0].Finished = one.Finished[0].Started + c.d;
      ConnectionsModel single;
      single.setSnapshot(one, clock_.now());
      QCOMPARE(single.text(0, ConnectionsModel::Duration), QString::fromUtf8(c.text));
    }
    QCOMPARE(m->text(reset, ConnectionsModel::Ended), "visitor_gone (server)");
    // The cell rounds to 3.4 MB; the tooltip keeps the exact count.
    QCOMPARE(m->data(m->index(live, ConnectionsModel::Down), Qt::ToolTipRole).toString(),
             "3400000 bytes");
    QCOMPARE(view->summary()->text(), "2 live \u00b7 2 recent");

    // The live duration counts on with the clock.
    clock_.advance(5s);
    view->poll();
    QCOMPARE(m->text(live, ConnectionsModel::Duration), "13s (open)");
  }

  // Every column sorts both ways, and live rows stay in front of finished ones.
  void sortsByEveryColumnLiveFirst() {
    auto view = makeView();
    snap_ = sample();
    view->poll();
    auto* p = view->table()->model();
    for (int col = 0; col < ConnectionsModel::ColumnCount; ++col) {
      for (Qt::SortOrder dir : {Qt::AscendingOrder, Qt::DescendingOrder}) {
        view->table()->sortByColumn(col, dir);
        QVERIFY(view->table()->isSortingEnabled());
        // Once a finished row has been seen, no live row may follow, whichever way the column is
        // sorted.
        bool seenFinished = false;
        for (int i = 0; i < p->rowCount(); ++i) {
          const bool live = p->index(i, col).data(ConnectionsModel::LiveRole).toBool();
          QVERIFY2(!(live && seenFinished), qPrintable(QString("column %1").arg(col)));
          seenFinished = seenFinished || !live;
          if (i == 0) continue;
          const bool prevLive = p->index(i - 1, col).data(ConnectionsModel::LiveRole).toBool();
          // The border between the live and the finished group says nothing about the column's
          // order, so only neighbours of the same group are compared.
          if (prevLive != live) continue;
          const QVariant a = p->index(i - 1, col).data(ConnectionsModel::SortRole);
          const QVariant b = p->index(i, col).data(ConnectionsModel::SortRole);
          // Equal keys pass in both directions. Keys that cannot be compared give an unordered
          // result, which fails both conditions below.
          const auto cmp = QVariant::compare(a, b);
          QVERIFY2(dir == Qt::AscendingOrder ? cmp <= 0 : cmp >= 0,
                   qPrintable(QString("column %1 rows %2, %3").arg(col).arg(i - 1).arg(i)));
        }
      }
    }
    // Up is 10 and 5000 for live serials 1 and 2, and 2 and 700 for finished serials 4 and 3.
    // Descending order turns each group round but leaves the live group in front.
    view->table()->sortByColumn(ConnectionsModel::Up, Qt::AscendingOrder);
    QCOMPARE(order(*view), (QList<quint64>{1, 2, 4, 3}));
    view->table()->sortByColumn(ConnectionsModel::Up, Qt::DescendingOrder);
    QCOMPARE(order(*view), (QList<quint64>{2, 1, 3, 4}));
  }

  void updatesKeepSortAndSelection() {
    auto view = makeView();
    snap_ = sample();
    view->poll();
    view->table()->sortByColumn(ConnectionsModel::Down, Qt::DescendingOrder);
    QCOMPARE(order(*view), (QList<quint64>{2, 1, 4, 3}));
    // Select connection 1 (the second row).
    view->table()->selectRow(1);
    // Looks the selection up anew at each call and maps it to serials, because row numbers would
    // not show whether the same connection is still selected.
    auto selected = [&] {
      QList<quint64> out;
      auto* proxy = static_cast<QSortFilterProxyModel*>(view->table()->model());
      for (const QModelIndex& i : view->table()->selectionModel()->selectedRows())
        out << view->model()->record(proxy->mapToSource(i).row()).Serial;
      return out;
    };
    QCOMPARE(selected(), (QList<quint64>{1}));

    // A model reset would make the selection model drop its selection, so updates have to arrive
    // as row and data changes.
    QSignalSpy resets(view->model(), &QAbstractItemModel::modelReset);
    // Connection 1 downloads past connection 2, connection 4 leaves the history, 5 opens, and 2
    // finishes.
    ConnectionsSnapshot next = sample();
    next.Live[0].BytesDown = 9'000'000;
    // Copied before the erase, since the same connection comes back below as a finished one.
    ConnectionRecord two = next.Live[1];
    next.Live.erase(next.Live.begin() + 1);
    next.Live.push_back(rec(5, "web", 1, 1, clock_.now(), true));
    two.State = ConnState::closed;
    two.Finished = clock_.now();
    two.Ended = "idle_timeout";
    // Serial 3 stays, serial 4 drops out and serial 2 joins. The list copies its elements before
    // the assignment replaces the vector they come from.
    next.Finished = {next.Finished[0], two};
    snap_ = next;
    view->poll();

    // Down is now 9,000,000 for 1 and 1 for 5 among the live rows, then 3,400,000 for 2 and 1 for
    // 3. Connection 1 moves from the second row to the first and must stay selected.
    QCOMPARE(order(*view), (QList<quint64>{1, 5, 2, 3}));
    QCOMPARE(selected(), (QList<quint64>{1}));
    QCOMPARE(view->table()->horizontalHeader()->sortIndicatorSection(),
             int(ConnectionsModel::Down));
    QCOMPARE(view->table()->horizontalHeader()->sortIndicatorOrder(), Qt::DescendingOrder);
    QCOMPARE(resets.count(), 0);
    QCOMPARE(view->model()->rowCount(), 4);
  }

  // The table changes only on a tick, and the ticks come from a 250 ms timer: however many
  // snapshots pass meanwhile, there are at most four table updates a second.
  void updatesOnlyOnTicks() {
    {
      // Gone before the counting below: its timer's ticks, however late a loaded machine runs
      // the loop, would otherwise be counted as the other view's pulls.
      ConnectionsView::Options o;
      o.source = [this] {
        ++pulls_;
        return snap_;
      };
      o.clock = &clock_;
      ConnectionsView running(o);
      QCOMPARE(running.timer()->interval(), 250);
      QVERIFY(running.timer()->isActive());
    }
    pulls_ = 0;

    auto view = makeView();
    QVERIFY(!view->timer()->isActive());
    bool inTick = false;
    int changesOutsideTicks = 0, changesInTicks = 0;
    auto note = [&] { (inTick ? changesInTicks : changesOutsideTicks)++; };
    auto* m = view->model();
    // Model and receiver live on the same thread, so note runs inside the emitting call, while
    // inTick still tells whether a poll is under way.
    connect(m, &QAbstractItemModel::dataChanged, this, note);
    connect(m, &QAbstractItemModel::rowsInserted, this, note);
    connect(m, &QAbstractItemModel::rowsRemoved, this, note);
    connect(m, &QAbstractItemModel::modelReset, this, note);
    auto tick = [&] {
      inTick = true;
      view->poll();
      inTick = false;
    };

    // A thousand snapshots between two ticks: the source is not even asked.
    for (int i = 0; i < 1000; ++i) {
      snap_ = sample();
      // Makes each snapshot differ from the last, so an update outside a tick would have something
      // to show. The final value, 999, is what the first tick must display.
      snap_.Live[0].BytesUp = static_cast<std::uint64_t>(i);
      // Gives a timer that was running by mistake the chance to fire, which would show up in
      // pulls_.
      QCoreApplication::processEvents();
    }
    QCOMPARE(pulls_, 0);
    QCOMPARE(m->rowCount(), 0);
    tick();
    QCOMPARE(pulls_, 1);
    QCOMPARE(view->updates(), 1);
    QCOMPARE(m->text(0, ConnectionsModel::Up), "999 B");
    // An unchanged snapshot of finished connections only changes nothing.
    snap_.Live.clear();
    // This tick still changes the table, as the live rows go. The counts are taken after it, so
    // the next tick is the one that must change nothing.
    tick();
    const int before = changesInTicks;
    const int updates = view->updates();
    tick();
    QCOMPARE(changesInTicks, before);
    QCOMPARE(view->updates(), updates);
    QCOMPARE(changesOutsideTicks, 0);
    // Without this, the zero above would also hold if note were never called.
    QVERIFY(changesInTicks > 0);
  }

  void figureTexts() {
    struct Case {
      std::uint64_t n;
      const char* text;
    };
    // 1049 is 1.049 kB and prints as 1.0. 999,960 would round to 1000.0 kB, so it moves on to 1.0
    // MB. The largest 64-bit value ends in the last unit, EB.
    const Case bytes[] = {{0, "0 B"},
                          {999, "999 B"},
                          {1000, "1.0 kB"},
                          {1049, "1.0 kB"},
                          {3'400'000, "3.4 MB"},
                          {999'960, "1.0 MB"},
                          {1'200'000'000, "1.2 GB"},
                          {~0ull, "18.4 EB"}};
    for (const auto& c : bytes)
      QCOMPARE(QString::fromStdString(burrow::desktop::humanBytes(c.n)), QString::fromUtf8(c.text));
    struct CounterCase {
      RouteCounters c;
      const char* text;
    };
    // The fields are connections, bytes up, bytes down and errors. No connections gives an empty
    // text, no errors drops the last part, and one error takes the singular.
    const CounterCase counters[] = {
        {{0, 0, 0, 0}, ""},
        {{12, 3'400'000, 1'200'000, 1},
         "12 conn \u00b7 3.4 MB \u2191 \u00b7 1.2 MB \u2193 \u00b7 1 error"},
        {{1, 10, 0, 0}, "1 conn \u00b7 10 B \u2191 \u00b7 0 B \u2193"},
        {{5, 0, 0, 3}, "5 conn \u00b7 0 B \u2191 \u00b7 0 B \u2193 \u00b7 3 errors"},
    };
    for (const auto& c : counters)
      QCOMPARE(QString::fromStdString(burrow::desktop::routeCountersText(c.c)),
               QString::fromUtf8(c.text));
  }
};

// Supplies main(). The moc output is included because the Q_OBJECT class is defined in this source
// file and not in a header.
QTEST_MAIN(ConnectionsViewTest)
#include "connections_view_test.moc"
