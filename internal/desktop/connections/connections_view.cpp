/*
 * Builds the foldable connections section and refreshes it from a timer. Each poll pulls a
 * snapshot from the source, hands it to the model with the clock's time, rewrites the summary and
 * lastly calls the snapshot callback; the table sees the model through the sorting proxy. Folding
 * hides just the table, so polling goes on and the summary stays current.
 */
#include "internal/desktop/connections/connections_view.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QTableView>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "internal/desktop/connections/connections_model.h"
#include "internal/desktop/ui/emphasis.h"

namespace burrow::desktop {

ConnectionsView::ConnectionsView(Options options, QWidget* parent)
    : QWidget(parent),
      options_(std::move(options)),
      toggle_(new QToolButton(this)),
      summary_(new QLabel(this)),
      table_(new QTableView(this)),
      model_(new ConnectionsModel(this)),
      proxy_(new ConnectionsSortProxy(this)),
      timer_(new QTimer(this)) {
  // poll dereferences the clock without a test, so a null one is replaced here.
  if (!options_.clock) options_.clock = &systemClock();
  toggle_->setObjectName(QStringLiteral("connectionsToggle"));
  toggle_->setText(QStringLiteral("Connections"));
  toggle_->setAccessibleName(QStringLiteral("Connections"));
  toggle_->setCheckable(true);
  toggle_->setChecked(true);
  toggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  toggle_->setAutoRaise(true);
  toggle_->setFocusPolicy(Qt::StrongFocus);
  QFont bold = toggle_->font();
  bold.setBold(true);
  toggle_->setFont(bold);
  connect(toggle_, &QToolButton::toggled, this, [this](bool on) { setExpanded(on); });
  // The button was checked before its signal was connected, so the arrow and the table's
  // visibility have to be set by a direct call.
  setExpanded(true);

  summary_->setObjectName(QStringLiteral("connectionsSummary"));
  summary_->setText(QStringLiteral("None yet"));
  setEmphasis(summary_, Emphasis::Low);

  auto* header = new QWidget(this);
  header->setObjectName(QStringLiteral("connectionsHeader"));
  auto* headerLayout = new QHBoxLayout(header);
  headerLayout->setContentsMargins(0, 0, 0, 0);
  headerLayout->addWidget(toggle_);
  headerLayout->addWidget(summary_);
  headerLayout->addStretch(1);

  proxy_->setSourceModel(model_);
  table_->setObjectName(QStringLiteral("connectionsTable"));
  table_->setAccessibleName(QStringLiteral("Connections table"));
  table_->setModel(proxy_);
  table_->setSortingEnabled(true);
  // The opening order is latest start first, with the proxy still holding live rows above finished
  // ones.
  table_->sortByColumn(ConnectionsModel::Started, Qt::DescendingOrder);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Tab leaves the table for the next section instead of walking its cells.
  table_->setTabKeyNavigation(false);
  table_->setWordWrap(false);
  table_->setAlternatingRowColors(true);
  table_->verticalHeader()->hide();
  table_->verticalHeader()->setDefaultSectionSize(table_->fontMetrics().height() + 6);
  table_->horizontalHeader()->setStretchLastSection(true);
  table_->horizontalHeader()->setHighlightSections(false);
  table_->setMinimumHeight(160);
  // Widths in pixels, in the order of the Column enum. The last column stretches, so its width
  // follows the room left.
  const int widths[ConnectionsModel::ColumnCount] = {140, 60, 170, 60, 230, 70, 70, 70, 90, 80};
  for (int c = 0; c < ConnectionsModel::ColumnCount; ++c) table_->setColumnWidth(c, widths[c]);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(header);
  layout->addWidget(table_, 1);

  timer_->setObjectName(QStringLiteral("connectionsTimer"));
  timer_->setInterval(options_.interval);
  connect(timer_, &QTimer::timeout, this, [this] { poll(); });
  // The first tick comes one interval after the start; until then the table is empty and the
  // summary keeps its initial text.
  if (options_.startTimer) timer_->start();
}

void ConnectionsView::setExpanded(bool on) {
  toggle_->setArrowType(on ? Qt::DownArrow : Qt::RightArrow);
  table_->setVisible(on);
}

void ConnectionsView::poll() {
  // Without a source the snapshot is empty, which clears the table.
  const tunnel::ConnectionsSnapshot snap =
      options_.source ? options_.source() : tunnel::ConnectionsSnapshot{};
  // Ticks that only advance live durations count as updates too.
  if (model_->setSnapshot(snap, options_.clock->now())) ++updates_;
  // The test is on Opened, not on the list sizes: once it is above zero, two empty lists read as 0
  // live and 0 recent.
  if (snap.Opened == 0) {
    summary_->setText(QStringLiteral("None yet"));
  } else {
    summary_->setText(
        QStringLiteral("%1 live \u00b7 %2 recent").arg(snap.Live.size()).arg(snap.Finished.size()));
  }
  // Runs on each tick, changed or not. snap is local to this call, so a callback that needs it
  // later must copy it.
  if (onSnapshot_) onSnapshot_(snap);
}

}  // namespace burrow::desktop
