// Test helpers of the service: a clock that records waits, scripted sessions and attach
// operations, a log that tests read, temporary configuration directories and certificates.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/client/identity/testing/test_ca.h"
#include "internal/client/service/core.h"
#include "tests/support/asio_run.h"
#include "tests/support/clocks.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace burrow::service::testing {

using namespace std::chrono_literals;

using testsupport::LogCapture;
using testsupport::RecordingClock;

// A fresh directory for one test, removed afterwards.
class TempDir : public testsupport::TempDir {
 public:
  TempDir() : testsupport::TempDir("burrow-svc") {}
};

// A session that ends when closed, or by itself when the test says so.
class ScriptedSession final : public AttachedSession {
 public:
  ScriptedSession() { std::tie(ctx_, cancel_) = withCancel(Context()); }
  Context done() const override { return ctx_; }
  boost::asio::awaitable<void> close(std::string reason) override {
    {
      std::lock_guard lock(mu_);
      reasons_.push_back(std::move(reason));
    }
    cancel_();
    co_return;
  }
  void end() { cancel_(); }
  std::vector<std::string> reasons() const {
    std::lock_guard lock(mu_);
    return reasons_;
  }

 private:
  Context ctx_;
  CancelFunc cancel_;
  mutable std::mutex mu_;
  std::vector<std::string> reasons_;
};

// What one call of the scripted attach does.
struct Step {
  enum Kind { Fail, Attach, AttachEnded } kind;
  Error err{"scripted failure"};
};

// An attach operation that plays steps in order; after the last one it cancels `stop` and fails.
class Script {
 public:
  Script(std::vector<Step> steps, CancelFunc stop)
      : steps_(steps.begin(), steps.end()), stop_(stop) {}

  ConnectFn fn() {
    return [this](const Context&, std::shared_ptr<const config::Config> cfg)
               -> boost::asio::awaitable<Result<std::shared_ptr<AttachedSession>>> {
      Step step{Step::Fail, Error("script exhausted")};
      {
        std::lock_guard lock(mu_);
        configs_.push_back(cfg);
        if (steps_.empty()) {
          stop_();
        } else {
          step = steps_.front();
          steps_.pop_front();
        }
      }
      if (step.kind == Step::Fail) co_return fail(step.err);
      auto session = std::make_shared<ScriptedSession>();
      if (step.kind == Step::AttachEnded) session->end();
      {
        std::lock_guard lock(mu_);
        sessions_.push_back(session);
      }
      cv_.notify_all();
      co_return session;
    };
  }

  int calls() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(configs_.size());
  }
  std::vector<std::shared_ptr<ScriptedSession>> sessions() const {
    std::lock_guard lock(mu_);
    return sessions_;
  }
  std::vector<std::shared_ptr<const config::Config>> configs() const {
    std::lock_guard lock(mu_);
    return configs_;
  }
  bool waitSessions(std::size_t n,
                    std::chrono::milliseconds timeout = testsupport::patience) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return sessions_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Step> steps_;
  CancelFunc stop_;
  std::vector<std::shared_ptr<const config::Config>> configs_;
  std::vector<std::shared_ptr<ScriptedSession>> sessions_;
};

// Runs an awaitable Error-returning operation on its own io_context, as Service::Run does: the
// tasks it starts end with the derived context, which is cancelled once it returns. started, if
// given, sees the io_context before it runs (a test may post to it while it runs).
inline Error runOn(const Context& parent,
                   const std::function<boost::asio::awaitable<Error>(const Context&)>& op,
                   const std::function<void(boost::asio::io_context&)>& started = nullptr) {
  boost::asio::io_context io(1);
  if (started) started(io);
  auto [ctx, cancel] = withCancel(parent);
  std::optional<Error> result;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { result = co_await op(ctx); },
      [&](std::exception_ptr e) {
        cancel();
        if (e) std::rethrow_exception(e);
      });
  io.run();
  cancel();
  return result.value_or(Error("no result"));
}

// A key and a certificate for hostname issued by a throw-away authority, valid until notAfter
// (ninety days from now when zero).
struct TestCertificate {
  std::string keyPEM;
  std::string certPEM;
  std::string chainPEM;
  Certificate cert;
  Time expiry;
};

inline TestCertificate makeCertificate(const identity::testca::TestCA& ca,
                                       const std::string& hostname, Time notAfter = {},
                                       EVP_PKEY* key = nullptr) {
  TestCertificate out;
  identity::PKeyPtr own;
  if (key == nullptr) {
    own = identity::testca::newKey(identity::testca::KeyKind::P256);
    key = own.get();
  }
  identity::testca::LeafOptions opts;
  opts.dnsNames = {hostname, "*." + hostname};
  opts.commonName = hostname;
  opts.notAfter = notAfter;
  out.keyPEM = identity::testca::pkcs8PEM(key);
  out.certPEM = ca.issue(key, opts);
  out.chainPEM = ca.certificatePEM();
  auto parsed = identity::parseCertificate(out.certPEM + out.chainPEM, out.keyPEM, hostname);
  if (!parsed) throw std::runtime_error("test certificate: " + parsed.error().message());
  out.cert = parsed->Certificate;
  out.expiry = parsed->Expiry;
  return out;
}

// Writes a configuration file with the given fields.
inline void writeConfig(const std::string& path, const config::Config& cfg) {
  config::Config copy = cfg;
  auto saved = copy.Save(path);
  if (!saved) throw std::runtime_error("save config: " + saved.error().message());
}

}  // namespace burrow::service::testing

namespace burrow::service::testing {

using testsupport::runTask;
using testsupport::runVoid;

}  // namespace burrow::service::testing
