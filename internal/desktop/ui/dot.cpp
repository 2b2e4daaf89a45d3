/*
 * Paints a fixed-size antialiased circle in the stored colour: setColor stores it and schedules a
 * repaint, and paintEvent later fills from that field.
 */
#include "internal/desktop/ui/dot.h"

#include <QPainter>

namespace burrow::desktop {

StatusDot::StatusDot(QWidget* parent) : QWidget(parent) { setFixedSize(12, 12); }

void StatusDot::setColor(const QColor& color) {
  color_ = color;
  update();
}

void StatusDot::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(color_);
  painter.drawEllipse(rect());
}

}  // namespace burrow::desktop
