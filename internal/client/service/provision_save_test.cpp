// Provisioning against a scripted API server: what is saved when the owner hands over an older
// record meanwhile, a created tunnel whose save fails, and server text in messages.
#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "internal/client/api/testing/fixture.h"
#include "internal/client/config/testing/test_files.h"
#include "internal/client/service/core.h"
#include "internal/client/service/service_test_util.h"
#include "tests/support/wait.h"

namespace burrow::service {
namespace {

using namespace testing;
using api::testing::Answer;
using api::testing::Fixture;
using api::testing::Received;

const std::string hostname = "h1.example.test";

class ProvisionSaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    issued_ = makeCertificate(ca_, hostname);
    // The key is there already, so the server's certificate is for it.
    config::testfiles::writeFile(dir_.file("private-key.pem"), issued_.keyPEM);
    initial_.API = server_.url();
    ASSERT_TRUE(initial_.AddRoute("web", "3000", ""));
    writeConfig(path(), initial_);
    Options opts;
    opts.clock = &clock_;
    core_ = std::make_unique<Core>(path(), "test", log_.logger(), nullptr, opts);
    server_.setHandler([this](const Received& r) { return answer(r); });
  }

  std::string path() const { return dir_.file("config.json"); }

  // The server: creates tun-1, knows it, has a ready certificate for it. onRequest runs first.
  Answer answer(const Received& r) {
    std::function<void(const Received&)> hook;
    {
      std::lock_guard lock(mu_);
      hook = onRequest_;
    }
    if (hook) hook(r);
    if (r.method == "POST" && r.target == "/api/tunnel") {
      return Answer::json(
          201, R"({"tunnel":{"id":"tun-1","hostname":")" + hostname + R"("},"token":"tok-1"})");
    }
    if (r.method == "GET" && r.target == "/api/tunnel/tun-1") {
      std::lock_guard lock(mu_);
      return Answer::json(200, R"({"id":"tun-1","hostname":")" + reportedHostname_ + R"("})");
    }
    if (r.method == "GET" && r.target == "/api/tunnel/tun-1/certificate") {
      boost::json::object state{{"type", "ready"},
                                {"certificate", issued_.certPEM},
                                {"chain", issued_.chainPEM},
                                {"expiry", formatRFC3339(issued_.expiry)}};
      boost::json::object info{{"id", "c1"}, {"state", state}};
      return Answer::json(200, boost::json::serialize(info));
    }
    return Answer::json(404, R"({"_tag":"NotFound","message":"no such thing"})");
  }

  void onRequest(std::function<void(const Received&)> hook) {
    std::lock_guard lock(mu_);
    onRequest_ = std::move(hook);
  }

  Result<void> ensure() {
    return runTask<Result<void>>([&] { return core_->Ensure(bg_); });
  }

  std::shared_ptr<config::Config> saved() {
    auto cfg = config::Load(path());
    EXPECT_TRUE(cfg) << cfg.error().message();
    return cfg ? *cfg : std::make_shared<config::Config>();
  }

  int requests(std::string_view method, std::string_view target) const {
    int n = 0;
    for (const auto& r : server_.received()) {
      if (r.method == method && r.target == target) ++n;
    }
    return n;
  }

  const Context bg_;
  TempDir dir_;
  LogCapture log_;
  // Back-off waits pass quickly; the 60 s and 600 s deadlines stay as they are.
  RecordingClock clock_{[](std::chrono::nanoseconds d) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d >= 10s ? d : d / 1000);
  }};
  identity::testca::TestCA ca_;
  TestCertificate issued_;
  config::Config initial_;
  Fixture server_;
  std::unique_ptr<Core> core_;
  std::mutex mu_;
  std::function<void(const Received&)> onRequest_;
  std::string reportedHostname_ = hostname;  // what the server says when the tunnel is read
};

