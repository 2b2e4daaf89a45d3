// A process killed at random points while it saves config.json, the key and the certificate
// files: afterwards every file is whole, either the version before or the one after, and the
// secret files stay private.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "internal/client/bridge/testing/harness.h"
#include "internal/client/config/config.h"
#include "internal/client/identity/identity.h"
#include "tests/support/temp_dir.h"

namespace burrow {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return ~0u;
  return st.st_mode & 07777;
}

struct Version {
  config::Config cfg;
  std::string key, cert, chain;
};

// One round of the saves the client makes: the configuration, the key, then certificate and
// chain together.
void saveAll(const config::Paths& paths, const Version& v) {
  auto c = v.cfg;
  (void)c.Save(paths.Config);
  (void)identity::writeAtomic(paths.Key, v.key, 0600);
  (void)identity::SaveCertificate(paths, v.cert, v.chain, v.key, "tunnel.test");
}

struct Files {
  std::string config, key, cert, chain;
  bool operator==(const Files&) const = default;
};

Files filesOf(const config::Paths& paths) {
  return {readAll(paths.Config), readAll(paths.Key), readAll(paths.Cert), readAll(paths.Chain)};
}

class TempDir : public testsupport::TempDir {
 public:
  TempDir() : testsupport::TempDir("burrow-kill") {}
};

TEST(SaveKill, EveryFileIsOldOrNewAfterSIGKILL) {
  Version versions[2];
  for (int i = 0; i < 2; ++i) {
    auto tls = bridge::testing::makeTestTLS("tunnel.test");
    auto& v = versions[i];
    v.cfg.API = "https://api.example.test";
    v.cfg.TunnelID = "tun_" + std::to_string(i);
    v.cfg.Token = "token-" + std::to_string(i);
    v.cfg.Hostname = "tunnel.test";
    // Big enough that a write is not one instant.
    for (int r = 0; r < 100; ++r) {
      v.cfg.Routes["r" + std::to_string(r)] = {"127.0.0.1:" + std::to_string(1000 + r + i), ""};
    }
    v.key = tls.keyPEM;
    v.cert = tls.certPEM;
    v.chain = tls.caPEM;
  }
  // What each version looks like on disk.
  Files expected[2];
  for (int i = 0; i < 2; ++i) {
    TempDir d;
    auto paths = config::ConfigPaths(d.path() + "/burrow/config.json");
    saveAll(paths, versions[i]);
    expected[i] = filesOf(paths);
    ASSERT_FALSE(expected[i].cert.empty());
    ASSERT_FALSE(expected[i].chain.empty());
  }

  TempDir dir;
  auto paths = config::ConfigPaths(dir.path() + "/burrow/config.json");
  saveAll(paths, versions[0]);
  ASSERT_EQ(filesOf(paths), expected[0]);

  std::mt19937 rng(20261222);
  std::uniform_int_distribution<int> delayUs(0, 8000);
  constexpr int kills = 200;
  int mixed = 0;
  for (int k = 0; k < kills; ++k) {
    const int first = rng() % 2;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (unsigned i = first;; ++i) saveAll(paths, versions[i % 2]);
    }
    // The kill point, drawn from the seeded generator.
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));

    Files now = filesOf(paths);
    SCOPED_TRACE(::testing::Message() << "kill " << k);
    auto oneOf = [&](std::string Files::*f) {
      return now.*f == expected[0].*f || now.*f == expected[1].*f;
    };
    ASSERT_TRUE(oneOf(&Files::config)) << now.config;
    ASSERT_TRUE(oneOf(&Files::key)) << now.key;
    ASSERT_TRUE(oneOf(&Files::cert)) << now.cert;
    ASSERT_TRUE(oneOf(&Files::chain)) << now.chain;
    mixed += !(now == expected[0] || now == expected[1]);
    ASSERT_EQ(modeOf(paths.Config) & 077, 0u);
    ASSERT_EQ(modeOf(paths.Key) & 077, 0u);
    // A later load reads the whole file, never a temporary one beside it.
    auto loaded = config::Load(paths.Config);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_TRUE((*loaded)->TunnelID == "tun_0" || (*loaded)->TunnelID == "tun_1");
    // A temporary file left by the kill is never readable by others when it holds a secret.
    for (auto& e : fs::directory_iterator(paths.Dir)) {
      auto name = e.path().filename().string();
      if (name == "config.json" || e.path() == paths.Key || e.path() == paths.Cert ||
          e.path() == paths.Chain) {
        continue;
      }
      ASSERT_TRUE(name.ends_with(".tmp") && name.starts_with(".")) << name;
      auto bytes = readAll(e.path());
      if (bytes.find("PRIVATE KEY") != std::string::npos ||
          bytes.find("token-") != std::string::npos) {
        EXPECT_EQ(modeOf(e.path()) & 077, 0u) << name;
      }
    }
  }
  // The files of different saves may belong to different versions; each is whole.
  RecordProperty("mixed", mixed);
}

}  // namespace
}  // namespace burrow
