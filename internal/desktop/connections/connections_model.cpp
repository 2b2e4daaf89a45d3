/*
 * Keeps a table of connection records in step with successive snapshots and orders it through a
 * proxy. setSnapshot matches records by serial, then removes, updates and appends rows in that
 * order, sending the signals that views rely on. data and text format the stored records against
 * the time of the last snapshot, and the proxy reads LiveRole and SortRole through data to compare
 * rows.
 */
#include "internal/desktop/connections/connections_model.h"

#include <algorithm>
#include <unordered_set>

#include "internal/client/common/format.h"
#include "internal/desktop/connections/units.h"

namespace burrow::desktop {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// An end earlier than the start gives zero, so neither the text nor the sort key turns negative.
std::chrono::nanoseconds lifetime(const tunnel::ConnectionRecord& r, Time now) {
  const Time end = r.live() ? now : r.Finished;
  if (end < r.Started) return std::chrono::nanoseconds{0};
  return std::chrono::duration_cast<std::chrono::nanoseconds>(end - r.Started);
}

// Whole seconds while a connection lives (a table that ticks in milliseconds is noise); once it
// has ended, whole milliseconds below a second, tenths below a minute, else whole seconds.
QString durationText(const tunnel::ConnectionRecord& r, Time now) {
  using namespace std::chrono;
  const nanoseconds d = lifetime(r, now);
  // The cast truncates, so a live connection 1.9 s old still counts as 1 s.
  if (r.live()) {
    return qs(format("%s (%s)", formatDuration(duration_cast<seconds>(d)),
                     std::string(tunnel::stateName(r.State))));
  }
  // Finished times are rounded rather than cut: 1.26 s becomes 1.3 s and 75.6 s becomes 76 s. The
  // unit is picked from the unrounded value.
  if (d < 1s) return qs(formatDuration(round<milliseconds>(d)));
  if (d < 1min) return qs(formatDuration(round<duration<std::int64_t, std::deci>>(d)));
  return qs(formatDuration(round<seconds>(d)));
}

}  // namespace

ConnectionsModel::ConnectionsModel(QObject* parent) : QAbstractTableModel(parent) {}

bool ConnectionsModel::setSnapshot(const tunnel::ConnectionsSnapshot& snap, Time now) {
  // Live durations move with now alone, so a table that held live rows before the update is
  // reported as changed even if no record differs.
  const bool anyLiveBefore =
      std::any_of(rows_.begin(), rows_.end(), [](const auto& r) { return r.live(); });
  now_ = now;
  std::unordered_map<std::uint64_t, const tunnel::ConnectionRecord*> next;
  // Finished records go in first and emplace leaves an existing key alone, so a serial found in
  // both lists keeps its finished record. The map points into snap and is good for this call only.
  for (const auto& r : snap.Finished) next[r.Serial] = &r;
  // A connection that finished between two snapshots is in the finished list only.
  for (const auto& r : snap.Live) next.emplace(r.Serial, &r);

  bool changed = false;
  // Rows that are gone, from the back so that the rows before keep their numbers.
  for (int i = static_cast<int>(rows_.size()) - 1; i >= 0; --i) {
    if (next.contains(rows_[i].Serial)) continue;
    // The begin and end calls must enclose the erase, since views and the proxy adjust their own
    // indexes and selection from them.
    beginRemoveRows({}, i, i);
    rows_.erase(rows_.begin() + i);
    endRemoveRows();
    changed = true;
  }
  // Rows that changed, as runs of neighbours; live rows change by their duration alone.
  std::unordered_set<std::uint64_t> have;
  int runStart = -1;
  // Sends one signal for the open run and closes it; end is the row after the last one. With rows
  // 2 to 4 changed and 5 not, flush(5) reports 2 to 4. Without an open run it does nothing.
  auto flush = [&](int end) {
    if (runStart < 0) return;
    emit dataChanged(index(runStart, 0), index(end - 1, ColumnCount - 1));
    runStart = -1;
  };
  for (int i = 0; i < static_cast<int>(rows_.size()); ++i) {
    // Rows missing from next were removed above, so at() finds each serial.
    const tunnel::ConnectionRecord& n = *next.at(rows_[i].Serial);
    have.insert(n.Serial);
    const bool differs = !(rows_[i] == n);
    if (differs) rows_[i] = n;
    if (differs || n.live()) {
      // A live row whose record is the same still joins the run, to redraw its duration, but does
      // not set changed.
      changed = changed || differs;
      if (runStart < 0) runStart = i;
    } else {
      flush(i);
    }
  }
  flush(static_cast<int>(rows_.size()));
  // New rows at the end, in the order of opening.
  std::vector<const tunnel::ConnectionRecord*> added;
  for (const auto& [serial, r] : next)
    if (!have.contains(serial)) added.push_back(r);
  // An unordered map yields its entries in no set order, so the new rows need sorting by serial.
  std::sort(added.begin(), added.end(), [](auto* a, auto* b) { return a->Serial < b->Serial; });
  if (!added.empty()) {
    const int first = static_cast<int>(rows_.size());
    // The last row is inclusive: three rows added to a table of five are announced as 5 to 7.
    beginInsertRows({}, first, first + static_cast<int>(added.size()) - 1);
    for (auto* r : added) rows_.push_back(*r);
    endInsertRows();
    changed = true;
  }
  return changed || anyLiveBefore;
}

