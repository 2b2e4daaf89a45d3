/*
 * Drives a RouteList through its calls and simulated clicks, then reads back what a user would
 * see: row labels, buttons, the clipboard, dialogs and message boxes. Check runs happen on another
 * thread, so tests of them can hand the list a fake engine that answers from a prepared list or
 * holds a run open, and a clock moved by hand. Such a test fills the rows, starts a run, waits
 * with the QTRY macros, which keep the event loop turning, and then compares texts and emphasis.
 * Fakes and clocks are declared before the list that uses them, so they outlive its check thread.
 */
#include "internal/desktop/routes/routelist.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QClipboard>
#include <QDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "internal/desktop/ui/messages.h"
#include "tests/support/qt/qt_support.h"

using namespace burrow;
using namespace burrow::desktop;
using namespace std::chrono_literals;

namespace {

// Wall time that moves only when the test says so; read from the check thread.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Time t) : now_(t) {}
  Time now() const override { return now_.load(); }
  // Only the unit changes, so time spans stay real even while now() stands still.
  std::chrono::steady_clock::duration realDuration(std::chrono::nanoseconds d) const override {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }
  // A load followed by a store is not one atomic step, so only one thread may advance the clock;
  // the tests do it from the main thread.
  void advance(std::chrono::nanoseconds d) {
    now_.store(now_.load() + std::chrono::duration_cast<Time::duration>(d));
  }

 private:
  std::atomic<Time> now_;
};

// A check engine that answers with a prepared list, optionally only once the test releases it
// (or the run's context ends).
class FakeCheck {
 public:
  // Read on the check thread but set without the lock, so a test has to fill it before it starts a
  // run.
  std::vector<check::RouteCheck> answer;
  // Looked at once per call: switching it on affects later runs, not one that has already passed
  // the test.
  std::atomic<bool> hold = false;

  // The returned function keeps a pointer to this object, so the fake must live until the list has
  // joined its thread.
  RouteList::CheckFunc func() {
    return [this](const Context& ctx, const config::Config& cfg) {
      std::unique_lock lock(mu_);
      // Counted before any holding, so waitCalls() sees a run that is still blocked inside the
      // engine.
      ++calls_;
      lastRoutes_ = cfg.Routes;
      deadline_ = ctx.deadline();
      cv_.notify_all();
      if (hold) {
        // The condition variable knows nothing of the context, so its end has to be turned into a
        // wake-up. Taking mu_ first keeps the notification from falling between the predicate
        // check and the sleep.
        auto reg = ctx.onDone([this] {
          std::lock_guard l(mu_);
          cv_.notify_all();
        });
        // The 60s limit keeps a test that never releases or cancels from hanging forever.
        cv_.wait_for(lock, 60s, [&] { return released_ || ctx.done(); });
        // The callback locks mu_, so the registration is dropped without holding it; a reset that
        // waited for a running callback would otherwise deadlock.
        lock.unlock();
        reg.reset();
        lock.lock();
        // Set only by held runs, and after the wait, so it tells a cancelled run from a released
        // one.
        endedBy_ = ctx.err();
      }
      return answer;
    };
  }
  // The flag stays set: one release wakes every held run, and later runs pass straight through
  // even while hold is true.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // True once at least n runs have entered the engine, counted over the life of the fake; false if
  // that takes longer than 30s.
  bool waitCalls(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return calls_ >= n; });
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::optional<Error> endedBy() {
    std::lock_guard lock(mu_);
    return endedBy_;
  }
  // The deadline seen by the latest call; empty before the first call or when that context had
  // none.
  std::optional<Context::Deadline> deadline() {
    std::lock_guard lock(mu_);
    return deadline_;
  }
  // Returns a copy made under the lock, so the caller can compare it while another run overwrites
  // the original.
  std::map<std::string, config::Route> lastRoutes() {
    std::lock_guard lock(mu_);
    return lastRoutes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  bool released_ = false;
  std::optional<Error> endedBy_;
  std::optional<Context::Deadline> deadline_;
  std::map<std::string, config::Route> lastRoutes_;
};

