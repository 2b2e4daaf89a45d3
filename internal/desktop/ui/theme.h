// Light and dark looks for the window: Qt's Fusion style with a light or a dark palette, or the
// desktop's own style and palette. The emphasis colours follow whichever palette is in force
// when a label gets its level.
#pragma once

#include <QColor>
#include <QPalette>
#include <optional>
#include <string_view>

namespace burrow::desktop {

enum class Theme { System, Light, Dark };

// "system", "light" or "dark".
std::optional<Theme> parseTheme(std::string_view name);

// Fusion's standard palette, with disabled text dark enough to read (it doubles as the low
// emphasis colour).
QPalette lightPalette();
QPalette darkPalette();

// Fusion and the theme's palette for the whole application; System changes nothing. Call it
// before the window is built. Needs the QApplication to exist.
void applyTheme(Theme theme);

// The WCAG 2 contrast ratio of two opaque colours, from 1 (same) to 21 (black on white).
double contrastRatio(const QColor& a, const QColor& b);

}  // namespace burrow::desktop
