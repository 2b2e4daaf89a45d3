// Small layout and text helpers shared by the window, the route list and the dialogs.
#pragma once

#include <QString>
#include <functional>
#include <string>

class QObject;
class QWidget;

namespace burrow::desktop {

// A grid of two equal columns: a plain label with the text, then value (reparented).
QWidget* formRow(const QString& label, QWidget* value);

// v as text when it is non-empty, else fallback.
QString valueOr(const std::string& v, const QString& fallback);

inline QString qstr(const std::string& s) { return QString::fromStdString(s); }

// Runs fn later on context's thread (the GUI thread for widgets) and returns at once; safe from
// any thread. context must be alive at the call; a call still pending when context is destroyed
// is dropped. Qt's event queue is not visible to the thread sanitizer; GuiQueue is.
void postToGui(QObject* context, std::function<void()> fn);

}  // namespace burrow::desktop
