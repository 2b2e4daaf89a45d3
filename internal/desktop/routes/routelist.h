// The route list of the window: one row per configured route (name, target, public URL, the
// last local and public check results, copy and delete buttons), then the check bar with the
// summary of the last check and a Details button. Checks run on a background thread.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/client/check/check.h"
#include "internal/client/common/clock.h"
#include "internal/client/common/context.h"
#include "internal/client/config/config.h"
#include "internal/client/tunnel/connections.h"
#include "internal/desktop/ui/emphasis.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace burrow::desktop {
class GuiQueue;
}

namespace burrow::desktop {

// A check run ends by this deadline, whatever its probes do.
inline constexpr std::chrono::seconds checkDeadline{20};
// An automatic check starts only when the previous one finished longer ago than this.
inline constexpr std::chrono::seconds recheckAfter{30};

// The two labels of one row that show check results, and the one with its traffic counters.
struct RouteRow {
  QLabel* local = nullptr;
  QLabel* publicLabel = nullptr;
  QLabel* counters = nullptr;
};

class RouteList : public QWidget {
  Q_OBJECT
 public:
  using CheckFunc =
      std::function<std::vector<check::RouteCheck>(const Context&, const config::Config&)>;
  // Called with the route's name when its delete button is tapped; no question is asked.
  using RemoveFunc = std::function<void(const std::string& name)>;

  struct Options {
    // Runs on the check thread; empty: the real engine, which compares the certificates served
    // at the public URLs with the one of setCertFile.
    CheckFunc check;
    const Clock* clock = &systemClock();
  };

  explicit RouteList(RemoveFunc onRemove, QWidget* parent = nullptr);
  RouteList(RemoveFunc onRemove, Options options, QWidget* parent = nullptr);
  // Cancels the check runs in flight and joins their threads.
  ~RouteList() override;

  // The configuration's certificate file, for runs started from now on; "" compares nothing.
  void setCertFile(std::string path) { certFile_ = std::move(path); }

  // Rebuilds every row from cfg, in ascending byte order of the names, showing stored results.
  void refreshRoutes(const config::Config& cfg);
  // "local ✓" in success emphasis when up, else "local ✗" in danger emphasis.
  static void setCheckLabel(QLabel* label, const QString& kind, bool up);
  // Starts a check run of a snapshot of cfg unless one is in flight; "No routes" without any.
  void checkRoutes(const config::Config& cfg);
  // checkRoutes when no run is in flight and the last one finished more than 30 s ago.
  void maybeCheck(const config::Config& cfg);
  // Shows the stored results on the rows and the summary (posted by the check thread).
  void applyChecks();
  // The recorded errors of the routes last shown by refreshRoutes, one line each, in an
  // information dialog over the window ("No errors recorded." without any); below them, for
  // each route, the failing hop and the served and installed certificate fingerprints, as
  // selectable text.
  void showCheckDetails();
  // That second part of the dialog (rich text), for the routes of names that have a result.
  static QString hopReport(const std::vector<std::string>& names,
                           const std::map<std::string, check::RouteCheck>& checks);
  // Forgets all results; a run in flight is neither waited for nor cancelled.
  void resetChecks();
  // Shows each route's connection counters on its row ("12 conn · 3.4 MB ↑ · …"); a route
  // without connections shows none. Rebuilt rows show the last counters given.
  void showCounters(const std::map<std::string, tunnel::RouteCounters>& counters);

  // Tab moves from before (the last button above the list) through the rows, link, copy, QR and
  // delete of each, to Details.
  void setFocusAnchor(QWidget* before);

  QLabel* checkSummary() const { return checkSummary_; }
  QPushButton* detailsButton() const { return checkDetails_; }
  QWidget* routeBox() const { return routeBox_; }
  const std::map<std::string, RouteRow>& routeRows() const { return routeRows_; }
  bool checking() const;
  Time lastCheck() const;

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  QWidget* buildRow(const config::Config& cfg, const std::string& name);
  void runCheck(config::Config snapshot, const std::string& certFile,
                std::shared_ptr<std::atomic<bool>> finished);
  void reapFinishedTasks();
  void setSummary(const QString& text, Emphasis emphasis);
  void applyCounters(const RouteRow& row, const std::string& name) const;
  void orderFocus();

  RemoveFunc onRemove_;
  Options options_;
  std::string certFile_;
  GuiQueue* gui_;  // check threads hand their results over through it

  QWidget* routeBox_;
  QVBoxLayout* routeLayout_;
  QLabel* checkSummary_;
  QPushButton* checkDetails_;
  std::map<std::string, RouteRow> routeRows_;
  std::map<std::string, tunnel::RouteCounters> counters_;
  std::vector<std::string> routeNames_;  // of the configuration last shown
  std::vector<QWidget*> focusOrder_;     // the rows' focusable widgets, in tab order
  QPointer<QWidget> focusAnchor_;

  mutable std::mutex checkMu_;
  std::map<std::string, check::RouteCheck> checks_;
  bool checking_ = false;
  Time lastCheck_{};

  // Ends every check run when the list goes away (tasks derive their deadline from it).
  Context lifetime_;
  CancelFunc cancelAll_;
  std::list<Task> tasks_;  // GUI thread only
};

}  // namespace burrow::desktop