// Hop and fingerprint fields keep their defaults; a test that needs them sets them on the returned
// value.
check::RouteCheck result(std::string name, bool localUp, bool publicUp, std::string localErr = "",
                         std::string publicErr = "") {
  check::RouteCheck r;
  r.Route = std::move(name);
  r.LocalUp = localUp;
  r.PublicUp = publicUp;
  r.LocalError = std::move(localErr);
  r.PublicError = std::move(publicErr);
  return r;
}

config::Config twoRoutes(std::string hostname = "t.example.com") {
  config::Config cfg;
  cfg.API = "https://api.example.com";
  cfg.Hostname = std::move(hostname);
  cfg.Routes["web"] = {"127.0.0.1:8080", "v1"};
  cfg.Routes["@"] = {"127.0.0.1:3000", ""};
  return cfg;
}

// Null when the route has no row, which the delete test relies on. A refresh rebuilds the rows, so
// look a row up again afterwards instead of keeping the old pointer.
QWidget* rowOf(const RouteList& list, const QString& name) {
  return list.findChild<QWidget*>(QStringLiteral("route:") + name);
}

// Passes a null row on as null, so callers can nest it around rowOf().
QLabel* labelIn(QWidget* row, const char* name) {
  return row ? row->findChild<QLabel*>(QString::fromLatin1(name)) : nullptr;
}

// A loopback port that refuses connections: bound, never listening.
class RefusingPort {
 public:
  // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname then reads
  // back. The socket stays open for the life of the object to keep the port reserved, and since
  // listen() is not called, a TCP connect to it is refused.
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

// The summary before the first result and again after resetChecks(); several tests use it to show
// that no result has arrived.
const QString kNotChecked = QStringLiteral("Not checked yet");

}  // namespace

// Qt Test runs each private slot as a test of its own; every one builds its own widgets, so no
// list state passes between them.
class RouteListTest : public QObject {
  Q_OBJECT
 private slots:
  void rowsShowNameTargetLinkAndPendingChecks() {
    RouteList list(nullptr);
    list.refreshRoutes(twoRoutes());
    auto* box = qobject_cast<QVBoxLayout*>(list.routeBox()->layout());
    QCOMPARE(box->count(), 2);
    QCOMPARE(box->itemAt(0)->widget()->objectName(), QString("route:@"));
    QCOMPARE(box->itemAt(1)->widget()->objectName(), QString("route:web"));
    // Counts layout items, not just widgets, so adding or removing anything in a row, even a
    // spacer, changes this number.
    QCOMPARE(box->itemAt(1)->widget()->layout()->count(), 10);

    const struct {
      const char* name;
      const char* target;
      const char* url;
    } rows[] = {{"@", "127.0.0.1:3000", "https://t.example.com"},
                {"web", "127.0.0.1:8080", "https://web.t.example.com"}};
    for (const auto& r : rows) {
      QWidget* row = rowOf(list, r.name);
      QVERIFY(row);
      QCOMPARE(labelIn(row, "routeName")->text(), QString(r.name));
      QCOMPARE(labelIn(row, "routeTarget")->text(), QString(r.target));
      QLabel* link = labelIn(row, "routeLink");
      QVERIFY(link->openExternalLinks());
      // The address must appear both as the link target and as the visible text, so the two are
      // checked separately.
      QVERIFY(link->text().contains(QString("href=\"%1\"").arg(r.url)));
      QVERIFY(link->text().contains(QString(">%1</a>").arg(r.url)));
      // The dash stands for "no result yet", as opposed to the tick and the cross that a finished
      // check leaves.
      QCOMPARE(labelIn(row, "routeLocal")->text(), QString("local \u2014"));
      QCOMPARE(labelIn(row, "routePublic")->text(), QString("public \u2014"));
      QCOMPARE(emphasisOf(labelIn(row, "routeLocal")), Emphasis::Low);
      QCOMPARE(emphasisOf(labelIn(row, "routePublic")), Emphasis::Low);
      // Compares the icon's name instead of its picture, which can depend on the icon theme.
      QCOMPARE(row->findChild<QPushButton*>("routeCopy")->property("burrowIcon").toString(),
               QString("edit-copy"));
      QCOMPARE(row->findChild<QPushButton*>("routeDelete")->property("burrowIcon").toString(),
               QString("edit-delete"));
      QVERIFY(row->findChild<QPushButton*>("routeCopy")->text().isEmpty());
    }
    QCOMPARE(list.checkSummary()->text(), kNotChecked);
    QCOMPARE(emphasisOf(list.checkSummary()), Emphasis::Low);
    QCOMPARE(list.detailsButton()->text(), QString("&Details"));
  }

