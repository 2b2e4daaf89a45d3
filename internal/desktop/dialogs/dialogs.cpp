/*
 * Builds the settings, import and add-route forms and carries out what they confirm. Each dialog
 * function assembles its form with makeForm() and entry(), connects the dialog's accepted signal
 * to an action, then opens the dialog and returns without waiting for an answer. The action reads
 * the inputs, changes the saved configuration and calls host.refresh(); a failure is shown to the
 * user and ends the action early. The connections hold the host by reference, so it has to outlive
 * an open dialog.
 */
#include "internal/desktop/dialogs/dialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "internal/client/common/format.h"
#include "internal/client/import/import.h"
#include "internal/desktop/ui/form.h"
#include "internal/desktop/ui/messages.h"

namespace burrow::desktop {
namespace {

// Both pointers are borrowed: the dialog belongs to the host's window, and rows to the dialog's
// layout.
struct Form {
  QDialog* dialog;
  QFormLayout* rows;
};

// A window-modal form: rows of a caption and an input, then the dismiss and confirm buttons.
// onConfirm runs after the dialog has closed by its confirm button; dismissing does nothing.
Form makeForm(AppHost& host, const QString& objectName, const QString& title,
              const QString& confirmText, const QString& dismissText) {
  auto* dialog = new QDialog(host.window());
  dialog->setObjectName(objectName);
  dialog->setWindowTitle(title);
  // Closing only schedules the deletion for the event loop, so the inputs still exist when the
  // accepted handlers read them.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  auto* layout = new QVBoxLayout(dialog);
  auto* rows = new QFormLayout;
  layout->addLayout(rows);
  auto* buttons = new QDialogButtonBox(dialog);
  QPushButton* dismiss = buttons->addButton(dismissText, QDialogButtonBox::RejectRole);
  dismiss->setObjectName(QStringLiteral("dismiss"));
  QPushButton* confirm = buttons->addButton(confirmText, QDialogButtonBox::AcceptRole);
  confirm->setObjectName(QStringLiteral("confirm"));
  // Enter in an input confirms the form.
  confirm->setDefault(true);
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  layout->addWidget(buttons);
  return {dialog, rows};
}

// The input is created without a parent; adding it to the form's rows hands it to the dialog.
QLineEdit* entry(const QString& objectName, const QString& text, const QString& placeholder) {
  auto* e = new QLineEdit(text);
  e->setObjectName(objectName);
  e->setPlaceholderText(placeholder);
  return e;
}

std::string trimmed(const QLineEdit* e) { return e->text().trimmed().toStdString(); }

void reportError(AppHost& host, const Error& err) { showError(host.window(), qstr(err.message())); }

void saveSettings(AppHost& host, const std::string& rawAPI, bool autoConnect) {
  auto api = config::NormalizeAPI(rawAPI);
  if (!api) return reportError(host, api.error());
  config::Config& cfg = host.cfg();
  cfg.API = *api;
  cfg.AutoConnect = autoConnect;
  // A failed save returns before the run is touched, so a running service goes on with its old
  // API.
  if (auto saved = cfg.Save(host.configPath()); !saved) return reportError(host, saved.error());
  // The service takes the new API only through a new run.
  const bool wasRunning = host.isRunning();
  // The run state was read beforehand because stop() changes it. The refresh sits between stop()
  // and start(), so the new run begins after the host has taken in the saved file.
  if (wasRunning) host.stop();
  host.refresh();
  if (wasRunning) host.start();
}

void importProfile(AppHost& host, const std::string& profile, const std::string& api) {
  // Stopping comes before the import, so a failed import also leaves the service stopped.
  if (host.isRunning()) host.stop();
  importer::ImportOptions options;
  options.Profile = profile;
  options.API = api;
  options.ConfigPath = host.configPath();
  options.Force = true;
  auto imported = importer::Import(options);
  if (!imported) return reportError(host, imported.error());
  std::string routes;
  for (const auto& name : imported->Routes) {
    // The separator goes before every name but the first: api and web give "api, web".
    if (!routes.empty()) routes += ", ";
    routes += name;
  }
  showInfo(host.window(), qstr(format("Imported %s (%s) with routes: %s", imported->TunnelID,
                                      imported->Hostname, routes)));
  host.refresh();
}

void addRoute(AppHost& host, const std::string& rawTarget, std::string name,
              const std::string& proxy) {
  // The name is taken by value so that a random one can stand in here; from then on both cases
  // share the same path.
  if (name.empty()) name = randomRouteName();
  auto target = config::NormalizeTarget(rawTarget);
  if (!target) return reportError(host, target.error());
  // An invalid name such as "Bad_Name" ends here, before the file is written. An existing name has
  // its target and proxy replaced.
  if (auto added = host.cfg().AddRoute(name, *target, proxy); !added) {
    return reportError(host, added.error());
  }
  if (auto saved = host.cfg().Save(host.configPath()); !saved) {
    return reportError(host, saved.error());
  }
  host.resetChecks();
  host.refresh();
  // A running service picks the route up from the file by itself.
  if (!host.isRunning() && !host.cfg().API.empty()) host.start();
  showInfo(host.window(), qstr("Route " + name + " added: " + host.cfg().RouteURL(name)));
}

}  // namespace

QDialog* settingsDialog(AppHost& host) {
  Form form = makeForm(host, QStringLiteral("settingsDialog"), QStringLiteral("Settings"),
                       QStringLiteral("Save"), QStringLiteral("Cancel"));
  const config::Config& cfg = host.cfg();
  QLineEdit* api = entry(QStringLiteral("api"), qstr(cfg.API), qstr(std::string(exampleAPI)));
  auto* autoConnect = new QCheckBox(QStringLiteral("Connect on launch"));
  autoConnect->setObjectName(QStringLiteral("autoConnect"));
  autoConnect->setChecked(cfg.AutoConnect);
  form.rows->addRow(QStringLiteral("API"), api);
  form.rows->addRow(QStringLiteral("Startup"), autoConnect);
  // The dialog is the context object, so the connection ends with it and the captured inputs are
  // never used after their deletion.
  QObject::connect(form.dialog, &QDialog::accepted, form.dialog, [&host, api, autoConnect] {
    saveSettings(host, api->text().toStdString(), autoConnect->isChecked());
  });
  form.dialog->open();
  return form.dialog;
}

QDialog* importDialog(AppHost& host) {
  Form form =
      makeForm(host, QStringLiteral("importDialog"), QStringLiteral("Import official profile"),
               QStringLiteral("Import"), QStringLiteral("Cancel"));
  QLineEdit* profile = entry(QStringLiteral("profile"), QStringLiteral("default"), QString());
  QLineEdit* api =
      entry(QStringLiteral("api"), qstr(host.cfg().API), qstr(std::string(exampleAPI)));
  form.rows->addRow(QStringLiteral("Profile"), profile);
  form.rows->addRow(QStringLiteral("API"), api);
  QObject::connect(form.dialog, &QDialog::accepted, form.dialog,
                   [&host, profile, api] { importProfile(host, trimmed(profile), trimmed(api)); });
  form.dialog->open();
  return form.dialog;
}

QDialog* addRouteDialog(AppHost& host) {
  Form form = makeForm(host, QStringLiteral("addRouteDialog"), QStringLiteral("Add route"),
                       QStringLiteral("Add"), QStringLiteral("Cancel"));
  QLineEdit* target =
      entry(QStringLiteral("target"), QString(), QStringLiteral("3000 or 127.0.0.1:3000"));
  QLineEdit* name =
      entry(QStringLiteral("name"), QString(), QStringLiteral("optional; random if empty"));
  auto* proxy = new QComboBox;
  proxy->setObjectName(QStringLiteral("proxy"));
  // The empty option (no PROXY header) gets a visible label; its value stays empty.
  proxy->addItem(QStringLiteral("none"), QString());
  proxy->addItem(QStringLiteral("v1"), QStringLiteral("v1"));
  proxy->addItem(QStringLiteral("v2"), QStringLiteral("v2"));
  proxy->setCurrentIndex(0);
  form.rows->addRow(QStringLiteral("Target"), target);
  form.rows->addRow(QStringLiteral("Name"), name);
  form.rows->addRow(QStringLiteral("PROXY protocol"), proxy);
  QObject::connect(form.dialog, &QDialog::accepted, form.dialog, [&host, target, name, proxy] {
    // The proxy comes from the item's data, not its label: choosing "none" passes an empty string.
    addRoute(host, trimmed(target), trimmed(name), proxy->currentData().toString().toStdString());
  });
  form.dialog->open();
  return form.dialog;
}

void removeRoute(AppHost& host, const std::string& name) {
  // An unknown name is no error: without a removal there is nothing to save or redraw.
  if (!host.cfg().RemoveRoute(name)) return;
  if (auto saved = host.cfg().Save(host.configPath()); !saved) {
    return reportError(host, saved.error());
  }
  host.resetChecks();
  host.refresh();
}

}  // namespace burrow::desktop
