// The warning shown while the command-line client serves the same configuration directory,
// with its "Stop CLI" button.
#pragma once

#include <QFrame>

class QPushButton;

namespace burrow::desktop {

class CLIBanner : public QFrame {
 public:
  explicit CLIBanner(QWidget* parent = nullptr);

  QPushButton* stopButton() const { return stop_; }

 private:
  QPushButton* stop_;
};

}  // namespace burrow::desktop