  // Counters show on the rows of routes that had connections and survive a rebuild of the rows.
  void countersShowOnTheRows() {
    RouteList list(nullptr);
    list.refreshRoutes(twoRoutes());
    QLabel* web = labelIn(rowOf(list, "web"), "routeCounters");
    QVERIFY(web->text().isEmpty());
    // This list is not shown, so isVisible() would be false for every label; isHidden() tells
    // whether the label itself was hidden.
    QVERIFY(web->isHidden());

    std::map<std::string, burrow::tunnel::RouteCounters> counters;
    // Units are decimal: 3,400,000 bytes read as 3.4 MB and 1,200,000 as 1.2 MB. The last number
    // is the error count.
    counters["web"] = {12, 3'400'000, 1'200'000, 1};
    counters["gone"] = {1, 1, 1, 0};  // a route no longer configured has no row
    list.showCounters(counters);
    QCOMPARE(web->text(),
             QString("12 conn \u00b7 3.4 MB \u2191 \u00b7 1.2 MB \u2193 \u00b7 1 error"));
    QVERIFY(!web->isHidden());
    QCOMPARE(emphasisOf(web), Emphasis::Low);
    QLabel* apex = labelIn(rowOf(list, "@"), "routeCounters");
    QVERIFY(apex->isHidden());

    // No new counters are passed after this refresh, so the text can only come from what the list
    // remembered. The label is fetched again because its row was rebuilt.
    list.refreshRoutes(twoRoutes());
    web = labelIn(rowOf(list, "web"), "routeCounters");
    QCOMPARE(web->text(),
             QString("12 conn \u00b7 3.4 MB \u2191 \u00b7 1.2 MB \u2193 \u00b7 1 error"));

    // With no errors the last part disappears, while a zero byte count is still written as "0 B";
    // 900 bytes is below the first step and stays in B.
    counters["web"].Errors = 0;
    counters["@"] = {2, 900, 0, 0};
    list.showCounters(counters);
    QCOMPARE(web->text(), QString("12 conn \u00b7 3.4 MB \u2191 \u00b7 1.2 MB \u2193"));
    apex = labelIn(rowOf(list, "@"), "routeCounters");
    QCOMPARE(apex->text(), QString("2 conn \u00b7 900 B \u2191 \u00b7 0 B \u2193"));
    QVERIFY(!apex->isHidden());
  }

  void copyPutsTheURLOnTheClipboard() {
    RouteList list(nullptr);
    list.refreshRoutes(twoRoutes());
    // A known text first, so the comparison proves that the click wrote to the clipboard. The
    // second click likewise has to replace the URL left by the first.
    QGuiApplication::clipboard()->setText("before");
    QTest::mouseClick(rowOf(list, "web")->findChild<QPushButton*>("routeCopy"), Qt::LeftButton);
    QCOMPARE(QGuiApplication::clipboard()->text(), QString("https://web.t.example.com"));

    // Without a hostname the link is empty and has no target; the copy copies the empty text.
    list.refreshRoutes(twoRoutes(""));
    QLabel* link = labelIn(rowOf(list, "web"), "routeLink");
    QVERIFY(link->text().isEmpty());
    QTest::mouseClick(rowOf(list, "web")->findChild<QPushButton*>("routeCopy"), Qt::LeftButton);
    QCOMPARE(QGuiApplication::clipboard()->text(), QString());
  }

