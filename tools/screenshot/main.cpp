// burrow-screenshot: opens the desktop window on a configuration, starts the service, waits
// until the window shows "Connected" with every route check green and a few log lines, and
// saves a picture of the window (QWidget::grab, so it works on the offscreen platform).
// With --grab details it waits instead for a finished check with a failure, opens the check
// details and saves a picture of that dialog. With --grab connections it waits for any finished
// check and for the Connections table to show a live and three finished connections (the
// visitors are the caller's), and saves a taller picture of the window.
// Usage: burrow-screenshot --config PATH --out FILE.png [--timeout SECONDS]
//                          [--theme system|light|dark] [--grab window|details|connections]
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/desktop/app/app.h"
#include "internal/desktop/app/main_window.h"
#include "internal/desktop/connections/connections_model.h"
#include "internal/desktop/ui/emphasis.h"
#include "internal/desktop/ui/theme.h"

namespace {

constexpr int minLogLines = 3;

struct Args {
  std::string config;
  std::string out;
  int timeoutSeconds = 60;
  burrow::desktop::Theme theme = burrow::desktop::Theme::System;
  enum class Grab { window, details, connections } grab = Grab::window;
};

bool parse(int argc, char** argv, Args& a) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view k = argv[i];
    if (k == "--config") {
      a.config = argv[i + 1];
    } else if (k == "--out") {
      a.out = argv[i + 1];
    } else if (k == "--timeout") {
      a.timeoutSeconds = std::atoi(argv[i + 1]);
    } else if (k == "--theme") {
      auto theme = burrow::desktop::parseTheme(argv[i + 1]);
      if (!theme) return false;
      a.theme = *theme;
    } else if (k == "--grab") {
      std::string_view what = argv[i + 1];
      if (what == "window") {
        a.grab = Args::Grab::window;
      } else if (what == "details") {
        a.grab = Args::Grab::details;
      } else if (what == "connections") {
        a.grab = Args::Grab::connections;
      } else {
        return false;
      }
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && !a.config.empty() && !a.out.empty() && a.timeoutSeconds > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!parse(argc, argv, args)) {
    std::fputs(
        "usage: burrow-screenshot --config PATH --out FILE.png [--timeout SECONDS] "
        "[--theme system|light|dark] [--grab window|details|connections]\n",
        stderr);
    return 2;
  }
  int qargc = 1;
  char name[] = "burrow-screenshot";
  char* qargv[] = {name, nullptr};
  QApplication qapp(qargc, qargv);
  burrow::desktop::applyTheme(args.theme);

  burrow::desktop::AppOptions options;
  options.configPath = args.config;
  burrow::desktop::App app(options);
  app.startUp(true);
  auto* window = app.mainWindow();
  const bool details = args.grab == Args::Grab::details;
  const bool connections = args.grab == Args::Grab::connections;
  // Room for the table beside the routes and the log.
  if (connections) window->resize(1180, 900);
  // A live connection and three finished ones.
  auto tableReady = [window] {
    auto* table = window->findChild<QTableView*>(QStringLiteral("connectionsTable"));
    if (table == nullptr) return false;
    int live = 0, finished = 0;
    for (int r = 0; r < table->model()->rowCount(); ++r) {
      const bool isLive =
          table->model()->index(r, 0).data(burrow::desktop::ConnectionsModel::LiveRole).toBool();
      (isLive ? live : finished)++;
    }
    return live >= 1 && finished >= 3;
  };
  auto label = [window](const char* n) { return window->findChild<QLabel*>(QLatin1String(n)); };

  int status = 1;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(args.timeoutSeconds);
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* summary = label("checkSummary");
    auto* log = window->findChild<QPlainTextEdit*>(QStringLiteral("logText"));
    const bool connected = label("stateLabel")->text() == QStringLiteral("Connected");
    // The window is taken with every check green, the details with a failed one, the
    // connections with any finished check.
    const auto wanted =
        details ? burrow::desktop::Emphasis::Danger : burrow::desktop::Emphasis::Success;
    const auto shown =
        summary ? burrow::desktop::emphasisOf(summary) : burrow::desktop::Emphasis::Low;
    const bool checked = connections ? shown != burrow::desktop::Emphasis::Low : shown == wanted;
    const bool logged = log != nullptr && log->blockCount() >= minLogLines;
    if (connected && checked && logged && (!connections || tableReady())) {
      QWidget* shot = window;
      if (details) {
        window->findChild<QPushButton*>(QStringLiteral("checkDetails"))->click();
        shot = window->findChild<QMessageBox*>(QStringLiteral("infoDialog"));
        if (shot == nullptr) {
          std::fputs("burrow-screenshot: the details dialog did not open\n", stderr);
          window->close();
          return;
        }
        shot->adjustSize();
      }
      if (shot->grab().save(QString::fromStdString(args.out))) {
        status = 0;
      } else {
        std::fprintf(stderr, "burrow-screenshot: cannot write %s\n", args.out.c_str());
      }
      window->close();
      return;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "burrow-screenshot: gave up: state %s, checks %s, %d log lines\n",
                   qPrintable(label("stateLabel")->text()),
                   summary ? qPrintable(summary->text()) : "?", log ? log->blockCount() : 0);
      window->close();
    }
  });
  poll.start(100);
  qapp.exec();
  if (!app.waitForRuns(std::chrono::seconds(2))) {
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}
