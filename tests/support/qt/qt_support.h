// What the QtTest tests share: the generous bound of their waits, lookups of named widgets and
// settings kept away from the user's own.
#pragma once

#include <QCoreApplication>
#include <QLatin1String>
#include <QObject>
#include <QSettings>
#include <QString>
#include <QTemporaryDir>
#include <QtGlobal>
#include <chrono>

#include "tests/support/wait.h"

namespace burrow::testsupport {

// QTRY_*_WITH_TIMEOUT bound for something that should happen at once, in milliseconds.
inline constexpr int patienceMs =
    static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(patience).count());

// The child of root called name; a test that asks for a missing widget stops at once.
template <class W>
W* findNamed(const QObject* root, const char* name) {
  auto* w = root->findChild<W*>(QLatin1String(name));
  if (w == nullptr) qFatal("no widget %s", name);
  return w;
}

// While alive, QSettings of this process (as the given application) live in a temporary
// directory, never in the user's own settings.
class PrivateSettings {
 public:
  explicit PrivateSettings(const QString& applicationName) {
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir_.path());
    QCoreApplication::setOrganizationDomain(QStringLiteral("burrow.dev"));
    QCoreApplication::setApplicationName(applicationName);
  }
  bool isValid() const { return dir_.isValid(); }
  QString path() const { return dir_.path(); }

 private:
  QTemporaryDir dir_;
};

}  // namespace burrow::testsupport
