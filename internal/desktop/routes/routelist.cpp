/*
 * Builds the rows of configured routes and runs their checks on background threads. checkRoutes
 * hands a snapshot to a thread, runCheck stores the results under checkMu_ and posts applyChecks
 * to the GUI thread, which updates the labels and the summary. The check thread touches no widget;
 * results, the running flag and the finish time are the state both sides share, so they are
 * accessed under the mutex. refreshRoutes throws the rows away and rebuilds them, filling them
 * again from the stored results and counters. The destructor cancels and joins the threads before
 * any member goes away.
 */
#include "internal/desktop/routes/routelist.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "internal/client/common/format.h"
#include "internal/desktop/connections/units.h"
#include "internal/desktop/qr/qrcode.h"
#include "internal/desktop/ui/form.h"
#include "internal/desktop/ui/guiqueue.h"
#include "internal/desktop/ui/icons.h"
#include "internal/desktop/ui/messages.h"

namespace burrow::desktop {
namespace {

const QString kNotChecked = QStringLiteral("Not checked yet");

// A label in a fixed cell; longer text is clipped by the cell.
QWidget* fixedCell(const QString& text, int width, int height, const QString& objectName) {
  // The label is placed by hand and not by a layout, so a long text cannot widen the cell and the
  // columns of all rows line up.
  auto* cell = new QWidget;
  cell->setFixedSize(width, height);
  auto* label = new QLabel(text, cell);
  label->setObjectName(objectName);
  label->setGeometry(0, 0, width, height);
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  return cell;
}

// Only a non-empty URL that passes strict parsing becomes clickable; other text is shown
// literally, so markup in it has no effect.
QLabel* hyperlink(const QString& url) {
  auto* link = new QLabel;
  link->setObjectName(QStringLiteral("routeLink"));
  const QUrl parsed(url, QUrl::StrictMode);
  if (!url.isEmpty() && parsed.isValid()) {
    // The link target is the encoded form, the visible text the URL as given. Both go in through
    // one arg call, which substitutes in a single pass, so a percent escape in the URL is not
    // taken for a placeholder.
    link->setText(
        QStringLiteral("<a href=\"%1\">%2</a>")
            .arg(QString::fromUtf8(parsed.toEncoded()).toHtmlEscaped(), url.toHtmlEscaped()));
    link->setTextFormat(Qt::RichText);
    link->setTextInteractionFlags(Qt::TextBrowserInteraction);
    link->setOpenExternalLinks(true);
  } else {
    link->setTextFormat(Qt::PlainText);
    link->setText(url);
  }
  return link;
}

// A button without text: what it does is in its accessible name and its tooltip.
QPushButton* iconButton(const QString& objectName, const QString& description) {
  auto* b = new QPushButton;
  b->setObjectName(objectName);
  b->setAccessibleName(description);
  b->setToolTip(description);
  return b;
}

QLabel* pendingLabel(const QString& text, const QString& objectName) {
  auto* label = new QLabel(text);
  label->setObjectName(objectName);
  setEmphasis(label, Emphasis::Low);
  return label;
}

}  // namespace

RouteList::RouteList(RemoveFunc onRemove, QWidget* parent)
    : RouteList(std::move(onRemove), Options{}, parent) {}

RouteList::RouteList(RemoveFunc onRemove, Options options, QWidget* parent)
    : QWidget(parent),
      onRemove_(std::move(onRemove)),
      options_(std::move(options)),
      gui_(new GuiQueue(this)),
      routeBox_(new QWidget(this)),
      routeLayout_(new QVBoxLayout(routeBox_)),
      checkSummary_(new QLabel(kNotChecked)),
      checkDetails_(new QPushButton(QStringLiteral("&Details"))) {
  // Parent context of every check run: cancelAll_ ends them all, while each run adds its own
  // deadline to it.
  std::tie(lifetime_, cancelAll_) = withCancel(Context());
  routeBox_->setObjectName(QStringLiteral("routeBox"));
  routeLayout_->setContentsMargins(0, 0, 0, 0);
  checkSummary_->setObjectName(QStringLiteral("checkSummary"));
  checkDetails_->setObjectName(QStringLiteral("checkDetails"));

  auto* checkBar = new QWidget(this);
  checkBar->setObjectName(QStringLiteral("checkBar"));
  auto* barLayout = new QHBoxLayout(checkBar);
  barLayout->setContentsMargins(0, 0, 0, 0);
  barLayout->addWidget(checkSummary_);
  barLayout->addWidget(checkDetails_);
  barLayout->addStretch(1);
  setEmphasis(checkSummary_, Emphasis::Low);
  connect(checkDetails_, &QPushButton::clicked, this, [this] { showCheckDetails(); });

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(routeBox_);
  layout->addWidget(checkBar);
}

// Cancelling comes first so that the joins need not wait for the full check deadline. The threads
// use this object, so they must be gone before its members are destroyed. gui_ is a child object
// that the base class deletes later, so a run that ends during the join can still post to it.
RouteList::~RouteList() {
  cancelAll_();
  for (auto& task : tasks_) task.thread.join();
}

void RouteList::refreshRoutes(const config::Config& cfg) {
  // Old rows go later: this may run inside a tap on one of their buttons.
  while (QLayoutItem* item = routeLayout_->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // The deletion is deferred, so until then the old row must be out of sight, and without its
      // name a lookup by object name does not find it in place of the new one.
      w->hide();
      w->setObjectName(QString());
      w->deleteLater();
    }
    // takeAt gives the layout item to the caller; deleting it does not delete the widget it holds.
    delete item;
  }
  // Both focusOrder_ and routeRows_ hold plain pointers into the rows just discarded, and buildRow
  // adds to them, so they must be empty before the first new row is built.
  focusOrder_.clear();
  routeRows_.clear();
  routeNames_.clear();

