/*
 * Drives the dialogs through real widgets: the tests fill inputs by object name, click a button
 * and compare the file on disk, the messages shown and the ordered calls made on a FakeHost.
 * init() gives each test a new directory and message recorder, so no configuration carries over. A
 * test that needs a stored configuration calls save() before it builds the FakeHost, because the
 * host loads the file in its constructor. Confirming does its work within the click, so results
 * are checked right after it, while a dialog's deletion needs the event loop and is waited for.
 */
#include "internal/desktop/dialogs/dialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <optional>

#include "internal/client/config/testing/test_files.h"
#include "internal/client/identity/testing/test_ca.h"
#include "internal/desktop/ui/messages.h"
#include "tests/support/qt/qt_support.h"

using namespace burrow;
using namespace burrow::desktop;
using config::testfiles::EnvVar;
using config::testfiles::readFile;
using config::testfiles::TempDir;
using config::testfiles::writeFile;

namespace {

// The application as the dialogs see it: a window, the configuration it last loaded, a run flag
// and a record of the calls made on it.
class FakeHost : public AppHost {
 public:
  // The window is the parent of the dialogs, so one that is still waiting for its deletion when a
  // test ends goes with the host.
  explicit FakeHost(std::string path) : path_(std::move(path)) {
    window_.show();
    load();
  }
  QWidget* window() override { return &window_; }
  const std::string& configPath() const override { return path_; }
  config::Config& cfg() override { return cfg_; }
  bool isRunning() const override { return running; }
  // Only the flag changes and the call is recorded, so a test can compare the order of stop,
  // refresh and start without a service.
  void start() override {
    calls.push_back("start");
    running = true;
  }
  void stop() override {
    calls.push_back("stop");
    running = false;
  }
  // Reloading from disk means that after a refresh cfg() shows what was really saved, not what a
  // dialog left in memory.
  void refresh() override {
    calls.push_back("refresh");
    load();
  }
  void resetChecks() override { calls.push_back("resetChecks"); }

  bool running = false;
  std::vector<std::string> calls;

 private:
  void load() {
    auto loaded = config::Load(path_);
    // A failed load keeps the previous configuration, which is the default one when the
    // constructor calls this. The double dereference goes through the result and then the
    // pointer-like value it holds, and the configuration is copied.
    if (loaded) cfg_ = **loaded;
  }
  QWidget window_;
  std::string path_;
  config::Config cfg_;
};

using Calls = std::vector<std::string>;

// Looks an input up by type and object name. A missing one aborts the whole test program through
// qFatal, so callers use the result without a null check.
template <class T>
T* input(QDialog* dialog, const char* name) {
  T* w = dialog->findChild<T*>(QString::fromLatin1(name));
  if (w == nullptr) qFatal("no input %s", name);
  return w;
}

// The click is delivered synchronously: when this returns, the accepted or rejected handlers have
// already run.
void press(QDialog* dialog, const char* button) {
  QTest::mouseClick(input<QPushButton>(dialog, button), Qt::LeftButton);
}

// Rows count from 0 and the row has to exist. A label that is not a QLabel gives an empty string,
// which then fails the comparison in the test.
QString captionOf(QDialog* dialog, int row) {
  auto* form = dialog->findChild<QFormLayout*>();
  auto* label = qobject_cast<QLabel*>(form->itemAt(row, QFormLayout::LabelRole)->widget());
  return label ? label->text() : QString();
}

// Reads the file independently of the host, so a test can tell what was written from what is only
// in memory. An unreadable configuration gives nullopt.
std::optional<config::Config> loadFile(const std::string& path) {
  auto loaded = config::Load(path);
  if (!loaded) return std::nullopt;
  return **loaded;
}

// The common starting point: an API, so that adding a route may start the service, a hostname from
// which route URLs are built, and one route, "web", to keep, replace or remove.
config::Config sample() {
  config::Config cfg;
  cfg.API = "https://old.example.com";
  cfg.Hostname = "t.example.com";
  cfg.Routes["web"] = {"127.0.0.1:8080", "v1"};
  return cfg;
}

}  // namespace

class DialogsTest : public QObject {
  Q_OBJECT

  std::unique_ptr<TempDir> dir_;
  std::string path_;
  std::unique_ptr<MessageRecorder> messages_;

