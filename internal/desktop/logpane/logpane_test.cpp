/*
 * Checks the pane against a writer that keeps lines in memory only. The tests either fill the
 * writer and refresh by hand, load a log file from a temporary directory, or install the hook and
 * log from a second thread. The threaded ones rely on the event loop: a posted refresh takes
 * effect only once the test's own thread processes events.
 */
#include "internal/desktop/logpane/logpane.h"

#include <QFontMetrics>
#include <QPlainTextEdit>
#include <QTest>
#include <atomic>
#include <thread>

#include "internal/client/config/testing/test_files.h"
#include "tests/support/qt/qt_support.h"

using burrow::config::testfiles::TempDir;
using burrow::config::testfiles::writeFile;
using namespace burrow::desktop;

namespace {

std::shared_ptr<UILogWriter> memoryWriter() { return std::make_shared<UILogWriter>(-1); }

QStringList shownLines(const LogPane& pane) {
  const QString text = pane.logText()->toPlainText();
  // Splitting an empty string would give one empty entry, so an empty pane is turned into an empty
  // list.
  return text.isEmpty() ? QStringList() : text.split('\n');
}

}  // namespace

class LogPaneTest : public QObject {
  Q_OBJECT
 private slots:
  void isAReadOnlyMonospaceGrid() {
    LogPane pane(memoryWriter());
    QVERIFY(pane.logText()->isReadOnly());
    QCOMPARE(pane.logText()->objectName(), QString("logText"));
    // Equal advances rather than QFontInfo::fixedPitch(): fontconfig leaves the spacing flag
    // unset for some monospace faces (Noto Sans Mono), which still lay out as a grid.
    const QFontMetrics metrics(pane.logText()->font());
    QCOMPARE(metrics.horizontalAdvance(QStringLiteral("iiiiiiii")),
             metrics.horizontalAdvance(QStringLiteral("WWWWWWWW")));
    QCOMPARE(pane.logText()->lineWrapMode(), QPlainTextEdit::NoWrap);
    QCOMPARE(pane.minimumSize(), QSize(0, 220));
  }

  void refreshShowsTheLast300Lines() {
    auto writer = memoryWriter();
    LogPane pane(writer);
    for (int i = 1; i <= 350; ++i) writer->remember("entry " + std::to_string(i));
    // No hook is installed, so remembering lines leaves the pane untouched until refreshLog.
    QVERIFY(shownLines(pane).isEmpty());
    pane.refreshLog();
    const QStringList lines = shownLines(pane);
    QCOMPARE(lines.size(), 300);
    // Of 350 entries the last 300 are shown, so the first is 350 - 300 + 1 = 51.
    QCOMPARE(lines.front(), QString("entry 51"));
    QCOMPARE(lines.back(), QString("entry 350"));
  }

  void existingLogOf1000LinesKeeps400AndShows300() {
    TempDir dir;
    const auto path = dir.path() / "burrow-desktop.log";
    std::string content;
    for (int i = 1; i <= 1000; ++i)
      content += "2026/01/02 03:04:05 line " + std::to_string(i) + "\n";
    writeFile(path, content);
    auto writer = memoryWriter();
    LogPane pane(writer);
    pane.readExistingLog(path.string());
    const auto kept = writer->lines();
    QCOMPARE(kept.size(), std::size_t(400));
    // Two limits apply in turn: the writer keeps 400 of 1000 lines, starting at 601, and the pane
    // shows 300 of those, starting at 701.
    QCOMPARE(kept.front(), std::string("2026/01/02 03:04:05 line 601"));
    const QStringList lines = shownLines(pane);
    QCOMPARE(lines.size(), 300);
    QCOMPARE(lines.front(), QString("2026/01/02 03:04:05 line 701"));
    QCOMPARE(lines.back(), QString("2026/01/02 03:04:05 line 1000"));
  }

  void blankLinesAndTheFinalLineFeedAreSkipped() {
    TempDir dir;
    const auto path = dir.path() / "burrow-desktop.log";
    writeFile(path, "first\n\n\nsecond\n\n");
    auto writer = memoryWriter();
    LogPane pane(writer);
    pane.readExistingLog(path.string());
    QCOMPARE(writer->lines(), (std::vector<std::string>{"first", "second"}));
    QCOMPARE(pane.logText()->toPlainText(), QString("first\nsecond"));
  }

  void loadingSuspendsTheHookAndRestoresIt() {
    TempDir dir;
    const auto path = dir.path() / "burrow-desktop.log";
    writeFile(path, "a\nb\nc\n");
    auto writer = memoryWriter();
    int calls = 0;
    // A counting hook takes the place of the pane's own, which the constructor does not install.
    writer->setOnAppend([&] { ++calls; });
    LogPane pane(writer);
    pane.readExistingLog(path.string());
    QCOMPARE(calls, 0);
    QCOMPARE(shownLines(pane), QStringList({"a", "b", "c"}));
    // One more line after loading proves that the saved hook is back in place.
    writer->remember("d");
    QCOMPARE(calls, 1);
  }

  void aMissingFileChangesNothing() {
    TempDir dir;
    auto writer = memoryWriter();
    writer->remember("kept");
    int calls = 0;
    writer->setOnAppend([&] { ++calls; });
    LogPane pane(writer);
    pane.readExistingLog((dir.path() / "missing.log").string());
    QCOMPARE(writer->lines(), std::vector<std::string>{"kept"});
    // The early return skips the refresh too, so the line already in the writer stays unshown.
    QVERIFY(shownLines(pane).isEmpty());
    writer->remember("more");
    QCOMPARE(calls, 1);
  }

  void theHookPostsRefreshToTheGuiThread() {
    auto writer = memoryWriter();
    LogPane pane(writer);
    pane.installHook();
    std::thread worker([&] { writer->Write("from a worker\n"); });
    worker.join();
    // The worker only posted: nothing changes until this thread runs its event loop.
    QVERIFY(shownLines(pane).isEmpty());
    // Runs the event loop until the posted refresh has been carried out or the timeout passes.
    QTRY_COMPARE_WITH_TIMEOUT(shownLines(pane), QStringList({"from a worker"}),
                              burrow::testsupport::patienceMs);
  }

  void aPaneDestroyedWhileAThreadLogsIsNotReached() {
    auto writer = memoryWriter();
    auto pane = std::make_unique<LogPane>(writer);
    pane->installHook();
    std::atomic<bool> halfway = false;
    std::thread worker([&] {
      for (int i = 0; i < 2000; ++i) {
        writer->Write("line\n");
        // Signals after 1001 writes, leaving 999 during which the pane can be destroyed.
        if (i == 1000) halfway = true;
      }
    });
    QTRY_VERIFY_WITH_TIMEOUT(halfway.load(), burrow::testsupport::patienceMs);
    pane.reset();
    worker.join();
    // Gives refreshes posted before the destruction a chance to run; one that still held the dead
    // pane would touch it here.
    QCoreApplication::processEvents();
    QCOMPARE(writer->lines().size(), maxLogLines);
  }
};

QTEST_MAIN(LogPaneTest)
#include "logpane_test.moc"
