/*
 * Checks the desktop window's small widgets and helpers with Qt Test, one private slot per
 * behaviour; the slot ending in _data feeds palettes to its namesake. The slots share one
 * QApplication, so a style or palette set by one is seen by the next. Queued calls and deferred
 * deletions need a running event loop, so those checks wait with the QTRY macros, for at most
 * patienceMs.
 */
#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QTest>
#include <QThread>
#include <atomic>
#include <cmath>
#include <memory>
#include <optional>
#include <thread>

#include "internal/desktop/ui/dot.h"
#include "internal/desktop/ui/emphasis.h"
#include "internal/desktop/ui/form.h"
#include "internal/desktop/ui/guiqueue.h"
#include "internal/desktop/ui/icons.h"
#include "internal/desktop/ui/messages.h"
#include "internal/desktop/ui/theme.h"
#include "tests/support/qt/qt_support.h"

using namespace burrow::desktop;

// Qt Test finds the slots through the meta-object, so the class needs Q_OBJECT, and the moc output
// is included at the end because the class lives in a .cpp file.
class UiTest : public QObject {
  Q_OBJECT
 private slots:
  void emphasisLevelsAreRecordedAndColoured() {
    QWidget parent;
    auto* label = new QLabel("x", &parent);
    QCOMPARE(emphasisOf(label), Emphasis::Normal);
    const QColor normal = label->palette().color(QPalette::WindowText);
    // The levels follow each other on one label, so this also shows that a colour is worked out
    // from the parent's palette and not from the previous level's.
    for (auto level : {Emphasis::Low, Emphasis::Warning, Emphasis::Success, Emphasis::Danger}) {
      setEmphasis(label, level);
      QCOMPARE(emphasisOf(label), level);
      QCOMPARE(label->palette().color(QPalette::WindowText),
               emphasisColor(level, parent.palette()));
      QVERIFY(label->palette().color(QPalette::WindowText) != normal);
    }
    // Going back to Normal installs an empty palette, so the inherited colour returns.
    setEmphasis(label, Emphasis::Normal);
    QCOMPARE(emphasisOf(label), Emphasis::Normal);
    QCOMPARE(label->palette().color(QPalette::WindowText), normal);
  }

  void lowIsTheDisabledColour() {
    QPalette palette;
    QCOMPARE(emphasisColor(Emphasis::Low, palette),
             palette.color(QPalette::Disabled, QPalette::WindowText));
  }

