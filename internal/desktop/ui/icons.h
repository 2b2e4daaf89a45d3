// Named theme icons: the freedesktop icon of the desktop theme, or a Qt standard icon when the
// theme has none.
#pragma once

#include <QIcon>
#include <QString>

namespace burrow::desktop {

enum class IconName {
  mediaPlay,
  viewRefresh,
  settings,
  download,
  document,
  contentAdd,
  contentCopy,
  deleteIcon,
  mediaStop,
};

// The freedesktop name the icon is looked up by ("media-playback-start" for mediaPlay).
QString themeIconName(IconName name);
QIcon themeIcon(IconName name);
// Sets the icon and records its name on the widget (property "burrowIcon") for tests.
template <class Button>
void setThemeIcon(Button* button, IconName name) {
  button->setIcon(themeIcon(name));
  button->setProperty("burrowIcon", themeIconName(name));
}

}  // namespace burrow::desktop