  // Saves a copy, leaving the caller's record as it is. A failed check marks the test as failed
  // but returns only from this helper, so the calling test goes on.
  void save(const config::Config& cfg) {
    auto saved = config::Config(cfg).Save(path_);
    QVERIFY2(saved.has_value(), saved ? "" : saved.error().message().c_str());
  }

 private slots:
  // Qt Test calls this before each test. The "burrow" directory is only named here, not created,
  // which lets the failed-save test put a file in its place.
  void init() {
    dir_ = std::make_unique<TempDir>("burrow-dialogs");
    path_ = (dir_->path() / "burrow" / "config.json").string();
    messages_ = std::make_unique<MessageRecorder>();
  }
  // Runs after each test, failed ones included, so the recorder and the directory do not reach the
  // next one.
  void cleanup() {
    messages_.reset();
    dir_.reset();
  }

  void settingsShowsTheConfiguration() {
    config::Config cfg = sample();
    cfg.AutoConnect = true;
    save(cfg);
    FakeHost host(path_);
    // QPointer turns null when the dialog is deleted, which is how the end of the test sees that
    // closing also destroyed it.
    QPointer<QDialog> dialog = settingsDialog(host);
    QCOMPARE(dialog->windowTitle(), QString("Settings"));
    QCOMPARE(dialog->objectName(), QString("settingsDialog"));
    QVERIFY(dialog->isVisible());
    QCOMPARE(dialog->windowModality(), Qt::WindowModal);
    QCOMPARE(dialog->parentWidget(), host.window());
    QCOMPARE(captionOf(dialog, 0), QString("API"));
    QCOMPARE(captionOf(dialog, 1), QString("Startup"));
    QCOMPARE(input<QLineEdit>(dialog, "api")->text(), QString("https://old.example.com"));
    QCOMPARE(input<QLineEdit>(dialog, "api")->placeholderText(),
             QString("https://tunnel.example.com"));
    QCOMPARE(input<QCheckBox>(dialog, "autoConnect")->text(), QString("Connect on launch"));
    QVERIFY(input<QCheckBox>(dialog, "autoConnect")->isChecked());
    QCOMPARE(input<QPushButton>(dialog, "confirm")->text(), QString("Save"));
    QCOMPARE(input<QPushButton>(dialog, "dismiss")->text(), QString("Cancel"));

    press(dialog, "dismiss");
    // The deletion is deferred, so the macro runs the event loop until the pointer is null or the
    // time is up.
    QTRY_VERIFY_WITH_TIMEOUT(dialog.isNull(), burrow::testsupport::patienceMs);
    // Dismissing must leave the host alone: not even a refresh is allowed.
    QVERIFY(host.calls.empty());
    QCOMPARE(messages_->count(), std::size_t(0));
  }

  void settingsRefusesAnEmptyAPI() {
    save(sample());
    // The file's exact text is kept, so that even a rewrite with equal settings but different
    // formatting would be noticed.
    const std::string before = readFile(path_);
    FakeHost host(path_);
    host.running = true;
    QDialog* dialog = settingsDialog(host);
    // Spaces rather than an empty string show that the text is trimmed before it is judged.
    input<QLineEdit>(dialog, "api")->setText("   ");
    press(dialog, "confirm");
    QCOMPARE(messages_->texts(), QStringList({"api is required"}));
    QCOMPARE(messages_->last().kind, MessageKind::Error);
    QCOMPARE(host.cfg().API, std::string("https://old.example.com"));
    QCOMPARE(readFile(path_), before);
    // The host was running, so an empty list also proves that a refused API does not interrupt the
    // run.
    QVERIFY(host.calls.empty());
  }

  void settingsAddsTheSchemeAndKeepsAStoppedServiceStopped() {
    save(sample());
    FakeHost host(path_);
    QDialog* dialog = settingsDialog(host);
    input<QLineEdit>(dialog, "api")->setText(" tunnel.example.net:8443 ");
    input<QCheckBox>(dialog, "autoConnect")->setChecked(true);
    press(dialog, "confirm");
    QCOMPARE(messages_->count(), std::size_t(0));
    const auto file = loadFile(path_);
    QVERIFY(file.has_value());
    QCOMPARE(file->API, std::string("https://tunnel.example.net:8443"));
    QVERIFY(file->AutoConnect);
    // Saving the settings must carry the routes over unchanged, although the dialog does not show
    // them.
    QCOMPARE(file->Routes, sample().Routes);
    // With no run to restart, a refresh is all that follows the save.
    QCOMPARE(host.calls, Calls({"refresh"}));
    QVERIFY(!host.running);
  }

