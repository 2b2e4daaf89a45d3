#include "internal/desktop/app/run.h"

#include <QApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "internal/desktop/app/app.h"
#include "internal/desktop/app/quit_signals.h"

namespace burrow::desktop {

namespace {

// Long enough for a cancelled run to close its bridge with "shutdown"; short enough that
// quitting never seems to hang.
constexpr std::chrono::milliseconds quitWait{2000};

}  // namespace

int Run(const std::string& version, bool autostart) {
  // Qt reads its own options from the command line; the program's flags are parsed already.
  int argc = 1;
  char name[] = "burrow-desktop";
  char* argv[] = {name, nullptr};
  QApplication::setOrganizationDomain(QStringLiteral("burrow.dev"));
  QApplication::setApplicationName(QStringLiteral("burrow-desktop"));
  QApplication::setApplicationVersion(QString::fromStdString(version));
  QApplication::setDesktopFileName(QStringLiteral("dev.burrow.Desktop"));
  QApplication qapp(argc, argv);
  qapp.setQuitOnLastWindowClosed(true);

  AppOptions options;
  options.version = version;
  auto app = std::make_unique<App>(std::move(options));
  QuitSignals quitSignals([&app] { app->quit(); });
  app->startUp(autostart);
  qapp.exec();

  // The window's close has cancelled the run; give it the time to close its bridge.
  if (!app->waitForRuns(quitWait)) {
    // A run that is still busy (a name lookup that cannot be interrupted, say) would hold the
    // exit up in the destructors; leave it to the operating system.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  app.reset();
  return 0;
}

}  // namespace burrow::desktop
