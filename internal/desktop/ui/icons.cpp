/*
 * Maps each icon name to a freedesktop name and to a Qt standard pixmap. themeIcon joins the two:
 * the desktop theme is asked first, and the current style's pixmap is the substitute. A new
 * enumerator needs a case in both switches, or it ends up with an empty theme name and the generic
 * file icon.
 */
#include "internal/desktop/ui/icons.h"

#include <QApplication>
#include <QStyle>

namespace burrow::desktop {
namespace {

QStyle::StandardPixmap fallback(IconName name) {
  switch (name) {
    case IconName::mediaPlay:
      return QStyle::SP_MediaPlay;
    case IconName::viewRefresh:
      return QStyle::SP_BrowserReload;
    case IconName::settings:
      return QStyle::SP_FileDialogDetailedView;
    case IconName::download:
      return QStyle::SP_ArrowDown;
    case IconName::document:
      return QStyle::SP_FileIcon;
    case IconName::contentAdd:
      return QStyle::SP_FileDialogNewFolder;
    case IconName::contentCopy:
      return QStyle::SP_FileDialogContentsView;
    case IconName::deleteIcon:
      return QStyle::SP_TrashIcon;
    case IconName::mediaStop:
      return QStyle::SP_MediaStop;
  }
  return QStyle::SP_FileIcon;
}

}  // namespace

QString themeIconName(IconName name) {
  switch (name) {
    case IconName::mediaPlay:
      return QStringLiteral("media-playback-start");
    case IconName::viewRefresh:
      return QStringLiteral("view-refresh");
    case IconName::settings:
      return QStringLiteral("preferences-system");
    case IconName::download:
      return QStringLiteral("document-import");
    case IconName::document:
      return QStringLiteral("text-x-generic");
    case IconName::contentAdd:
      return QStringLiteral("list-add");
    case IconName::contentCopy:
      return QStringLiteral("edit-copy");
    case IconName::deleteIcon:
      return QStringLiteral("edit-delete");
    case IconName::mediaStop:
      return QStringLiteral("media-playback-stop");
  }
  return {};
}

QIcon themeIcon(IconName name) {
  // The substitute is an argument, so it is built on each call, even when the theme has the icon.
  // It comes from the application's style, so the QApplication must exist by then.
  return QIcon::fromTheme(themeIconName(name), QApplication::style()->standardIcon(fallback(name)));
}

}  // namespace burrow::desktop