  void iconButtonsAreNamedAndTheQRButtonOpensTheCode() {
    QWidget window;
    // The window owns the list, and the dialog is later searched for among the window's children,
    // so the list needs this parent.
    auto* list = new RouteList(nullptr, &window);
    list->refreshRoutes(twoRoutes());
    window.show();
    for (const char* name : {"@", "web"}) {
      QWidget* row = rowOf(*list, name);
      const struct {
        const char* object;
        QString description;
      } buttons[] = {{"routeCopy", QString("Copy URL of %1").arg(name)},
                     {"routeQr", QString("Show QR code for %1").arg(name)},
                     {"routeDelete", QString("Delete route %1").arg(name)}};
      for (const auto& b : buttons) {
        auto* button = row->findChild<QPushButton*>(b.object);
        QVERIFY2(button != nullptr, b.object);
        QVERIFY(button->text().isEmpty());
        QVERIFY(!button->icon().isNull());
        // The buttons carry no text, so the accessible name and tooltip are all that tells them
        // apart, and both must name the route.
        QCOMPARE(button->accessibleName(), b.description);
        QCOMPARE(button->toolTip(), b.description);
      }
    }
    auto* qr = rowOf(*list, "web")->findChild<QPushButton*>("routeQr");
    QVERIFY(qr->isEnabled());
    QTest::mouseClick(qr, Qt::LeftButton);
    QDialog* dialog = window.findChild<QDialog*>("qrDialog");
    QVERIFY(dialog != nullptr);
    QVERIFY(dialog->isVisible());
    QCOMPARE(dialog->windowModality(), Qt::WindowModal);
    QCOMPARE(dialog->findChild<QLabel*>("qrUrl")->text(), QString("https://web.t.example.com"));
    // Closes the modal dialog before the rows are rebuilt underneath it.
    dialog->reject();

    // No hostname yet: nothing to encode.
    list->refreshRoutes(twoRoutes(""));
    for (const char* name : {"@", "web"}) {
      QVERIFY(!rowOf(*list, name)->findChild<QPushButton*>("routeQr")->isEnabled());
    }
  }

  void deleteCallsRemoveAtOnceWithoutAQuestion() {
    MessageRecorder messages;
    config::Config cfg = twoRoutes();
    std::vector<std::string> removed;
    // The callback needs the list it is being passed to, so it goes through a pointer that is
    // filled in once the list exists.
    RouteList* listPtr = nullptr;
    RouteList list([&](const std::string& name) {
      removed.push_back(name);
      // What the app does: remove, save, reset checks, refresh; here inside the tap itself.
      cfg.RemoveRoute(name);
      listPtr->resetChecks();
      // This rebuild happens while the clicked button is still delivering its click, so the list
      // has to survive replacing the very row that called it.
      listPtr->refreshRoutes(cfg);
    });
    listPtr = &list;
    list.refreshRoutes(cfg);
    QTest::mouseClick(rowOf(list, "web")->findChild<QPushButton*>("routeDelete"), Qt::LeftButton);
    QCOMPARE(removed, std::vector<std::string>{"web"});
    // No message box was recorded, which shows that the route went without a confirmation.
    QCOMPARE(messages.count(), std::size_t(0));
    QVERIFY(rowOf(list, "web") == nullptr);
    QVERIFY(rowOf(list, "@") != nullptr);
    QCOMPARE(list.routeRows().size(), std::size_t(1));
    QCOMPARE(list.checkSummary()->text(), kNotChecked);
  }

  void setCheckLabelMarksAndEmphasis() {
    QLabel label;
    // A static function, so it can be tried on a bare label without a list.
    RouteList::setCheckLabel(&label, "local", true);
    QCOMPARE(label.text(), QString("local \u2713"));
    QCOMPARE(emphasisOf(&label), Emphasis::Success);
    RouteList::setCheckLabel(&label, "public", false);
    QCOMPARE(label.text(), QString("public \u2717"));
    QCOMPARE(emphasisOf(&label), Emphasis::Danger);
  }