  std::map<std::string, check::RouteCheck> checks;
  {
    // Copied so that the lock is not held while widgets are built and a finishing check thread
    // does not have to wait for that.
    std::lock_guard lock(checkMu_);
    checks = checks_;
  }
  // Painting is off during the rebuild so that half-built lists do not flicker.
  routeBox_->setUpdatesEnabled(false);
  for (const auto& [name, route] : cfg.Routes) {
    routeNames_.push_back(name);
    routeLayout_->addWidget(buildRow(cfg, name));
    // A route without a stored result, such as one just added, keeps the dash that buildRow gave
    // it.
    if (auto it = checks.find(name); it != checks.end()) {
      const RouteRow& row = routeRows_[name];
      setCheckLabel(row.local, QStringLiteral("local"), it->second.LocalUp);
      setCheckLabel(row.publicLabel, QStringLiteral("public"), it->second.PublicUp);
    }
  }
  routeBox_->setUpdatesEnabled(true);
  // This has to follow the loop: setTabOrder needs widgets of the same window, and the new ones
  // join it only when their row is added to the layout.
  orderFocus();
}

void RouteList::setFocusAnchor(QWidget* before) {
  focusAnchor_ = before;
  orderFocus();
}

void RouteList::orderFocus() {
  // New rows join the end of the window's focus chain; move them, row by row, between the
  // anchor and the Details button.
  QWidget* prev = focusAnchor_;
  // Links neighbours pairwise: for one route that is anchor to link, link to copy, copy to QR, QR
  // to delete, and delete to Details. Without rows the anchor leads straight to Details, and
  // without an anchor the chain starts at the first link.
  for (QWidget* w : focusOrder_) {
    if (prev) QWidget::setTabOrder(prev, w);
    prev = w;
  }
  if (prev) QWidget::setTabOrder(prev, checkDetails_);
}

