// The program's one window: "Burrow", 920 × 680, its content in a padded scroll container.
// Closing it (the close button, or a stop signal) calls the on-closed function first.
#pragma once

#include <QWidget>
#include <functional>

class QVBoxLayout;

namespace burrow::desktop {

class MainWindow : public QWidget {
 public:
  MainWindow();

  // The vertical box the window's sections are added to, top to bottom.
  QVBoxLayout* content() const { return content_; }
  void setOnClosed(std::function<void()> fn) { onClosed_ = std::move(fn); }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QVBoxLayout* content_;
  std::function<void()> onClosed_;
};

}  // namespace burrow::desktop