  void settingsSavedWhileRunningRestartsTheRun() {
    save(sample());
    FakeHost host(path_);
    host.running = true;
    QDialog* dialog = settingsDialog(host);
    input<QLineEdit>(dialog, "api")->setText("https://new.example.com");
    press(dialog, "confirm");
    // The order matters: the old run ends first, and the new one starts only after the refresh.
    QCOMPARE(host.calls, Calls({"stop", "refresh", "start"}));
    QVERIFY(host.running);
    // The refresh has reloaded the record from disk, so this value has been through the file.
    QCOMPARE(host.cfg().API, std::string("https://new.example.com"));
  }

  void settingsReportsAFailedSave() {
    // The configuration directory's place is taken by a file.
    writeFile(dir_->path() / "burrow", "not a directory");
    FakeHost host(path_);
    QDialog* dialog = settingsDialog(host);
    input<QLineEdit>(dialog, "api")->setText("https://new.example.com");
    press(dialog, "confirm");
    QCOMPARE(messages_->count(), std::size_t(1));
    QCOMPARE(messages_->last().kind, MessageKind::Error);
    QVERIFY(!messages_->last().text.isEmpty());
    // The save fails before any call on the host, so neither a restart nor a redraw takes place.
    QVERIFY(host.calls.empty());
    // The in-memory record keeps the new value until the next refresh.
    QCOMPARE(host.cfg().API, std::string("https://new.example.com"));
  }

  void addRouteShowsItsFields() {
    FakeHost host(path_);
    QPointer<QDialog> dialog = addRouteDialog(host);
    QCOMPARE(dialog->windowTitle(), QString("Add route"));
    QCOMPARE(dialog->windowModality(), Qt::WindowModal);
    QCOMPARE(captionOf(dialog, 0), QString("Target"));
    QCOMPARE(captionOf(dialog, 1), QString("Name"));
    QCOMPARE(captionOf(dialog, 2), QString("PROXY protocol"));
    QVERIFY(input<QLineEdit>(dialog, "target")->text().isEmpty());
    QCOMPARE(input<QLineEdit>(dialog, "target")->placeholderText(),
             QString("3000 or 127.0.0.1:3000"));
    QVERIFY(input<QLineEdit>(dialog, "name")->text().isEmpty());
    QCOMPARE(input<QLineEdit>(dialog, "name")->placeholderText(),
             QString("optional; random if empty"));
    auto* proxy = input<QComboBox>(dialog, "proxy");
    QCOMPARE(proxy->count(), 3);
    QCOMPARE(proxy->currentIndex(), 0);
    // The item labelled "none" carries an empty value, and that value is what gets stored in the
    // route.
    QCOMPARE(proxy->itemData(0).toString(), QString(""));
    QCOMPARE(proxy->itemData(1).toString(), QString("v1"));
    QCOMPARE(proxy->itemData(2).toString(), QString("v2"));
    QCOMPARE(input<QPushButton>(dialog, "confirm")->text(), QString("Add"));
    QCOMPARE(input<QPushButton>(dialog, "dismiss")->text(), QString("Cancel"));
    press(dialog, "dismiss");
    QTRY_VERIFY_WITH_TIMEOUT(dialog.isNull(), burrow::testsupport::patienceMs);
    QVERIFY(host.calls.empty());
    // No configuration was saved beforehand, so the file's absence shows that opening and
    // dismissing the dialog writes nothing.
    QVERIFY(!std::filesystem::exists(path_));
  }