int ConnectionsModel::rowCount(const QModelIndex& parent) const {
  // A valid parent is a cell, and cells of a flat table have no children.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int ConnectionsModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : ColumnCount;
}

QString ConnectionsModel::text(int row, int column) const {
  const tunnel::ConnectionRecord& r = rows_.at(row);
  switch (column) {
    case Visitor:
      return qs(r.Visitor);
    case Route:
      return qs(r.Route);
    case SNI:
      return qs(r.SNI);
    case ALPN:
      return qs(r.ALPN);
    case TLS:
      // Without a version the cell stays empty, even if a cipher is recorded.
      if (r.TLSVersion.empty()) return {};
      return qs(r.Cipher.empty() ? r.TLSVersion : r.TLSVersion + " \u00b7 " + r.Cipher);
    case Up:
      return qs(humanBytes(r.BytesUp));
    case Down:
      return qs(humanBytes(r.BytesDown));
    case Started:
      return qs(formatLocal(r.Started, "%H:%M:%S"));
    case Duration:
      return durationText(r, now_);
    case Ended:
      return qs(r.ResetByServer ? r.Ended + " (server)" : r.Ended);
  }
  return {};
}

QVariant ConnectionsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
  const tunnel::ConnectionRecord& r = rows_[index.row()];
  switch (role) {
    case Qt::DisplayRole:
      return text(index.row(), index.column());
    case Qt::ToolTipRole:
      // The cell shows a shortened size, the tooltip the exact count.
      if (index.column() == Up || index.column() == Down)
        return QStringLiteral("%1 bytes").arg(index.column() == Up ? r.BytesUp : r.BytesDown);
      if (index.column() == Started) return qs(formatLocal(r.Started, "%Y-%m-%d %H:%M:%S"));
      return text(index.row(), index.column());
    case Qt::TextAlignmentRole:
      if (index.column() == Up || index.column() == Down || index.column() == Duration)
        return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
      return {};
    case LiveRole:
      return r.live();
    case SortRole:
      // Numbers are returned raw, because as text 10 would sort before 9. Other columns sort by
      // the text they show.
      switch (index.column()) {
        case Up:
          return QVariant::fromValue<qulonglong>(r.BytesUp);
        case Down:
          return QVariant::fromValue<qulonglong>(r.BytesDown);
        case Started:
          return QVariant::fromValue<qlonglong>(r.Started.time_since_epoch().count());
        case Duration:
          return QVariant::fromValue<qlonglong>(lifetime(r, now_).count());
        default:
          return text(index.row(), index.column());
      }
  }
  return {};
}

QVariant ConnectionsModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  // The names must follow the order of the Column enum, since the section number indexes them
  // directly.
  static const char* const names[ColumnCount] = {
      "Visitor", "Route", "SNI", "ALPN", "TLS", "Up", "Down", "Started", "Duration", "Ended"};
  if (section < 0 || section >= ColumnCount) return {};
  return QString::fromLatin1(names[section]);
}

ConnectionsSortProxy::ConnectionsSortProxy(QObject* parent) : QSortFilterProxyModel(parent) {
  setSortRole(ConnectionsModel::SortRole);
  // Sorts again when source rows change, so a connection that finishes leaves the live group
  // without a click.
  setDynamicSortFilter(true);
}

// Liveness is compared first, then the column's key, then the serial. In a descending sort a
// finished left row counts as less than a live right one, and the reversal puts the live row on
// top.
bool ConnectionsSortProxy::lessThan(const QModelIndex& left, const QModelIndex& right) const {
  const bool liveL = left.data(ConnectionsModel::LiveRole).toBool();
  const bool liveR = right.data(ConnectionsModel::LiveRole).toBool();
  // A descending sort asks the same question and reverses the answer.
  if (liveL != liveR) return sortOrder() == Qt::AscendingOrder ? liveL : liveR;
  const QVariant l = left.data(sortRole());
  const QVariant r = right.data(sortRole());
  if (l != r) return QSortFilterProxyModel::lessThan(left, right);
  // Equal keys: the order of opening, so that rows do not swap places between updates.
  const QModelIndex sl = left.sibling(left.row(), 0), sr = right.sibling(right.row(), 0);
  // Both indexes belong to the source model, so their rows can go straight to record(). The cast
  // requires that source to be a ConnectionsModel. Among equal keys, a descending sort puts the
  // higher serial first.
  auto* m = static_cast<const ConnectionsModel*>(sourceModel());
  return m->record(sl.row()).Serial < m->record(sr.row()).Serial;
}

}  // namespace burrow::desktop
