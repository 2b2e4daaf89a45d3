// The rows of the Connections table: live connections and the recently finished ones of a
// registry snapshot. Updates change rows in place (by the connection's serial), so that a view's
// sort order and selection survive them.
#pragma once

#include <QAbstractTableModel>
#include <QSortFilterProxyModel>
#include <unordered_map>
#include <vector>

#include "internal/client/common/timefmt.h"
#include "internal/client/tunnel/connections.h"

namespace burrow::desktop {

class ConnectionsModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  enum Column { Visitor, Route, SNI, ALPN, TLS, Up, Down, Started, Duration, Ended, ColumnCount };
  // The value a column sorts by (numbers for bytes and times); LiveRole: whether the row is live.
  static constexpr int SortRole = Qt::UserRole;
  static constexpr int LiveRole = Qt::UserRole + 1;

  explicit ConnectionsModel(QObject* parent = nullptr);

  // Replaces the rows with those of snap; live durations are counted up to now. Returns whether
  // anything visible changed.
  bool setSnapshot(const tunnel::ConnectionsSnapshot& snap, Time now);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;

  const tunnel::ConnectionRecord& record(int row) const { return rows_.at(row); }
  // The text a cell shows.
  QString text(int row, int column) const;

 private:
  std::vector<tunnel::ConnectionRecord> rows_;
  Time now_{};
};

// Sorts by any column with live rows always before finished ones, in either direction.
class ConnectionsSortProxy : public QSortFilterProxyModel {
  Q_OBJECT
 public:
  explicit ConnectionsSortProxy(QObject* parent = nullptr);

 protected:
  bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;
};

}  // namespace burrow::desktop
