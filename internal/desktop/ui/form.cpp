/*
 * Builds label-and-value rows, substitutes a text for empty values and queues functions onto an
 * object's thread.
 */
#include "internal/desktop/ui/form.h"

#include <QGridLayout>
#include <QLabel>
#include <QMetaObject>
#include <QWidget>

namespace burrow::desktop {

QWidget* formRow(const QString& label, QWidget* value) {
  // The row has no parent yet, so the caller must place or delete it; the label and value go with
  // it.
  auto* row = new QWidget;
  auto* grid = new QGridLayout(row);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->addWidget(new QLabel(label, row), 0, 0);
  grid->addWidget(value, 0, 1);
  grid->setColumnStretch(0, 1);
  grid->setColumnStretch(1, 1);
  return row;
}

QString valueOr(const std::string& v, const QString& fallback) {
  return v.empty() ? fallback : QString::fromStdString(v);
}

void postToGui(QObject* context, std::function<void()> fn) {
  QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
}

}  // namespace burrow::desktop