  void checkResultsReachRowsSummaryAndDetails() {
    MessageRecorder messages;
    FakeCheck fake;
    // Local is up for "@" only and public for both, giving 1/2 and 2/2. The failing "gone" is not
    // configured and must not be counted, or the totals would be out of 3.
    fake.answer = {result("@", true, true),
                   result("web", false, true, "dial tcp 127.0.0.1:8080: connection refused"),
                   result("gone", false, false, "x", "y")};
    RouteList list(nullptr, {fake.func(), &systemClock()});
    list.refreshRoutes(twoRoutes());

    QTest::mouseClick(list.detailsButton(), Qt::LeftButton);
    QCOMPARE(messages.last().text, QString("No errors recorded."));
    QCOMPARE(messages.last().title, QString("Burrow"));

    // Returns while the run goes on elsewhere; the macro below turns the event loop until the
    // summary changes or patience runs out.
    list.checkRoutes(twoRoutes());
    QTRY_COMPARE_WITH_TIMEOUT(list.checkSummary()->text(),
                              QString("local 1/2 up \u00b7 public 2/2 up"),
                              burrow::testsupport::patienceMs);
    // A single failing check, here the local one of "web", is enough to turn the whole summary to
    // Danger.
    QCOMPARE(emphasisOf(list.checkSummary()), Emphasis::Danger);
    QWidget* web = rowOf(list, "web");
    QCOMPARE(labelIn(web, "routeLocal")->text(), QString("local \u2717"));
    QCOMPARE(emphasisOf(labelIn(web, "routeLocal")), Emphasis::Danger);
    QCOMPARE(labelIn(web, "routePublic")->text(), QString("public \u2713"));
    QCOMPARE(emphasisOf(labelIn(web, "routePublic")), Emphasis::Success);
    QCOMPARE(labelIn(rowOf(list, "@"), "routeLocal")->text(), QString("local \u2713"));
    QCOMPARE(fake.lastRoutes(), twoRoutes().Routes);

    // A rebuilt row shows the stored result at once.
    list.refreshRoutes(twoRoutes());
    QCOMPARE(labelIn(rowOf(list, "web"), "routeLocal")->text(), QString("local \u2717"));

    QTest::mouseClick(list.detailsButton(), Qt::LeftButton);
    // "gone" has no row in the configuration, so it is left out.
    QCOMPARE(messages.last().text,
             QString("web local: dial tcp 127.0.0.1:8080: connection refused"));
  }

  void everyRouteUpIsSuccessAndDetailsListsBothKinds() {
    MessageRecorder messages;
    FakeCheck fake;
    fake.answer = {result("@", true, true), result("web", true, true)};
    RouteList list(nullptr, {fake.func(), &systemClock()});
    list.refreshRoutes(twoRoutes());
    list.checkRoutes(twoRoutes());
    QTRY_COMPARE_WITH_TIMEOUT(list.checkSummary()->text(),
                              QString("local 2/2 up \u00b7 public 2/2 up"),
                              burrow::testsupport::patienceMs);
    QCOMPARE(emphasisOf(list.checkSummary()), Emphasis::Success);

    FakeCheck second;
    // Local is up only for "web" and public for neither, so 1/2 and 0/2. The details then hold
    // three lines, by route and local before public, with none for the check that passed.
    second.answer = {result("@", false, false, "refused", "no public hostname"),
                     result("web", true, false, "", "no public hostname")};
    RouteList other(nullptr, {second.func(), &systemClock()});
    other.refreshRoutes(twoRoutes());
    other.checkRoutes(twoRoutes());
    QTRY_COMPARE_WITH_TIMEOUT(other.checkSummary()->text(),
                              QString("local 1/2 up \u00b7 public 0/2 up"),
                              burrow::testsupport::patienceMs);
    other.showCheckDetails();
    QCOMPARE(messages.last().text, QString("@ local: refused\n@ public: no public hostname\n"
                                           "web public: no public hostname"));
  }