  void addRouteWithAPortAndNoNameGetsARandomName() {
    save(sample());
    FakeHost host(path_);
    QDialog* dialog = addRouteDialog(host);
    input<QLineEdit>(dialog, "target")->setText(" 3000 ");
    press(dialog, "confirm");
    const auto file = loadFile(path_);
    QVERIFY(file.has_value());
    // The stored "web" route plus the new one make two; the loop below picks the one with the
    // unknown name.
    QCOMPARE(file->Routes.size(), std::size_t(2));
    std::string name;
    for (const auto& [n, r] : file->Routes) {
      if (n != "web") name = n;
    }
    QVERIFY(QRegularExpression("^[a-z2-7]{16}$").match(QString::fromStdString(name)).hasMatch());
    // " 3000 " loses its spaces and gains the loopback host; the untouched proxy choice is stored
    // as an empty string.
    QCOMPARE(file->Routes.at(name), (config::Route{"127.0.0.1:3000", ""}));
    // The start comes last and happens because the host was stopped and sample() has an API.
    QCOMPARE(host.calls, Calls({"resetChecks", "refresh", "start"}));
    QCOMPARE(messages_->last().kind, MessageKind::Info);
    QCOMPARE(messages_->last().title, QString("Burrow"));
    QCOMPARE(messages_->last().text, QString::fromStdString("Route " + name + " added: https://" +
                                                            name + ".t.example.com"));
  }

  void addRouteRefusesABadTarget() {
    save(sample());
    const std::string before = readFile(path_);
    FakeHost host(path_);
    QDialog* dialog = addRouteDialog(host);
    input<QLineEdit>(dialog, "target")->setText("abc");
    // The name is valid, so the refusal can only come from the target.
    input<QLineEdit>(dialog, "name")->setText("api");
    press(dialog, "confirm");
    QCOMPARE(messages_->texts(), QStringList({"target \"abc\" is not host:port or a port"}));
    QCOMPARE(messages_->last().kind, MessageKind::Error);
    QCOMPARE(readFile(path_), before);
    QCOMPARE(host.cfg().Routes, sample().Routes);
    QVERIFY(host.calls.empty());
  }

  void addRouteRefusesABadName() {
    save(sample());
    FakeHost host(path_);
    QDialog* dialog = addRouteDialog(host);
    // The target is acceptable here, so the name is what gets refused. The message quotes it as
    // typed.
    input<QLineEdit>(dialog, "target")->setText(":9000");
    input<QLineEdit>(dialog, "name")->setText("Bad_Name");
    press(dialog, "confirm");
    QCOMPARE(messages_->texts(),
             QStringList({"invalid route name \"Bad_Name\" (use @ or one lowercase DNS label)"}));
    QCOMPARE(loadFile(path_)->Routes, sample().Routes);
    QVERIFY(host.calls.empty());
  }

  void addRouteWithAnExistingNameReplacesIt() {
    save(sample());
    FakeHost host(path_);
    host.running = true;
    QDialog* dialog = addRouteDialog(host);
    input<QLineEdit>(dialog, "target")->setText("127.0.0.1:9090");
    input<QLineEdit>(dialog, "name")->setText("web");
    input<QComboBox>(dialog, "proxy")->setCurrentIndex(2);
    press(dialog, "confirm");
    const auto file = loadFile(path_);
    // Still one route: the same name overwrites the entry instead of adding a second, and both
    // target and proxy take the new values.
    QCOMPARE(file->Routes.size(), std::size_t(1));
    QCOMPARE(file->Routes.at("web"), (config::Route{"127.0.0.1:9090", "v2"}));
    // A running service is not restarted: it watches the file itself.
    QCOMPARE(host.calls, Calls({"resetChecks", "refresh"}));
    QCOMPARE(messages_->last().text, QString("Route web added: https://web.t.example.com"));
  }

  void addRouteWithoutAPIDoesNotStart() {
    // Nothing was saved first, so the host has neither an API nor a hostname.
    FakeHost host(path_);
    QDialog* dialog = addRouteDialog(host);
    input<QLineEdit>(dialog, "target")->setText("8080");
    input<QLineEdit>(dialog, "name")->setText("app");
    input<QComboBox>(dialog, "proxy")->setCurrentIndex(1);
    press(dialog, "confirm");
    const auto file = loadFile(path_);
    QVERIFY(file.has_value());
    QCOMPARE(file->Routes.at("app"), (config::Route{"127.0.0.1:8080", "v1"}));
    QCOMPARE(host.calls, Calls({"resetChecks", "refresh"}));
    QVERIFY(!host.running);
    // The URL is empty without a hostname, so the message ends right after the colon and its
    // space.
    QCOMPARE(messages_->last().text, QString("Route app added: "));
  }

