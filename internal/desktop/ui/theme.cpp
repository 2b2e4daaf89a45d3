/*
 * Chooses the application's look and measures the contrast of two colours. parseTheme turns a word
 * into a Theme, and applyTheme installs Fusion and then one of the two palettes built here. The
 * luminance helpers serve contrastRatio alone.
 */
#include "internal/desktop/ui/theme.h"

#include <QApplication>
#include <QStyle>
#include <QStyleFactory>
#include <cmath>
#include <memory>

namespace burrow::desktop {
namespace {

const QString kFusion = QStringLiteral("Fusion");

QPalette fusionPalette() {
  std::unique_ptr<QStyle> fusion(QStyleFactory::create(kFusion));
  // The style is created just to read its palette and is deleted on return; if the factory cannot
  // make it, a default palette stands in.
  return fusion ? fusion->standardPalette() : QPalette();
}

void setDisabledText(QPalette& p, const QColor& c) {
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    p.setColor(QPalette::Disabled, role, c);
  }
}

double channel(int c8) {
  const double c = c8 / 255.0;
  // Undoes the sRGB encoding, which is linear near black and a power curve above: 255 gives 1, and
  // 119 gives about 0.18.
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(const QColor& c) {
  const QColor rgb = c.toRgb();
  return 0.2126 * channel(rgb.red()) + 0.7152 * channel(rgb.green()) + 0.0722 * channel(rgb.blue());
}

}  // namespace

std::optional<Theme> parseTheme(std::string_view name) {
  if (name == "system") return Theme::System;
  if (name == "light") return Theme::Light;
  if (name == "dark") return Theme::Dark;
  return std::nullopt;
}

QPalette lightPalette() {
  QPalette p = fusionPalette();
  setDisabledText(p, QColor(120, 120, 120));
  return p;
}

QPalette darkPalette() {
  const QColor window(45, 45, 48);
  const QColor base(30, 30, 32);
  const QColor text(230, 230, 230);
  QPalette p;
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::AlternateBase, window);
  p.setColor(QPalette::ToolTipBase, QColor(60, 60, 64));
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::PlaceholderText, QColor(150, 150, 150));
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, QColor(58, 58, 62));
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::BrightText, QColor(255, 110, 110));
  p.setColor(QPalette::Light, QColor(80, 80, 85));
  p.setColor(QPalette::Midlight, QColor(68, 68, 72));
  p.setColor(QPalette::Mid, QColor(50, 50, 54));
  p.setColor(QPalette::Dark, QColor(25, 25, 27));
  p.setColor(QPalette::Shadow, QColor(10, 10, 10));
  p.setColor(QPalette::Highlight, QColor(42, 130, 218));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::Link, QColor(88, 166, 255));
  p.setColor(QPalette::LinkVisited, QColor(188, 140, 255));
  // setColor without a group fills the active, inactive and disabled groups alike, so the disabled
  // colours must come after the calls above or they would be overwritten.
  setDisabledText(p, QColor(140, 140, 140));
  p.setColor(QPalette::Disabled, QPalette::Button, QColor(50, 50, 54));
  p.setColor(QPalette::Disabled, QPalette::Highlight, QColor(80, 80, 80));
  return p;
}

void applyTheme(Theme theme) {
  if (theme == Theme::System) return;
  QApplication::setStyle(kFusion);
  QApplication::setPalette(theme == Theme::Dark ? darkPalette() : lightPalette());
}

double contrastRatio(const QColor& a, const QColor& b) {
  const double la = luminance(a);
  const double lb = luminance(b);
  // Dividing the larger by the smaller makes the argument order irrelevant, and the added 0.05
  // keeps black from dividing by zero: black and white give 1.05 / 0.05 = 21.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace burrow::desktop