  void detailsShowTheFailingHopAndBothFingerprints() {
    MessageRecorder messages;
    const std::string ours =
        "D5:D2:D4:8E:64:30:5A:D3:C0:7C:DA:D7:F8:E2:C3:19:8E:C8:E3:81:D7:11:2F:31:A5:65:89:0A:EF:"
        "43:F5:94";
    const std::string theirs =
        "D5:CE:B2:5D:BC:FD:80:E6:7C:E3:9F:18:54:B9:ED:C2:DB:0F:12:F7:4C:77:9C:78:DA:12:C8:A0:CF:"
        "8E:25:DD";
    auto good = result("@", true, true);
    good.ServedFingerprint = ours;
    good.InstalledFingerprint = ours;
    auto other = result("web", true, false, "", "a different certificate answers for this name");
    other.FailedHop = check::Hop::OtherCertificate;
    other.HopDetail = "another server answers for it";
    other.ServedFingerprint = theirs;
    other.InstalledFingerprint = ours;
    // Has neither fingerprints nor a hop detail, so its section must say "none seen" and "not
    // read" and end without a verdict on the certificates.
    auto unseen = result("api", true, false, "", "tls handshake: tlsv1 unrecognized name");
    unseen.FailedHop = check::Hop::BridgeNotAttached;
    FakeCheck fake;
    // Given as "@", "web", "api", yet the texts below expect "@", "api", "web": the details follow
    // the route names, not the order of the answer.
    fake.answer = {good, other, unseen};
    config::Config cfg = twoRoutes();
    cfg.Routes["api"] = {"127.0.0.1:9000", ""};
    RouteList list(nullptr, {fake.func(), &systemClock()});
    list.refreshRoutes(cfg);
    list.checkRoutes(cfg);
    QTRY_COMPARE_WITH_TIMEOUT(list.checkSummary()->text(),
                              QString("local 3/3 up \u00b7 public 1/3 up"),
                              burrow::testsupport::patienceMs);

    QTest::mouseClick(list.detailsButton(), Qt::LeftButton);
    // The error lines stay as they were; the hops follow them.
    QCOMPARE(messages.last().text,
             QString("api public: tls handshake: tlsv1 unrecognized name\n"
                     "web public: a different certificate answers for this name"));
    QMessageBox* box = messages.last().box;
    QVERIFY(box != nullptr);
    // As the dialog shows it; every fingerprint is a monospace line of its own that never breaks.
    QTextDocument shown;
    // Parsing the HTML gives the plain text as displayed, plus the format of each block, which a
    // comparison of the raw markup would not show.
    shown.setHtml(box->informativeText());
    const QString want = QString::fromStdString(
        "@: every hop passed\n"
        "served certificate:\n" +
        ours +
        "\n"
        "installed certificate:\n" +
        ours +
        "\n"
        "The served certificate is the installed one.\n"
        "api: failing hop: bridge not attached\n"
        "served certificate: none seen\n"
        "installed certificate: not read\n"
        "web: failing hop: a different certificate answering\n"
        "another server answers for it\n"
        "served certificate:\n" +
        theirs +
        "\n"
        "installed certificate:\n" +
        ours +
        "\n"
        "The certificates differ: the public URL is not answered by this client.");
    QCOMPARE(shown.toPlainText(), want);
    int unbroken = 0;
    for (QTextBlock b = shown.begin(); b.isValid(); b = b.next()) {
      const bool isFingerprint =
          b.text() == QString::fromStdString(ours) || b.text() == QString::fromStdString(theirs);
      // Works both ways: fingerprint lines must not break, and every other line must remain free
      // to wrap.
      QCOMPARE(b.blockFormat().nonBreakableLines(), isFingerprint);
      if (isFingerprint) ++unbroken;
    }
    // Served and installed for "@" and again for "web" make four; "api" has none. The count also
    // catches a loop that matched nothing.
    QCOMPARE(unbroken, 4);
    QVERIFY(box->informativeText().contains(
        "<b>The certificates differ: the public URL is not answered by this client.</b>"));

    // Both texts can be selected and copied.
    int selectable = 0;
    for (QLabel* label : box->findChildren<QLabel*>()) {
      // Keeps two labels: the one with the hops, recognised by a fingerprint, and the one with the
      // error lines, which begin with "api public:".
      if (!label->text().contains(QString::fromStdString(theirs)) &&
          !label->text().startsWith("api public:")) {
        continue;
      }
      QVERIFY(label->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));
      QVERIFY(label->textInteractionFlags().testFlag(Qt::TextSelectableByKeyboard));
      ++selectable;
    }
    // Without this count the loop would pass even if neither label had been found.
    QCOMPARE(selectable, 2);