// Creates the row without a parent, which the caller's layout then supplies. It also records the
// row's labels in routeRows_ and its focusable widgets in focusOrder_, so it must run once per
// route after both were cleared.
QWidget* RouteList::buildRow(const config::Config& cfg, const std::string& name) {
  const QString url = qstr(cfg.RouteURL(name));
  auto* row = new QWidget;
  row->setObjectName(QStringLiteral("route:") + qstr(name));
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);

  RouteRow labels{pendingLabel(QStringLiteral("local \u2014"), QStringLiteral("routeLocal")),
                  pendingLabel(QStringLiteral("public \u2014"), QStringLiteral("routePublic")),
                  pendingLabel(QString(), QStringLiteral("routeCounters"))};
  routeRows_[name] = labels;
  applyCounters(labels, name);

  QLabel* link = hyperlink(url);
  auto* copy = iconButton(QStringLiteral("routeCopy"), QStringLiteral("Copy URL of ") + qstr(name));
  setThemeIcon(copy, IconName::contentCopy);
  // With row as the context object, the connection ends when the row is deleted; the URL is
  // captured by value because the local variable is gone by the time of a click.
  connect(copy, &QPushButton::clicked, row, [url] { QGuiApplication::clipboard()->setText(url); });

  auto* qr =
      iconButton(QStringLiteral("routeQr"), QStringLiteral("Show QR code for ") + qstr(name));
  qr->setIcon(qrGlyph());
  // Without a hostname there is no URL yet to encode.
  qr->setEnabled(!url.isEmpty());
  connect(qr, &QPushButton::clicked, row, [this, url] { showQrDialog(window(), url); });

  auto* remove =
      iconButton(QStringLiteral("routeDelete"), QStringLiteral("Delete route ") + qstr(name));
  setThemeIcon(remove, IconName::deleteIcon);
  // The callback may rebuild the list during this click. The name remains valid because the lambda
  // owns a copy, and the button with its connection survives until the event loop runs the
  // deferred deletion.
  connect(remove, &QPushButton::clicked, row, [this, name] {
    if (onRemove_) onRemove_(name);
  });

  // This order must match the left-to-right order of the widgets in the layout below, or Tab would
  // jump around in the row.
  focusOrder_.insert(focusOrder_.end(), {link, copy, qr, remove});
  layout->addWidget(fixedCell(qstr(name), 120, 32, QStringLiteral("routeName")));
  // at() throws for an unknown name, so name must be a key of cfg.Routes, as it is in the loop of
  // refreshRoutes.
  layout->addWidget(
      fixedCell(qstr(cfg.Routes.at(name).Target), 150, 32, QStringLiteral("routeTarget")));
  layout->addWidget(link);
  layout->addStretch(1);
  layout->addWidget(labels.counters);
  layout->addWidget(labels.local);
  layout->addWidget(labels.publicLabel);
  layout->addWidget(copy);
  layout->addWidget(qr);
  layout->addWidget(remove);
  return row;
}

void RouteList::setCheckLabel(QLabel* label, const QString& kind, bool up) {
  label->setText(kind + (up ? QStringLiteral(" \u2713") : QStringLiteral(" \u2717")));
  setEmphasis(label, up ? Emphasis::Success : Emphasis::Danger);
}

void RouteList::setSummary(const QString& text, Emphasis emphasis) {
  checkSummary_->setText(text);
  setEmphasis(checkSummary_, emphasis);
}

void RouteList::checkRoutes(const config::Config& cfg) {
  if (cfg.Routes.empty()) {
    setSummary(QStringLiteral("No routes"), Emphasis::Low);
    return;
  }
  // The task gets its own copy, so later edits of the window's configuration never reach it.
  config::Config snapshot;
  // Only these three fields reach the check; a check that needs another one would see its default
  // value until it is copied here too.
  snapshot.API = cfg.API;
  snapshot.Hostname = cfg.Hostname;
  snapshot.Routes = cfg.Routes;
  {
    // Testing and setting the flag under one lock lets a second call return here. The flag is set
    // before the thread exists, so there is no gap in which another run could start.
    std::lock_guard lock(checkMu_);
    if (checking_) return;
    checking_ = true;
  }
  reapFinishedTasks();
  // Shared by the thread and its list entry: the thread sets it, and the GUI thread polls it to
  // learn whether a join would return promptly.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // The certificate path is copied into the lambda on the GUI thread, so a later setCertFile does
  // not race with this run.
  tasks_.push_back(Task{
      std::thread([this, snapshot = std::move(snapshot), certFile = certFile_, finished]() mutable {
        runCheck(std::move(snapshot), certFile, std::move(finished));
      }),
      finished});
}

