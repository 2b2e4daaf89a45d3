// The five emphasis levels of the window's labels. Normal is the foreground colour, Low the
// palette's disabled text colour; the others are fixed hues picked to read well on both light
// and dark palettes.
#pragma once

#include <QColor>
#include <QPalette>

class QLabel;

namespace burrow::desktop {

enum class Emphasis { Normal, Low, Warning, Success, Danger };

// Sets the label's text colour for the level and records the level on the label.
void setEmphasis(QLabel* label, Emphasis level);
// The level last set with setEmphasis (Normal when none was).
Emphasis emphasisOf(const QLabel* label);
// The text colour a level gets on the given palette.
QColor emphasisColor(Emphasis level, const QPalette& palette);

}  // namespace burrow::desktop
