// The window's top row: the program's name and version, then the Start/Stop, Refresh,
// Settings, Import, Open log and Desktop settings buttons. The app connects the buttons.
#pragma once

#include <QWidget>

class QPushButton;

namespace burrow::desktop {

class Toolbar : public QWidget {
 public:
  Toolbar(const QString& version, QWidget* parent = nullptr);

  QPushButton* startButton() const { return start_; }
  QPushButton* refreshButton() const { return refresh_; }
  QPushButton* settingsButton() const { return settings_; }
  QPushButton* importButton() const { return import_; }
  QPushButton* openLogButton() const { return openLog_; }
  QPushButton* desktopButton() const { return desktop_; }

  // The Start/Stop control offers Stop ("&Stop", mediaStop) or Start ("&Start", mediaPlay); the
  // marked letter is its Alt mnemonic.
  void setOffersStop(bool stop);

 private:
  QPushButton* start_;
  QPushButton* refresh_;
  QPushButton* settings_;
  QPushButton* import_;
  QPushButton* openLog_;
  QPushButton* desktop_;
};

}  // namespace burrow::desktop