// Body of a check thread. It takes its inputs by value or from the lambda that started it, and
// hands its results over through checks_ and the posted call.
void RouteList::runCheck(config::Config snapshot, const std::string& certFile,
                         std::shared_ptr<std::atomic<bool>> finished) {
  auto [ctx, cancel] = withTimeout(lifetime_, checkDeadline);
  std::vector<check::RouteCheck> results =
      options_.check ? options_.check(ctx, snapshot) : check::CheckAll(ctx, snapshot, certFile);
  std::map<std::string, check::RouteCheck> byName;
  // The key is read before the move assignment empties r. If two results name the same route, the
  // later one wins.
  for (auto& r : results) byName[r.Route] = std::move(r);
  {
    // Results, time and flag change in one locked step, so whoever sees checking_ turn false
    // through this run also finds its results. The time is that of the finish, from which
    // maybeCheck measures.
    std::lock_guard lock(checkMu_);
    checks_ = std::move(byName);
    lastCheck_ = options_.clock->now();
    checking_ = false;
  }
  gui_->post([this] { applyChecks(); });
  // The finished flag is set as the very last step, so reapFinishedTasks joins a thread only when
  // it has nothing left to do but return.
  cancel();
  *finished = true;
}

// Joins the threads that are done and drops their entries, so the list does not grow with every
// check; threads still running are left alone and the GUI does not block on them.
void RouteList::reapFinishedTasks() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (*it->finished) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void RouteList::maybeCheck(const config::Config& cfg) {
  bool due = false;
  {
    std::lock_guard lock(checkMu_);
    // The comparison is strict: a check that finished exactly 30 s ago is not yet due. The lock
    // ends before checkRoutes is called because that takes the same non-recursive mutex.
    due = !checking_ && options_.clock->now() - lastCheck_ > recheckAfter;
  }
  if (due) checkRoutes(cfg);
}

void RouteList::applyChecks() {
  std::map<std::string, check::RouteCheck> checks;
  {
    std::lock_guard lock(checkMu_);
    checks = checks_;
  }
  std::vector<check::RouteCheck> collected;
  // Goes by the rows and not by the results, since the configuration may have changed during the
  // run. With results for a and b but rows for b and c, only b is updated and counted in the
  // summary; c keeps its label.
  for (const auto& [name, row] : routeRows_) {
    auto it = checks.find(name);
    if (it == checks.end()) continue;
    setCheckLabel(row.local, QStringLiteral("local"), it->second.LocalUp);
    setCheckLabel(row.publicLabel, QStringLiteral("public"), it->second.PublicUp);
    collected.push_back(it->second);
  }
  if (collected.empty()) {
    setSummary(kNotChecked, Emphasis::Low);
    return;
  }
  bool allUp = true;
  // One failing side of one route is enough to turn the whole summary to danger.
  for (const auto& r : collected) allUp = allUp && r.LocalUp && r.PublicUp;
  setSummary(qstr(check::CheckSummary(collected)), allUp ? Emphasis::Success : Emphasis::Danger);
}

void RouteList::showCheckDetails() {
  std::map<std::string, check::RouteCheck> checks;
  {
    std::lock_guard lock(checkMu_);
    checks = checks_;
  }
  QStringList lines;
  // Uses the names of the last refreshRoutes, so results of routes removed since then are not
  // listed. One route can add two lines, one for each side.
  for (const auto& name : routeNames_) {
    auto it = checks.find(name);
    if (it == checks.end()) continue;
    if (!it->second.LocalError.empty()) {
      lines << qstr(format("%s local: %s", name, it->second.LocalError));
    }
    if (!it->second.PublicError.empty()) {
      lines << qstr(format("%s public: %s", name, it->second.PublicError));
    }
  }
  if (lines.isEmpty()) lines << QStringLiteral("No errors recorded.");
  // Fingerprints and errors are there to be copied into a report or compared with openssl.
  showInfo(window(), lines.join('\n'), hopReport(routeNames_, checks));
}

