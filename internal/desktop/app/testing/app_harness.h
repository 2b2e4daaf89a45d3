// What the window's QtTest tests share: a temporary configuration directory, a message recorder,
// the fake tunnel service and the App built on them, and lookups of the window's named widgets.
// A test class derives from QObject and AppHarness, and calls setUpApp() from init() and
// tearDownApp() from cleanup().
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "internal/desktop/app/app.h"
#include "internal/desktop/app/main_window.h"
#include "internal/desktop/app/testing/fake_service.h"
#include "internal/desktop/ui/messages.h"
#include "tests/support/qt/qt_support.h"

namespace burrow::desktop::testing {

// The bound of every QTRY_*_WITH_TIMEOUT in these tests.
inline constexpr int waitMs = testsupport::patienceMs;

// Replaces the file's content, creating its directory.
inline void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << text;
}

class AppHarness {
 protected:
  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<MessageRecorder> messages_;
  std::shared_ptr<FakeService> fake_;
  std::unique_ptr<App> app_;

  std::string configPath() const { return dir_->filePath("burrow/config.json").toStdString(); }

  // Options that run the fake service from the temporary configuration.
  AppOptions fakeOptions() {
    AppOptions o;
    o.configPath = configPath();
    o.newService = [fake = fake_](const std::string&, const std::string&,
                                  LoggerPtr) -> Result<std::shared_ptr<service::Runnable>> {
      return fake;
    };
    return o;
  }

  App& startApp(AppOptions options, bool autostart = false) {
    app_ = std::make_unique<App>(std::move(options));
    app_->startUp(autostart);
    return *app_;
  }

  template <class W = QLabel>
  W* find(const char* name) {
    return testsupport::findNamed<W>(app_->mainWindow(), name);
  }
  QString text(const char* name) { return find<QLabel>(name)->text(); }
  void click(const char* name) { QTest::mouseClick(find<QPushButton>(name), Qt::LeftButton); }

  // A fresh directory, recorder and fake service; false when the directory could not be made.
  bool setUpApp() {
    dir_ = std::make_unique<QTemporaryDir>();
    messages_ = std::make_unique<MessageRecorder>();
    fake_ = std::make_shared<FakeService>();
    return dir_->isValid();
  }

  void tearDownApp() {
    app_.reset();
    messages_.reset();
    fake_.reset();
    dir_.reset();
  }
};

}  // namespace burrow::desktop::testing