// Holds the first write of config.json until released, as a slow disk would; later writes go
// through. Counts the writes that begin while the first is held.
class HeldConfigWrite {
 public:
  HeldConfigWrite() {
    SetFileFaultHookForTesting([this](std::string_view step, const std::string& path) {
      if (step != "write" || !path.ends_with("/config.json")) return 0;
      std::unique_lock lock(mu_);
      if (held_) {
        ++overtaking_;
        cv_.notify_all();
        return 0;
      }
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
      return 0;
    });
  }
  ~HeldConfigWrite() {
    release();
    SetFileFaultHookForTesting(nullptr);
  }
  HeldConfigWrite(const HeldConfigWrite&) = delete;
  HeldConfigWrite& operator=(const HeldConfigWrite&) = delete;

  bool waitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testsupport::patience, [this] { return held_; });
  }
  // Whether another write began while the first was held, waiting at most timeout for one.
  bool overtaken(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return overtaking_ > 0; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool released_ = false;
  int overtaking_ = 0;
};

TEST_F(ProvisionSaveTest, ReadersDoNotWaitForASaveOnDisk) {
  const Time expiry = clock_.now() + 90 * 24h;
  HeldConfigWrite disk;
  std::thread save([&] { core_->setExpiry(expiry); });
  ASSERT_TRUE(disk.waitHeld());
  // The window's refresh meanwhile: it reads the status and the record and hands over the file
  // as it read it, from before the save.
  auto reader = std::async(std::launch::async, [&] {
    core_->CurrentStatus();
    core_->SetConfig(std::make_shared<const config::Config>(initial_));
    return core_->Config()->Routes;
  });
  const bool answered = reader.wait_for(testsupport::patience) == std::future_status::ready;
  disk.release();
  save.join();
  ASSERT_TRUE(answered) << "a reader waited for the file to be written";
  EXPECT_EQ(reader.get(), initial_.Routes);
  EXPECT_EQ(saved()->CertificateExpiry, formatRFC3339(expiry));
  // The record handed over during the save was older than it, so the saved expiry stays.
  EXPECT_EQ(core_->Config()->CertificateExpiry, formatRFC3339(expiry));
}

TEST_F(ProvisionSaveTest, OfTwoSavesTheLaterOneIsWhatStays) {
  const Time first = clock_.now() + 30 * 24h;
  const Time second = clock_.now() + 60 * 24h;
  HeldConfigWrite disk;
  std::thread early([&] { core_->setExpiry(first); });
  ASSERT_TRUE(disk.waitHeld());
  std::promise<void> started;
  std::thread late([&] {
    started.set_value();
    core_->setExpiry(second);
  });
  started.get_future().wait();
  // The later save must wait for the earlier one. One that did not would begin its write now;
  // it is given a moment to, which cannot make a save that waits fail.
  EXPECT_FALSE(disk.overtaken(200ms));
  disk.release();
  early.join();
  late.join();
  EXPECT_EQ(saved()->CertificateExpiry, formatRFC3339(second));
  EXPECT_EQ(core_->Config()->CertificateExpiry, formatRFC3339(second));
  EXPECT_EQ(log_.countPrefix("save config: "), 0) << log_.all();
}