  void statusColoursDifferOnLightAndDarkPalettes() {
    // The two palettes differ only in the window colour, the one role isDark reads: lightness 255
    // against 30, on either side of 128.
    QPalette light;
    light.setColor(QPalette::Window, Qt::white);
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(30, 30, 30));
    for (auto level : {Emphasis::Warning, Emphasis::Success, Emphasis::Danger}) {
      // Darker hues on a light window, lighter ones on a dark window.
      QVERIFY(emphasisColor(level, light).lightness() < emphasisColor(level, dark).lightness());
    }
  }

  void contrastRatioMatchesKnownPairs() {
    // Luminances 0 and 1 give 1.05 / 0.05; the swapped pair must give the same.
    QCOMPARE(contrastRatio(Qt::black, Qt::white), 21.0);
    QCOMPARE(contrastRatio(Qt::white, Qt::black), 21.0);
    QCOMPARE(contrastRatio(QColor(119, 119, 119), QColor(119, 119, 119)), 1.0);
    // #777 on white is the usual example just under 4.5:1.
    QVERIFY(std::abs(contrastRatio(QColor(119, 119, 119), Qt::white) - 4.48) < 0.01);
  }

  void themesParse() {
    QCOMPARE(parseTheme("light"), std::optional(Theme::Light));
    QCOMPARE(parseTheme("dark"), std::optional(Theme::Dark));
    QCOMPARE(parseTheme("system"), std::optional(Theme::System));
    // Matching is exact, so a capital letter is enough to be refused.
    QVERIFY(!parseTheme("Dark").has_value());
    QVERIFY(!parseTheme("").has_value());
  }

  // Every emphasis level, the normal text and links read on the window colour of both themes.
  void emphasisContrastOnBothThemes_data() {
    // The column name must equal the variable name in QFETCH, which looks it up by that text.
    QTest::addColumn<QPalette>("palette");
    QTest::newRow("light") << lightPalette();
    QTest::newRow("dark") << darkPalette();
  }

  void emphasisContrastOnBothThemes() {
    QFETCH(QPalette, palette);
    const QColor window = palette.color(QPalette::Window);
    const struct {
      const char* name;
      QColor colour;
      // The lowest ratio accepted: normal and button text must reach 4.5, the quieter and coloured
      // texts 3.0.
      double least;
    } cases[] = {
        {"normal", emphasisColor(Emphasis::Normal, palette), 4.5},
        {"low", emphasisColor(Emphasis::Low, palette), 3.0},
        {"warning", emphasisColor(Emphasis::Warning, palette), 3.0},
        {"success", emphasisColor(Emphasis::Success, palette), 3.0},
        {"danger", emphasisColor(Emphasis::Danger, palette), 3.0},
        {"link", palette.color(QPalette::Link), 3.0},
        {"button text", palette.color(QPalette::ButtonText), 4.5},
    };
    for (const auto& c : cases) {
      const double ratio = contrastRatio(c.colour, window);
      // The message names the case, both colours and the ratio, since one palette row runs through
      // several cases and the row name alone would not tell which failed.
      QVERIFY2(ratio >= c.least, qPrintable(QString("%1 %2 on %3: %4:1")
                                                .arg(c.name, c.colour.name(), window.name())
                                                .arg(ratio, 0, 'f', 2)));
    }
    // Low still reads as quieter than normal text.
    QVERIFY(contrastRatio(emphasisColor(Emphasis::Low, palette), window) <
            contrastRatio(emphasisColor(Emphasis::Normal, palette), window));
  }

  void applyThemeSetsFusionAndThePalette() {
    const QString before = QApplication::style()->name();
    const QPalette palette = QApplication::palette();
    applyTheme(Theme::System);
    QCOMPARE(QApplication::style()->name(), before);
    QCOMPARE(QApplication::palette(), palette);
    applyTheme(Theme::Dark);
    // Lower-cased so that the check does not depend on how the style spells its own name.
    QCOMPARE(QApplication::style()->name().toLower(), QStringLiteral("fusion"));
    QCOMPARE(QApplication::palette().color(QPalette::Window),
             darkPalette().color(QPalette::Window));
    // Built after the dark theme is applied, so the parent hands its palette to setEmphasis, which
    // then picks the lighter red.
    QWidget parent;
    auto* label = new QLabel("x", &parent);
    setEmphasis(label, Emphasis::Danger);
    QCOMPARE(label->palette().color(QPalette::WindowText),
             emphasisColor(Emphasis::Danger, darkPalette()));
    applyTheme(Theme::Light);
    QCOMPARE(QApplication::palette().color(QPalette::Window),
             lightPalette().color(QPalette::Window));
    // The palette is application-wide, so the saved one is put back for the slots that follow; the
    // style stays Fusion.
    QApplication::setPalette(palette);
  }

  void dotColoursAndWidget() {
    QCOMPARE(dotGreen(), QColor(63, 185, 80, 255));
    QCOMPARE(dotGray(), QColor(139, 148, 158, 255));
    StatusDot dot;
    QCOMPARE(dot.size(), QSize(12, 12));
    QCOMPARE(dot.color(), dotGray());
    dot.setColor(dotGreen());
    QCOMPARE(dot.color(), dotGreen());
    // grab() renders the widget without it being shown, so paintEvent runs here.
    const QImage image = dot.grab().toImage();
    // The centre is fully covered by the circle, so antialiasing, which blends the edge, leaves
    // its colour exact. Halving the image's own size keeps this right on scaled screens.
    QCOMPARE(image.pixelColor(image.width() / 2, image.height() / 2), dotGreen());
  }

  void iconsHaveFreedesktopNamesAndAFallback() {
    const std::pair<IconName, const char*> table[] = {
        {IconName::mediaPlay, "media-playback-start"}, {IconName::viewRefresh, "view-refresh"},
        {IconName::settings, "preferences-system"},    {IconName::download, "document-import"},
        {IconName::document, "text-x-generic"},        {IconName::contentAdd, "list-add"},
        {IconName::contentCopy, "edit-copy"},          {IconName::deleteIcon, "edit-delete"},
        {IconName::mediaStop, "media-playback-stop"},
    };
    for (const auto& [name, text] : table) {
      QCOMPARE(themeIconName(name), QString(text));
      // Holds even with a desktop theme that lacks the name, as long as the style supplies its
      // standard pixmap.
      QVERIFY(!themeIcon(name).isNull());
    }
    QPushButton button;
    setThemeIcon(&button, IconName::mediaStop);
    QCOMPARE(button.property("burrowIcon").toString(), QString("media-playback-stop"));
    QVERIFY(!button.icon().isNull());
  }

  void formRowHoldsLabelAndValueInEqualColumns() {
    auto* value = new QLabel("v");
    // formRow returns a widget without a parent, so the test owns it; value is deleted with it and
    // must not be freed separately.
    std::unique_ptr<QWidget> row(formRow("API", value));
    auto* grid = qobject_cast<QGridLayout*>(row->layout());
    QVERIFY(grid != nullptr);
    QCOMPARE(grid->columnCount(), 2);
    // Stretch factors are compared instead of widths, because the row is not shown and its layout
    // has not been carried out.
    QCOMPARE(grid->columnStretch(0), grid->columnStretch(1));
    auto* caption = qobject_cast<QLabel*>(grid->itemAtPosition(0, 0)->widget());
    QVERIFY(caption != nullptr);
    QCOMPARE(caption->text(), QString("API"));
    QCOMPARE(grid->itemAtPosition(0, 1)->widget(), value);
    // Adding value to the grid made it a child of the row.
    QCOMPARE(value->parentWidget(), row.get());
  }

  void valueOrFallsBackOnEmpty() {
    QCOMPARE(valueOr("", "(not set)"), QString("(not set)"));
    QCOMPARE(valueOr("https://x", "(not set)"), QString("https://x"));
  }

  void postToGuiRunsOnTheContextThread() {
    QObject context;
    std::atomic<bool> ran = false;
    QThread* ranOn = nullptr;
    std::thread worker([&] {
      postToGui(&context, [&] {
        ranOn = QThread::currentThread();
        // Set last, so that ranOn already has its value once the wait below sees this flag.
        ran = true;
      });
    });
    // The join cannot deadlock: posting returns at once, without waiting for this thread's event
    // loop.
    worker.join();
    QTRY_VERIFY_WITH_TIMEOUT(ran.load(), burrow::testsupport::patienceMs);
    QCOMPARE(ranOn, QThread::currentThread());
  }

  void postToGuiIsDroppedWhenTheContextIsGone() {
    bool ran = false;
    bool sentinelRan = false;
    QObject sentinel;
    {
      // Destroyed at the end of the block, before the event loop gets a turn, so the call is still
      // pending at that moment.
      QObject context;
      postToGui(&context, [&] { ran = true; });
    }
    // Posted after the first one, so once it has run the first would have run too.
    postToGui(&sentinel, [&] { sentinelRan = true; });
    QTRY_VERIFY_WITH_TIMEOUT(sentinelRan, burrow::testsupport::patienceMs);
    QVERIFY(!ran);
  }

  void guiQueueRunsPostsInOrderOnItsThread() {
    // Created here, so it belongs to the test's thread and its functions must run there.
    GuiQueue queue;
    std::vector<int> seen;  // GUI thread only
    bool offThread = false;
    constexpr int threads = 4, perThread = 50;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < perThread; ++i) {
          queue.post([&, t, i] {
            offThread = offThread || QThread::currentThread() != queue.thread();
            // Packs the worker and its step into one number: step 7 of worker 2 is 2007. This
            // works while perThread stays at or below 1000.
            seen.push_back(t * 1000 + i);
          });
        }
      });
    }
    for (auto& w : workers) w.join();
    // Posted only: nothing has run before this thread returns to its event loop.
    QVERIFY(seen.empty());
    // Waits for 4 × 50 = 200 entries, running the event loop that wakes the queue.
    QTRY_COMPARE_WITH_TIMEOUT(seen.size(), std::size_t(threads * perThread),
                              burrow::testsupport::patienceMs);
    QVERIFY(!offThread);
    // How the workers interleave is not fixed, so order is checked for one worker at a time.
    // Starting last at -1 lets step 0 pass.
    for (int t = 0; t < threads; ++t) {
      int last = -1;
      for (int v : seen) {
        if (v / 1000 != t) continue;
        QVERIFY(v % 1000 > last);
        last = v % 1000;
      }
      // Ending at 49 for each worker, with rising steps and 200 entries in total, means that
      // nothing was lost or run twice.
      QCOMPARE(last, perThread - 1);
    }
  }

  void guiQueueDropsWhatIsPendingWhenDestroyed() {
    bool ran = false;
    bool laterRan = false;
    // Outlives the block below; once its function has run, the event loop has turned and a
    // surviving call of the destroyed queue would have had its chance.
    GuiQueue later;
    {
      GuiQueue queue;
      queue.post([&] { ran = true; });
    }
    later.post([&] { laterRan = true; });
    QTRY_VERIFY_WITH_TIMEOUT(laterRan, burrow::testsupport::patienceMs);
    QVERIFY(!ran);
  }

  void guiQueueAcceptsPostsFromAPostedFunction() {
    GuiQueue queue;
    std::vector<int> seen;
    queue.post([&] {
      seen.push_back(1);
      // Runs while drain works through its batch with the mutex released; holding it there would
      // deadlock this post. The function joins the next batch, so 3 comes after 2, which was
      // queued before the first batch began.
      queue.post([&] { seen.push_back(3); });
    });
    queue.post([&] { seen.push_back(2); });
    QTRY_COMPARE_WITH_TIMEOUT(seen, (std::vector<int>{1, 2, 3}), burrow::testsupport::patienceMs);
  }

  void messagesAreWindowModalAndRecorded() {
    QWidget window;
    window.show();
    // Must exist before the dialogs open, since messages are noted at that moment only.
    MessageRecorder recorder;
    // Returns with the box still open, so the second dialog can be opened over the same window.
    QMessageBox* error = showError(&window, "api is required");
    QMessageBox* info = showInfo(&window, "Route a added: https://a.example");
    QCOMPARE(recorder.count(), std::size_t(2));
    QCOMPARE(recorder.messages()[0].kind, MessageKind::Error);
    QCOMPARE(recorder.messages()[0].text, QString("api is required"));
    QCOMPARE(recorder.last().kind, MessageKind::Info);
    QCOMPARE(recorder.last().title, QString("Burrow"));
    QCOMPARE(recorder.texts(),
             QStringList({"api is required", "Route a added: https://a.example"}));
    QCOMPARE(info->windowTitle(), QString("Burrow"));
    QCOMPARE(info->text(), QString("Route a added: https://a.example"));
    QCOMPARE(error->windowModality(), Qt::WindowModal);
    QVERIFY(error->isVisible());
    QVERIFY(info->isVisible());
    recorder.closeAll();
    // The entry stays in the record after closing; just its box pointer turns null, once the event
    // loop has deleted the dialog.
    QTRY_VERIFY_WITH_TIMEOUT(recorder.messages()[0].box.isNull(), burrow::testsupport::patienceMs);
    QTRY_VERIFY_WITH_TIMEOUT(recorder.last().box.isNull(), burrow::testsupport::patienceMs);
  }

  void nothingIsRecordedWithoutARecorder() {
    QWidget window;
    // A QPointer, because the box deletes itself after closing and a plain pointer would be left
    // dangling.
    QPointer<QMessageBox> box = showInfo(&window, "x");
    QVERIFY(box);
    // Created after the box was opened, so its record starts empty, and the box has to be closed
    // by hand below.
    MessageRecorder recorder;
    QCOMPARE(recorder.count(), std::size_t(0));
    box->done(QMessageBox::Ok);
    QTRY_VERIFY_WITH_TIMEOUT(box.isNull(), burrow::testsupport::patienceMs);
  }
};

// Supplies main() with the QApplication that widgets, styles and palettes need.
QTEST_MAIN(UiTest)
#include "ui_test.moc"
