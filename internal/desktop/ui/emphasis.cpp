/*
 * Turns an emphasis level into a text colour and puts it on a label through the label's own
 * palette. setEmphasis keeps the level as a dynamic property, which emphasisOf reads back, and
 * gets the colour from emphasisColor.
 */
#include "internal/desktop/ui/emphasis.h"

#include <QGuiApplication>
#include <QLabel>
#include <QVariant>

namespace burrow::desktop {
namespace {

constexpr const char* kEmphasisProperty = "burrowEmphasis";

// Lightness runs from 0 to 255, so a (30, 30, 30) window counts as dark and a white one as light.
bool isDark(const QPalette& palette) { return palette.color(QPalette::Window).lightness() < 128; }

}  // namespace

QColor emphasisColor(Emphasis level, const QPalette& palette) {
  const bool dark = isDark(palette);
  switch (level) {
    case Emphasis::Normal:
      return palette.color(QPalette::Active, QPalette::WindowText);
    case Emphasis::Low:
      return palette.color(QPalette::Disabled, QPalette::WindowText);
    case Emphasis::Warning:
      return dark ? QColor(210, 153, 34) : QColor(154, 103, 0);
    case Emphasis::Success:
      return dark ? QColor(63, 185, 80) : QColor(26, 127, 55);
    case Emphasis::Danger:
      return dark ? QColor(248, 81, 73) : QColor(207, 34, 46);
  }
  return palette.color(QPalette::WindowText);
}

void setEmphasis(QLabel* label, Emphasis level) {
  label->setProperty(kEmphasisProperty, static_cast<int>(level));
  // Only the text roles are set; everything else, and Normal entirely, inherits from the
  // parent so a theme change still reaches the label.
  QPalette own;
  if (level != Emphasis::Normal) {
    // The parent's palette is read, not the label's, because the label's own may still carry the
    // colour of an earlier level.
    const QPalette base =
        label->parentWidget() ? label->parentWidget()->palette() : QGuiApplication::palette();
    const QColor colour = emphasisColor(level, base);
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
      own.setColor(group, QPalette::WindowText, colour);
      own.setColor(group, QPalette::Text, colour);
    }
  }
  label->setPalette(own);
}

Emphasis emphasisOf(const QLabel* label) {
  const QVariant v = label->property(kEmphasisProperty);
  return v.isValid() ? static_cast<Emphasis>(v.toInt()) : Emphasis::Normal;
}

}  // namespace burrow::desktop
