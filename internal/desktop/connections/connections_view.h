// The window's Connections section: a header that folds the table away, a count of live and
// finished connections, and the sortable table. A timer pulls a snapshot from the source at
// most four times a second; nothing else updates the table, however fast connections change.
#pragma once

#include <QWidget>
#include <chrono>
#include <functional>

#include "internal/client/common/clock.h"
#include "internal/client/tunnel/connections.h"

class QLabel;
class QTableView;
class QTimer;
class QToolButton;

namespace burrow::desktop {

class ConnectionsModel;
class ConnectionsSortProxy;

inline constexpr std::chrono::milliseconds connectionsRefresh{250};

class ConnectionsView : public QWidget {
  Q_OBJECT
 public:
  using Source = std::function<tunnel::ConnectionsSnapshot()>;
  struct Options {
    Source source;  // called on the GUI thread at each tick; empty: no connections
    const Clock* clock = &systemClock();
    std::chrono::milliseconds interval = connectionsRefresh;
    bool startTimer = true;  // tests tick by hand
  };

  explicit ConnectionsView(Options options, QWidget* parent = nullptr);

  // Called with every snapshot taken, after the table shows it (the route rows' counters).
  void setOnSnapshot(std::function<void(const tunnel::ConnectionsSnapshot&)> fn) {
    onSnapshot_ = std::move(fn);
  }
  // One tick: pulls a snapshot and shows it.
  void poll();

  QToolButton* toggle() const { return toggle_; }
  QTableView* table() const { return table_; }
  QLabel* summary() const { return summary_; }
  ConnectionsModel* model() const { return model_; }
  ConnectionsSortProxy* proxy() const { return proxy_; }
  QTimer* timer() const { return timer_; }
  // Ticks that changed the table.
  int updates() const { return updates_; }

 private:
  void setExpanded(bool on);

  Options options_;
  QToolButton* toggle_;
  QLabel* summary_;
  QTableView* table_;
  ConnectionsModel* model_;
  ConnectionsSortProxy* proxy_;
  QTimer* timer_;
  std::function<void(const tunnel::ConnectionsSnapshot&)> onSnapshot_;
  int updates_ = 0;
};

}  // namespace burrow::desktop