TEST_F(ProvisionSaveTest, AnOlderRecordHandedOverMeanwhileLosesNothing) {
  // The window's periodic refresh hands over the record it read before the service saved the
  // new tunnel: once while the tunnel is read back, once while the certificate is fetched.
  const auto stale = std::make_shared<const config::Config>(initial_);
  onRequest([&](const Received& r) {
    if (r.method == "GET") core_->SetConfig(stale);
  });
  auto r = ensure();
  ASSERT_TRUE(r) << r.error().message() << "\n" << log_.all();

  // Every call after the creation is about the created tunnel.
  EXPECT_EQ(requests("POST", "/api/tunnel"), 1);
  EXPECT_EQ(requests("GET", "/api/tunnel/tun-1/certificate"), 1);
  for (const auto& req : server_.received()) {
    if (req.target != "/api/tunnel") {
      EXPECT_EQ(req.header("Authorization"), "Bearer tok-1") << req.target;
    }
  }

  const std::string expiry = formatRFC3339(issued_.expiry);
  auto file = saved();
  EXPECT_EQ(file->TunnelID, "tun-1");
  EXPECT_EQ(file->Token, "tok-1");
  EXPECT_EQ(file->Hostname, hostname);
  EXPECT_EQ(file->CertificateExpiry, expiry);
  EXPECT_EQ(file->Routes, initial_.Routes);
  auto held = core_->Config();
  EXPECT_EQ(held->TunnelID, "tun-1");
  EXPECT_EQ(held->Token, "tok-1");
  EXPECT_EQ(held->CertificateExpiry, expiry);

  // The same older record once more, after the saves: the service keeps its own fields, and
  // takes everything else.
  onRequest(nullptr);
  auto olderWithRoute = std::make_shared<config::Config>(initial_);
  ASSERT_TRUE(olderWithRoute->AddRoute("api", "8080", ""));
  core_->SetConfig(olderWithRoute);
  held = core_->Config();
  EXPECT_EQ(held->TunnelID, "tun-1");
  EXPECT_EQ(held->Token, "tok-1");
  EXPECT_EQ(held->Hostname, hostname);
  EXPECT_EQ(held->CertificateExpiry, expiry);
  EXPECT_EQ(held->Routes.size(), 2u);

  // The server moves the tunnel to another hostname: a record with either earlier one is older.
  {
    std::lock_guard lock(mu_);
    reportedHostname_ = "h2.example.test";
  }
  auto moved = ensure();  // the certificate is for the old name, so this one fails later on
  ASSERT_FALSE(moved);
  EXPECT_EQ(saved()->Hostname, "h2.example.test");
  for (const auto* older : {&initial_, file.get()}) {
    core_->SetConfig(std::make_shared<const config::Config>(*older));
    EXPECT_EQ(core_->Config()->Hostname, "h2.example.test");
    EXPECT_EQ(core_->Config()->TunnelID, "tun-1");
  }

  // A record that names another tunnel is a change of the owner's, and is taken as it is.
  config::Config other = *file;
  other.TunnelID = "tun-imported";
  other.Token = "tok-imported";
  core_->SetConfig(std::make_shared<const config::Config>(other));
  EXPECT_EQ(core_->Config()->TunnelID, "tun-imported");
  EXPECT_EQ(core_->Config()->Token, "tok-imported");
}

TEST_F(ProvisionSaveTest, ANewerFileIsNotOverwrittenByTheServicesRecord) {
  // The user adds a route to the file while the tunnel is being created.
  onRequest([&](const Received& r) {
    if (r.method != "POST") return;
    config::Config edited = initial_;
    ASSERT_TRUE(edited.AddRoute("api", "8080", "v1"));
    writeConfig(path(), edited);
  });
  auto r = ensure();
  ASSERT_TRUE(r) << r.error().message();
  auto file = saved();
  EXPECT_EQ(file->TunnelID, "tun-1");
  ASSERT_EQ(file->Routes.count("api"), 1u);
  EXPECT_EQ(file->Routes.at("api").ProxyProtocol, "v1");
}

TEST_F(ProvisionSaveTest, ACreatedTunnelWhoseSaveFailedIsSavedOnTheNextTry) {
  {
    config::testfiles::FileFault fault("rename", "/config.json", EROFS);
    auto r = ensure();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("rename ")) << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with("read-only file system")) << r.error().message();
    EXPECT_EQ(fault.hits(), 1);
  }
  EXPECT_EQ(saved()->TunnelID, "");
  EXPECT_EQ(log_.countPrefix("created tunnel"), 0);

  auto r = ensure();
  ASSERT_TRUE(r) << r.error().message() << "\n" << log_.all();
  EXPECT_EQ(requests("POST", "/api/tunnel"), 1) << "the tunnel was created once";
  EXPECT_EQ(saved()->TunnelID, "tun-1");
  EXPECT_EQ(saved()->Token, "tok-1");
  EXPECT_EQ(log_.count("created tunnel tun-1 (" + hostname + ")"), 1);

  // Once saved, it is forgotten: a file without a tunnel gets a new one.
  writeConfig(path(), initial_);
  ASSERT_TRUE(ensure());
  EXPECT_EQ(requests("POST", "/api/tunnel"), 2);
}