QString RouteList::hopReport(const std::vector<std::string>& names,
                             const std::map<std::string, check::RouteCheck>& checks) {
  // Names, details and fingerprints are inserted into rich text, so each passes through this
  // escape first.
  auto html = [](std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toHtmlEscaped();
  };
  QString out;
  // With first set, the paragraph opens a route and gets 12 pixels of space above, except at the
  // very top of the report. The body goes in with the last arg call, so a percent sign in it is
  // not taken for a placeholder.
  auto line = [&out](const QString& body, bool first = false) {
    out += QStringLiteral("<p style=\"margin-top: %1px; margin-bottom: 0\">%2</p>")
               .arg(first && !out.isEmpty() ? 12 : 0)
               .arg(body);
  };
  // A fingerprint is a line of its own that never breaks, so that it reads and copies as one
  // piece.
  auto fingerprint = [&](const char* what, const std::string& fp, const char* missing) {
    if (fp.empty()) {
      line(QStringLiteral("%1: %2").arg(QLatin1String(what), html(missing)));
      return;
    }
    line(QStringLiteral("%1:").arg(QLatin1String(what)));
    out += QStringLiteral(
               "<p style=\"margin: 0 0 0 16px; white-space: pre; font-family: monospace\">%1</p>")
               .arg(html(fp));
  };
  for (const auto& name : names) {
    auto it = checks.find(name);
    if (it == checks.end()) continue;
    const check::RouteCheck& r = it->second;
    if (r.FailedHop == check::Hop::None) {
      line(QStringLiteral("<b>%1</b>: every hop passed").arg(html(name)), true);
    } else {
      line(QStringLiteral("<b>%1</b>: failing hop: <b>%2</b>")
               .arg(html(name), html(check::HopText(r.FailedHop))),
           true);
    }
    if (!r.HopDetail.empty()) line(html(r.HopDetail));
    fingerprint("served certificate", r.ServedFingerprint, "none seen");
    fingerprint("installed certificate", r.InstalledFingerprint, "not read");
    // Compared only when both are known; otherwise a certificate that was merely not read would be
    // reported as a different one.
    if (!r.ServedFingerprint.empty() && !r.InstalledFingerprint.empty()) {
      line(r.ServedFingerprint == r.InstalledFingerprint
               ? QStringLiteral("The served certificate is the installed one.")
               : QStringLiteral("<b>The certificates differ: the public URL is not answered by "
                                "this client.</b>"));
    }
  }
  return out;
}

// Clears the stored results and the summary but not the row labels; a later refreshRoutes builds
// rows with a dash for routes that have no result.
void RouteList::resetChecks() {
  {
    std::lock_guard lock(checkMu_);
    checks_.clear();
    checking_ = false;
    lastCheck_ = Time{};
  }
  setSummary(kNotChecked, Emphasis::Low);
}

void RouteList::showCounters(const std::map<std::string, tunnel::RouteCounters>& counters) {
  // Unchanged counters cost one comparison, so frequent calls do not touch the widgets.
  if (counters == counters_) return;
  counters_ = counters;
  for (const auto& [name, row] : routeRows_) applyCounters(row, name);
}

void RouteList::applyCounters(const RouteRow& row, const std::string& name) const {
  auto it = counters_.find(name);
  const QString text = it == counters_.end() ? QString() : qstr(routeCountersText(it->second));
  // Setting a text makes the label lay out and paint again, so equal text is skipped.
  if (row.counters->text() != text) row.counters->setText(text);
  // Quiet even with errors: a visitor that goes away early ends with a reset too, and the checks'
  // own probes are such visitors.
  row.counters->setVisible(!text.isEmpty());
}

// Locked, like lastCheck(), because the check thread writes these values.
bool RouteList::checking() const {
  std::lock_guard lock(checkMu_);
  return checking_;
}

Time RouteList::lastCheck() const {
  std::lock_guard lock(checkMu_);
  return lastCheck_;
}

}  // namespace burrow::desktop
