/*
 * Loads and stores two desktop switches through QSettings and builds the dialog that edits them.
 * The dialog opens the store once to fill its check boxes and again on Save, so no store object
 * stays open while it is displayed. Cancel leaves the stored values untouched.
 */
#include "internal/desktop/tray/desktop_settings.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QVBoxLayout>

namespace burrow::desktop {

namespace {

// These strings are the stored names; changing one makes existing choices unreadable, and the
// default applies again.
const QString keepInTrayKey = QStringLiteral("tray/keepRunningWhenClosed");
const QString notificationsKey = QStringLiteral("notifications/enabled");

}  // namespace

std::unique_ptr<QSettings> openDesktopSettings() {
  QString org = QCoreApplication::organizationName();
  if (org.isEmpty()) org = QCoreApplication::organizationDomain();
  return std::make_unique<QSettings>(org, QCoreApplication::applicationName());
}

DesktopSettings readDesktopSettings(QSettings& store) {
  DesktopSettings s;
  // The struct's own initial value is the fallback, so a missing key reads as false here and as
  // true for notifications.
  s.keepInTray = store.value(keepInTrayKey, s.keepInTray).toBool();
  s.notifications = store.value(notificationsKey, s.notifications).toBool();
  return s;
}

void writeDesktopSettings(QSettings& store, const DesktopSettings& settings) {
  store.setValue(keepInTrayKey, settings.keepInTray);
  store.setValue(notificationsKey, settings.notifications);
  // Flushes now instead of waiting for the store to be destroyed.
  store.sync();
}

QDialog* desktopSettingsDialog(QWidget* parent, bool trayAvailable,
                               std::function<void(const DesktopSettings&)> onSaved) {
  auto* dialog = new QDialog(parent);
  dialog->setObjectName(QStringLiteral("desktopSettingsDialog"));
  dialog->setWindowTitle(QStringLiteral("Desktop settings"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);

  const DesktopSettings current = readDesktopSettings(*openDesktopSettings());
  auto* rows = new QVBoxLayout(dialog);
  auto* keep =
      new QCheckBox(QStringLiteral("&Keep running in the tray when the window closes"), dialog);
  keep->setObjectName(QStringLiteral("keepInTray"));
  keep->setChecked(current.keepInTray);
  rows->addWidget(keep);
  if (!trayAvailable) {
    // Only disabled, not cleared: Save still reads the box, so the stored choice survives a
    // session without a tray.
    keep->setEnabled(false);
    auto* note = new QLabel(QStringLiteral("This desktop offers no tray."), dialog);
    note->setObjectName(QStringLiteral("noTrayNote"));
    rows->addWidget(note);
  }
  auto* notify = new QCheckBox(QStringLiteral("Show &notifications"), dialog);
  notify->setObjectName(QStringLiteral("showNotifications"));
  notify->setChecked(current.notifications);
  rows->addWidget(notify);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, dialog);
  buttons->button(QDialogButtonBox::Save)->setObjectName(QStringLiteral("save"));
  buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("cancel"));
  rows->addWidget(buttons);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog,
                   [dialog, keep, notify, onSaved = std::move(onSaved)] {
                     DesktopSettings s;
                     s.keepInTray = keep->isChecked();
                     s.notifications = notify->isChecked();
                     // Stored before the callback runs, so a callback that reads the settings
                     // again gets the new values. An empty callback is skipped.
                     writeDesktopSettings(*openDesktopSettings(), s);
                     if (onSaved) onSaved(s);
                     dialog->accept();
                   });
  // Returns at once without waiting for an answer, so the caller must not count on the pointer
  // after the dialog closes.
  dialog->open();
  return dialog;
}

}  // namespace burrow::desktop
