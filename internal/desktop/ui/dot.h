// The status dot: a 12 × 12 filled circle in one of the two dot colours.
#pragma once

#include <QColor>
#include <QWidget>

namespace burrow::desktop {

// Connected.
inline QColor dotGreen() { return QColor(63, 185, 80, 255); }
// Every other state.
inline QColor dotGray() { return QColor(139, 148, 158, 255); }

class StatusDot : public QWidget {
  Q_OBJECT
 public:
  explicit StatusDot(QWidget* parent = nullptr);

  QColor color() const { return color_; }
  // Changes the fill and repaints.
  void setColor(const QColor& color);

  QSize sizeHint() const override { return QSize(12, 12); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor color_ = dotGray();
};

}  // namespace burrow::desktop