TEST_F(ProvisionSaveTest, ServerTextInMessagesStaysOnOneLine) {
  config::Config cfg = initial_;
  cfg.TunnelID = "tun-1";
  cfg.Token = "tok-1";
  cfg.Hostname = hostname;
  writeConfig(path(), cfg);
  const std::string reason = "ca down\n2026/01/01 10:00:00 certificate ready (forged)";
  const std::string escaped = "ca down\\n2026/01/01 10:00:00 certificate ready (forged)";
  server_.setHandler([&](const Received& r) {
    if (!r.target.ends_with("/certificate")) return answer(r);
    boost::json::object state{{"type", "failed"}, {"reason", reason}};
    boost::json::object info{{"id", "c1"}, {"state", state}};
    return Answer::json(200, boost::json::serialize(info));
  });
  auto r = ensure();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "certificate issuance failed: " + escaped);

  std::vector<std::string> failures;
  core_->SetRenewalFailureHandler([&](const std::string& m) { failures.push_back(m); });
  core_->SetConfig(std::make_shared<const config::Config>(cfg));
  runVoid([&] { return core_->RefreshCertificate(bg_); });
  EXPECT_EQ(log_.count("certificate renewal failed on the server: " + escaped), 1) << log_.all();
  // The owner hears of it too, with the line that was logged.
  EXPECT_EQ(failures,
            std::vector<std::string>{"certificate renewal failed on the server: " + escaped});
  for (const auto& line : log_.lines()) {
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }
}

// A ready certificate the client cannot take is a failed renewal: logged once per check with
// its reason, and the owner hears of it; nothing installed or recorded changes.
TEST_F(ProvisionSaveTest, ARenewalThatCannotBeTakenReachesTheOwnerOncePerCheck) {
  config::Config cfg = initial_;
  cfg.TunnelID = "tun-1";
  cfg.Token = "tok-1";
  cfg.Hostname = hostname;
  cfg.CertificateExpiry = "2000-01-01T00:00:00Z";
  writeConfig(path(), cfg);
  struct Case {
    const char* name;
    std::string expiry;  // the server's expiry text
    bool removeKey;
    std::string prefix;  // of the message
  };
  const std::vector<Case> cases = {
      {"unreadable expiry", "soon", false, "certificate expiry: "},
      {"no key to go with it", formatRFC3339(issued_.expiry), true, "read key: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.removeKey) std::filesystem::remove(dir_.file("private-key.pem"));
    server_.setHandler([&](const Received& r) {
      if (!r.target.ends_with("/certificate")) return answer(r);
      boost::json::object state{{"type", "ready"},
                                {"certificate", issued_.certPEM},
                                {"chain", issued_.chainPEM},
                                {"expiry", c.expiry}};
      boost::json::object info{{"id", "c1"}, {"state", state}};
      return Answer::json(200, boost::json::serialize(info));
    });
    std::vector<std::string> failures;
    core_->SetRenewalFailureHandler([&](const std::string& m) { failures.push_back(m); });
    core_->SetConfig(std::make_shared<const config::Config>(cfg));
    runVoid([&] { return core_->RefreshCertificate(bg_); });
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_TRUE(failures[0].starts_with(c.prefix)) << failures[0];
    EXPECT_EQ(log_.count(failures[0]), 1) << log_.all();
    EXPECT_EQ(saved()->CertificateExpiry, cfg.CertificateExpiry);
    EXPECT_EQ(core_->certificate(), nullptr);
  }
}

TEST_F(ProvisionSaveTest, APasswordInTheAPIURLIsNeverLogged) {
  config::Config cfg = initial_;
  cfg.API = "http://user:secret@127.0.0.1:" + std::to_string(api::testing::refusingPort());
  cfg.TunnelID = "tun-1";
  cfg.Token = "tok-1";
  cfg.Hostname = hostname;
  core_->SetConfig(std::make_shared<const config::Config>(cfg));
  runVoid([&] { return core_->RefreshCertificate(bg_); });
  ASSERT_EQ(log_.countPrefix("certificate refresh check: "), 1) << log_.all();
  EXPECT_NE(log_.all().find("user:***@127.0.0.1"), std::string::npos) << log_.all();
  EXPECT_EQ(log_.all().find("secret"), std::string::npos) << log_.all();
}

}  // namespace
}  // namespace burrow::service
