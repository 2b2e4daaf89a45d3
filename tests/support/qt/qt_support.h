// What the QtTest tests share: the generous bound of their waits and lookups of named widgets.
#pragma once

#include <QLatin1String>
#include <QObject>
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

}  // namespace burrow::testsupport