    // Without results there is nothing below the error lines.
    list.resetChecks();
    list.showCheckDetails();
    QCOMPARE(messages.last().text, QString("No errors recorded."));
    QVERIFY(messages.last().box != nullptr);
    QCOMPARE(messages.last().box->informativeText(), QString());
  }

  void noRoutesSaysSoAndRunsNothing() {
    FakeCheck fake;
    RouteList list(nullptr, {fake.func(), &systemClock()});
    config::Config empty;
    list.refreshRoutes(empty);
    QCOMPARE(list.routeBox()->layout()->count(), 0);
    list.checkRoutes(empty);
    QCOMPARE(list.checkSummary()->text(), QString("No routes"));
    QCOMPARE(emphasisOf(list.checkSummary()), Emphasis::Low);
    QVERIFY(!list.checking());
    // Nothing is being checked at this point, so no late call can slip in after the count is read.
    QCOMPARE(fake.calls(), 0);
  }

  void twoQuickChecksStartOneRun() {
    FakeCheck fake;
    fake.hold = true;
    fake.answer = {result("@", true, true), result("web", true, true)};
    RouteList list(nullptr, {fake.func(), &systemClock()});
    list.refreshRoutes(twoRoutes());
    list.checkRoutes(twoRoutes());
    // The second call may come before the engine is entered, the third comes after it; neither may
    // start another run.
    list.checkRoutes(twoRoutes());
    QVERIFY(fake.waitCalls(1));
    list.checkRoutes(twoRoutes());
    QCOMPARE(list.checkSummary()->text(), kNotChecked);
    fake.release();
    QTRY_COMPARE_WITH_TIMEOUT(list.checkSummary()->text(),
                              QString("local 2/2 up \u00b7 public 2/2 up"),
                              burrow::testsupport::patienceMs);
    QCOMPARE(fake.calls(), 1);
  }

  // A recent check suppresses the next automatic one for 30 seconds, and the limit itself still
  // counts as too early: at t0 + 30s nothing starts, at t0 + 30s + 1ms a run does.
  void automaticChecksWaitMoreThanThirtySeconds() {
    const Time t0 = std::chrono::system_clock::now();
    ManualClock clock(t0);
    FakeCheck fake;
    fake.answer = {result("@", true, true), result("web", true, true)};
    RouteList list(nullptr, {fake.func(), &clock});
    const config::Config cfg = twoRoutes();
    list.refreshRoutes(cfg);

    // No earlier result: the first call checks at once.
    list.maybeCheck(cfg);
    QVERIFY(fake.waitCalls(1));
    // The clock is not moved until the run has finished, so lastCheck() can be compared with t0
    // exactly.
    QTRY_VERIFY_WITH_TIMEOUT(!list.checking(), burrow::testsupport::patienceMs);
    QCOMPARE(list.lastCheck(), t0);

    // A started run is either still flagged or has already called the engine.
    clock.advance(30s);
    list.maybeCheck(cfg);
    QVERIFY(!list.checking());
    QCOMPARE(fake.calls(), 1);

    clock.advance(1ms);
    list.maybeCheck(cfg);
    QVERIFY(fake.waitCalls(2));
    QTRY_VERIFY_WITH_TIMEOUT(!list.checking(), burrow::testsupport::patienceMs);
    QCOMPARE(fake.calls(), 2);
    QCOMPARE(list.lastCheck(), t0 + 30s + 1ms);
  }

  void maybeCheckNeverStartsBesideARunInFlight() {
    FakeCheck fake;
    fake.hold = true;
    RouteList list(nullptr, {fake.func(), &systemClock()});
    list.checkRoutes(twoRoutes());
    QVERIFY(fake.waitCalls(1));
    // With no earlier result a check would be due, so only the run in flight can hold this one
    // back.
    list.maybeCheck(twoRoutes());
    fake.release();
    QTRY_VERIFY_WITH_TIMEOUT(!list.checking(), burrow::testsupport::patienceMs);
    QCOMPARE(fake.calls(), 1);
  }

  void resetDuringARunForgetsResultsAndAllowsANewRun() {
    MessageRecorder messages;
    FakeCheck fake;
    fake.answer = {result("@", true, true), result("web", false, true, "refused")};
    // The clock stands still throughout, so the time since the last check is zero however slowly
    // the test runs.
    ManualClock clock(std::chrono::system_clock::now());
    RouteList list(nullptr, {fake.func(), &clock});
    list.refreshRoutes(twoRoutes());
    list.checkRoutes(twoRoutes());
    QTRY_VERIFY_WITH_TIMEOUT(list.checkSummary()->text() != kNotChecked,
                             burrow::testsupport::patienceMs);

    // The first run has already answered, so only the runs started from here on are held.
    fake.hold = true;
    list.maybeCheck(twoRoutes());  // the last run just finished: not due
    QVERIFY(!list.checking());
    QCOMPARE(fake.calls(), 1);
    list.checkRoutes(twoRoutes());
    QVERIFY(fake.waitCalls(2));

    // The second run is still inside the engine, yet the list must look idle and empty at once,
    // not when that run returns.
    list.resetChecks();
    QCOMPARE(list.checkSummary()->text(), kNotChecked);
    QCOMPARE(emphasisOf(list.checkSummary()), Emphasis::Low);
    QVERIFY(!list.checking());
    QCOMPARE(list.lastCheck(), Time{});
    list.showCheckDetails();
    QCOMPARE(messages.last().text, QString("No errors recorded."));
    list.refreshRoutes(twoRoutes());
    QCOMPARE(labelIn(rowOf(list, "web"), "routeLocal")->text(), QString("local \u2014"));

    // A new run may start beside the one still in flight.
    list.checkRoutes(twoRoutes());
    // Calls add up over the test: the first finished run, the held one that was reset, and this
    // one.
    QVERIFY(fake.waitCalls(3));
    // Lets both held runs go. The summary must then show the results again: "@" up and "web"
    // refused make local 1/2.
    fake.release();
    QTRY_COMPARE_WITH_TIMEOUT(list.checkSummary()->text(),
                              QString("local 1/2 up \u00b7 public 2/2 up"),
                              burrow::testsupport::patienceMs);
    QTRY_VERIFY_WITH_TIMEOUT(!list.checking(), burrow::testsupport::patienceMs);
  }

  // The fake is never released here, so only a cancelled context can end the run promptly when the
  // list goes away.
  void destroyingTheListCancelsARunInFlight() {
    FakeCheck fake;
    fake.hold = true;
    const auto before = std::chrono::steady_clock::now();
    // Kept by pointer so the list can be destroyed in mid-test while the fake is still there to be
    // asked how the run ended.
    auto list =
        std::make_unique<RouteList>(nullptr, RouteList::Options{fake.func(), &systemClock()});
    list->checkRoutes(twoRoutes());
    QVERIFY(fake.waitCalls(1));
    const auto after = std::chrono::steady_clock::now();
    const auto deadline = fake.deadline();
    QVERIFY(deadline.has_value());
    // The run set its deadline somewhere between the two clock readings, so it must lie between
    // each of them plus checkDeadline; no exact time is needed.
    QVERIFY(*deadline >= before + checkDeadline);
    QVERIFY(*deadline <= after + checkDeadline);

    list.reset();  // joins the check thread
    const auto ended = fake.endedBy();
    QVERIFY(ended.has_value());
    // Tells cancellation by the list from a context that merely ran out of time.
    QVERIFY(ended->is(Context::canceled()));
  }

  void realChecksReportARefusingLocalTarget() {
    MessageRecorder messages;
    RefusingPort port;
    config::Config cfg;
    cfg.API = "https://api.example.com";
    // With no hostname set the public check must fail too, so both counts are 0/1.
    cfg.Routes["web"] = {port.target(), ""};
    RouteList list(nullptr);
    list.refreshRoutes(cfg);
    list.checkRoutes(cfg);
    QTRY_COMPARE_WITH_TIMEOUT(list.checkSummary()->text(),
                              QString("local 0/1 up \u00b7 public 0/1 up"), 30000);
    QCOMPARE(emphasisOf(list.checkSummary()), Emphasis::Danger);
    QCOMPARE(labelIn(rowOf(list, "web"), "routeLocal")->text(), QString("local \u2717"));
    QCOMPARE(emphasisOf(labelIn(rowOf(list, "web"), "routeLocal")), Emphasis::Danger);
    list.showCheckDetails();
    const QStringList lines = messages.last().text.split('\n');
    QCOMPARE(lines.size(), 2);
    // Only the start and the reason are compared, since the port in the target differs from run to
    // run.
    QVERIFY2(lines[0].startsWith("web local: ") && lines[0].contains("connection refused"),
             qPrintable(lines[0]));
    QCOMPARE(lines[1], QString("web public: no public hostname"));
  }
};

// Supplies main() with the Qt application object the widgets need. The class with Q_OBJECT is
// declared in a .cpp, so its generated moc code has to be included after it.
QTEST_MAIN(RouteListTest)
#include "routelist_test.moc"