  void removeRouteSavesResetsAndRedrawsWithoutAQuestion() {
    config::Config cfg = sample();
    cfg.Routes["api"] = {"127.0.0.1:9000", ""};
    save(cfg);
    FakeHost host(path_);
    host.running = true;
    removeRoute(host, "web");
    QCOMPARE(messages_->count(), std::size_t(0));
    // The running flag is set, yet neither stop nor start appears: removing a route leaves the run
    // alone.
    QCOMPARE(host.calls, Calls({"resetChecks", "refresh"}));
    QVERIFY(host.running);
    QCOMPARE(loadFile(path_)->Routes.count("web"), std::size_t(0));
    QCOMPARE(host.cfg().Routes.count("api"), std::size_t(1));

    // The record of the first removal is cleared, so that the second half can show that an unknown
    // name causes no call and no write.
    host.calls.clear();
    const std::string before = readFile(path_);
    removeRoute(host, "missing");
    QVERIFY(host.calls.empty());
    QCOMPARE(readFile(path_), before);
  }

  // Ten bytes are 80 bits, and base32 takes 5 bits per character, which gives the 16 characters of
  // the pattern without padding.
  void randomNamesAreBase32OfTenBytes() {
    const QRegularExpression shape("^[a-z2-7]{16}$");
    const std::string a = randomRouteName();
    const std::string b = randomRouteName();
    QVERIFY(shape.match(QString::fromStdString(a)).hasMatch());
    QVERIFY(shape.match(QString::fromStdString(b)).hasMatch());
    QVERIFY(a != b);
    // Generated names have to pass the same rule as typed ones, or adding a route without a name
    // would be refused.
    QVERIFY(config::ValidRouteName(a));

    // A failing source gives the fixed name instead of an error.
    QCOMPARE(randomRouteName([](std::span<unsigned char>) { return false; }), std::string("route"));
    // Eighty set bits form sixteen groups of value 31, the last symbol of the alphabet, "7". The
    // source also reports failure for any other buffer size, which would give "route" and fail the
    // comparison.
    QCOMPARE(randomRouteName([](std::span<unsigned char> out) {
               std::fill(out.begin(), out.end(), 0xff);
               return out.size() == 10;
             }),
             std::string("7777777777777777"));

    // RFC 4648 test vectors, lower case and without padding.
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "my"},
        {"fo", "mzxq"},
        {"foo", "mzxw6"},
        {"foob", "mzxw6yq"},
        {"fooba", "mzxw6ytb"},
        {"foobar", "mzxw6ytboi"},
    };
    // The inputs cover each possible remainder of the length divided by 5. For "f", the bits
    // 01100110 split into 01100 (12, "m") and 110 filled up to 11000 (24, "y"), giving "my".
    for (const auto& [in, want] : vectors) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(in.data());
      QCOMPARE(base32Lower({bytes, in.size()}), want);
    }
  }

  void importShowsItsFields() {
    save(sample());
    FakeHost host(path_);
    QPointer<QDialog> dialog = importDialog(host);
    QCOMPARE(dialog->windowTitle(), QString("Import official profile"));
    QCOMPARE(dialog->windowModality(), Qt::WindowModal);
    QCOMPARE(captionOf(dialog, 0), QString("Profile"));
    QCOMPARE(captionOf(dialog, 1), QString("API"));
    QCOMPARE(input<QLineEdit>(dialog, "profile")->text(), QString("default"));
    // The API entry starts from the stored value, so confirming without a change imports with the
    // current API.
    QCOMPARE(input<QLineEdit>(dialog, "api")->text(), QString("https://old.example.com"));
    QCOMPARE(input<QLineEdit>(dialog, "api")->placeholderText(),
             QString("https://tunnel.example.com"));
    QCOMPARE(input<QPushButton>(dialog, "confirm")->text(), QString("Import"));
    QCOMPARE(input<QPushButton>(dialog, "dismiss")->text(), QString("Cancel"));
    press(dialog, "dismiss");
    QTRY_VERIFY_WITH_TIMEOUT(dialog.isNull(), burrow::testsupport::patienceMs);
    QVERIFY(host.calls.empty());
  }

  void importStopsTheServiceAndReportsAFailure() {
    // Both locations point into the temporary directory, where no profile exists. Real profiles of
    // the user running the tests stay out of reach, and "absent" cannot be found.
    EnvVar data("XDG_DATA_HOME", (dir_->path() / "data").string());
    EnvVar xdgConfig("XDG_CONFIG_HOME", (dir_->path() / "xdg").string());
    save(sample());
    const std::string before = readFile(path_);
    FakeHost host(path_);
    host.running = true;
    QDialog* dialog = importDialog(host);
    input<QLineEdit>(dialog, "profile")->setText("absent");
    press(dialog, "confirm");
    // The stop precedes the import, and the failure returns before the refresh, so it is the only
    // call.
    QCOMPARE(host.calls, Calls({"stop"}));
    QVERIFY(!host.running);
    QCOMPARE(messages_->count(), std::size_t(1));
    QCOMPARE(messages_->last().kind, MessageKind::Error);
    QVERIFY2(messages_->last().text.contains("absent"), qPrintable(messages_->last().text));
    QCOMPARE(readFile(path_), before);
  }

  void importTakesOverTheProfileAndStaysStopped() {
    const std::string hostname = "abc123.tunnel.example.net";
    // The importer looks below these two directories: the profile's own files under data, its
    // routes under xdg.
    EnvVar data("XDG_DATA_HOME", (dir_->path() / "data").string());
    EnvVar xdgConfig("XDG_CONFIG_HOME", (dir_->path() / "xdg").string());
    identity::testca::TestCA ca;
    auto key = identity::testca::newKey(identity::testca::KeyKind::P256);
    identity::testca::LeafOptions leaf;
    // The certificate covers the hostname and, by the wildcard, the route names one label below
    // it.
    leaf.dnsNames = {hostname, "*." + hostname};
    const auto profile = dir_->path() / "data" / "portalwire" / "work";
    // The JSON is put together from two raw strings with the hostname between them, so it matches
    // the certificate's name.
    writeFile(profile / "tunnel.json", R"({"id":"tun_42","hostname":")" + hostname +
                                           R"(","certificateExpiry":"2027-03-01T10:00:00Z"})");
    writeFile(profile / "token", "secret-token\n");
    writeFile(profile / "private-key.pem", identity::testca::pkcs8PEM(key.get()));
    writeFile(profile / "certificate.pem", ca.issue(key.get(), leaf));
    writeFile(profile / "chain.pem", ca.certificatePEM());
    writeFile(dir_->path() / "xdg" / "portalwire" / "work.toml",
              "[routes]\nweb = \"3000\"\napi = \"127.0.0.1:8080\"\n");
    save(sample());

    FakeHost host(path_);
    host.running = true;
    QDialog* dialog = importDialog(host);
    // The spaces around both values check that the dialog trims them: "  work " has to find the
    // directory "work".
    input<QLineEdit>(dialog, "profile")->setText("  work ");
    input<QLineEdit>(dialog, "api")->setText(" tunnel.example.net ");
    press(dialog, "confirm");
    QCOMPARE(messages_->texts(),
             QStringList({"Imported tun_42 (abc123.tunnel.example.net) with routes: api, web"}));
    QCOMPARE(messages_->last().title, QString("Burrow"));
    // No start follows: a successful import leaves the service stopped, even though it was running
    // before.
    QCOMPARE(host.calls, Calls({"stop", "refresh"}));
    QVERIFY(!host.running);
    QCOMPARE(host.cfg().Hostname, hostname);
    // The scheme is added during the import, and the value is read back after the refresh, so it
    // comes from the saved file.
    QCOMPARE(host.cfg().API, std::string("https://tunnel.example.net"));
    QCOMPARE(host.cfg().Routes.size(), std::size_t(2));
  }
};

// Supplies main() with a Qt application, which widgets need, and runs the private slots as tests.
// The moc output is included below because the Q_OBJECT class is defined in this source file and
// not in a header.
QTEST_MAIN(DialogsTest)
#include "dialogs_test.moc"
