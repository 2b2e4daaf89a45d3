#include "internal/client/identity/identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <optional>

#include "internal/client/config/testing/test_files.h"
#include "internal/client/identity/testing/csr.h"
#include "internal/client/identity/testing/test_ca.h"

namespace burrow::identity {
namespace {

namespace fs = std::filesystem;
using config::testfiles::modeOf;
using config::testfiles::readFile;
using config::testfiles::ScopedUmask;
using config::testfiles::writeFile;
using testca::CSRContent;
using testca::FixedClock;
using testca::KeyKind;
using testca::LeafOptions;
using testca::readCSR;
using testca::TestCA;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kHost = "k3x9.tunnel.example";

// Leftover temporary files of writeAtomic in dir.
std::vector<std::string> tempFiles(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(".burrow-") && name.ends_with(".tmp")) found.push_back(name);
  }
  return found;
}

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/burrow-identity-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    paths_.Dir = root_ + "/home/.config/burrow";
    paths_.Config = paths_.Dir + "/config.json";
    paths_.Key = paths_.Dir + "/private-key.pem";
    paths_.CSR = paths_.Dir + "/csr.pem";
    paths_.Cert = paths_.Dir + "/certificate.pem";
    paths_.Chain = paths_.Dir + "/chain.pem";
  }
  void TearDown() override { fs::remove_all(root_); }

  void makeDir() { fs::create_directories(paths_.Dir); }

  std::string root_;
  config::Paths paths_;
};

// ---- key and CSR ----

TEST_F(IdentityTest, CreatesDirectoryKeyAndCSRWithTheirModes) {
  ScopedUmask umask(0);  // modes must not depend on the process's mask
  auto id = EnsureIdentity(paths_, kHost);
  ASSERT_TRUE(id) << id.error().message();

  EXPECT_EQ(modeOf(paths_.Dir), 0700u);
  EXPECT_EQ(modeOf(root_ + "/home"), 0700u) << "missing parents are made too";
  EXPECT_EQ(modeOf(paths_.Key), 0600u);
  EXPECT_EQ(modeOf(paths_.CSR), 0600u);
  EXPECT_EQ(readFile(paths_.Key), id->KeyPEM);
  EXPECT_EQ(readFile(paths_.CSR), id->CSRPEM);

  // One header-less "PRIVATE KEY" block of a P-256 key.
  EXPECT_THAT(id->KeyPEM, StartsWith("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_EQ(id->KeyPEM.find("-----BEGIN", 1), std::string::npos);
  EXPECT_EQ(id->KeyPEM.find(':'), std::string::npos);
  auto key = parseKey(id->KeyPEM);
  ASSERT_TRUE(key) << key.error().message();

  EXPECT_THAT(id->CSRPEM, StartsWith("-----BEGIN CERTIFICATE REQUEST-----\n"));
  CSRContent csr = readCSR(id->CSRPEM);
  EXPECT_EQ(csr.subjectEntries, std::vector<std::string>{std::string("CN=") + kHost});
  EXPECT_EQ(csr.dnsNames, (std::vector<std::string>{kHost, std::string("*.") + kHost}));
  EXPECT_EQ(csr.extensionCount, 1);
  EXPECT_EQ(csr.signatureNid, NID_ecdsa_with_SHA256);
  ASSERT_TRUE(csr.publicKey);
  EXPECT_EQ(EVP_PKEY_eq(csr.publicKey.get(), key->get()), 1) << "the CSR is for the stored key";
  EXPECT_TRUE(csrMatches(id->CSRPEM, kHost));
}

TEST_F(IdentityTest, ReusesFittingKeyAndCSR) {
  ASSERT_TRUE(fs::create_directories(paths_.Dir));
  auto first = EnsureIdentity(paths_, kHost);
  ASSERT_TRUE(first) << first.error().message();
  auto second = EnsureIdentity(paths_, kHost);
  ASSERT_TRUE(second) << second.error().message();
  // ECDSA signatures are randomised, so a rewritten CSR would differ.
  EXPECT_EQ(second->KeyPEM, first->KeyPEM);
  EXPECT_EQ(second->CSRPEM, first->CSRPEM);
  EXPECT_TRUE(tempFiles(paths_.Dir).empty());
}

TEST_F(IdentityTest, LooseModesOfAnExistingDirectoryAndKeyAreTightened) {
  struct Case {
    mode_t dir, key;
    unsigned wantDir, wantKey;
  };
  const Case cases[] = {
      {0755, 0644, 0700, 0600}, {0750, 0640, 0700, 0600}, {0701, 0604, 0700, 0600},
      {0777, 0666, 0700, 0600}, {0700, 0400, 0700, 0400},  // already private: left as it is
  };
  const std::string keyPEM = testca::pkcs8PEM(testca::newKey(KeyKind::P256).get());
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << c.dir << " " << c.key);
    fs::remove_all(paths_.Dir);
    makeDir();
    writeFile(paths_.Key, keyPEM);
    ASSERT_EQ(::chmod(paths_.Key.c_str(), c.key), 0);
    ASSERT_EQ(::chmod(paths_.Dir.c_str(), c.dir), 0);
    auto id = EnsureIdentity(paths_, kHost);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(modeOf(paths_.Dir), c.wantDir);
    EXPECT_EQ(modeOf(paths_.Key), c.wantKey);
    EXPECT_EQ(readFile(paths_.Key), keyPEM) << "the key itself is kept";
    EXPECT_EQ(id->KeyPEM, keyPEM);
  }
}

TEST_F(IdentityTest, EmptyKeyFileIsReplaced) {
  makeDir();
  writeFile(paths_.Key, "");
  ::chmod(paths_.Key.c_str(), 0644);
  auto id = EnsureIdentity(paths_, kHost);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_FALSE(id->KeyPEM.empty());
  EXPECT_EQ(readFile(paths_.Key), id->KeyPEM);
  EXPECT_EQ(modeOf(paths_.Key), 0600u);
  EXPECT_TRUE(parseKey(id->KeyPEM));
}

TEST_F(IdentityTest, UnusableKeyFileIsAnErrorAndStaysUntouched) {
  PKeyPtr p256 = testca::newKey(KeyKind::P256);
  PKeyPtr p384 = testca::newKey(KeyKind::P384);
  PKeyPtr rsa = testca::newKey(KeyKind::RSA2048);
  PKeyPtr ed = testca::newKey(KeyKind::Ed25519);
  struct Case {
    const char* name;
    std::string content;
    std::string message;  // exact, or a prefix when prefixOnly
    bool prefixOnly;
  } cases[] = {
      {"sec1 p256", testca::traditionalPEM(p256.get()), "private key: parse PKCS#8 private key",
       true},
      {"pkcs1 rsa", testca::traditionalPEM(rsa.get()), "private key: parse PKCS#8 private key",
       true},
      {"pkcs8 rsa", testca::pkcs8PEM(rsa.get()), "private key: not an ECDSA private key", false},
      {"pkcs8 ed25519", testca::pkcs8PEM(ed.get()), "private key: not an ECDSA private key", false},
      {"pkcs8 p384", testca::pkcs8PEM(p384.get()), "private key: not a P-256 private key", false},
      {"not pem", "just some text\n", "private key: not a PEM private key", false},
      {"garbage in a block", testca::pemBlock("PRIVATE KEY", "\x30\x03\x02\x01"),
       "private key: parse PKCS#8 private key", true},
  };
  makeDir();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(paths_.Key, c.content);
    fs::remove(paths_.CSR);
    auto id = EnsureIdentity(paths_, kHost);
    ASSERT_FALSE(id);
    if (c.prefixOnly) {
      EXPECT_THAT(id.error().message(), StartsWith(c.message + ": "));
    } else {
      EXPECT_EQ(id.error().message(), c.message);
    }
    EXPECT_EQ(readFile(paths_.Key), c.content);
    EXPECT_FALSE(fs::exists(paths_.CSR));
    EXPECT_TRUE(tempFiles(paths_.Dir).empty());
  }
}

TEST(ParseKey, IgnoresTheBlockLabelAndText) {
  PKeyPtr key = testca::newKey(KeyKind::P256);
  std::string der = testca::firstBlockDER(testca::pkcs8PEM(key.get()));
  struct Case {
    const char* name;
    std::string pem;
  } cases[] = {
      {"other label", testca::pemBlock("EC PRIVATE KEY", der)},
      {"text before", "a comment line\n" + testca::pemBlock("PRIVATE KEY", der)},
      {"first of two", testca::pemBlock("PRIVATE KEY", der) + testca::pemBlock("JUNK", "x")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parseKey(c.pem);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(EVP_PKEY_eq(parsed->get(), key.get()), 1);
  }
}

TEST_F(IdentityTest, CSRIsReplacedWhenItNoLongerFitsAndTheKeyStays) {
  auto first = EnsureIdentity(paths_, kHost);
  ASSERT_TRUE(first) << first.error().message();
  PKeyPtr key = std::move(*parseKey(first->KeyPEM));
  PKeyPtr other = testca::newKey(KeyKind::P256);
  const std::string host = kHost;
  const std::string wild = "*." + host;

  struct Case {
    const char* name;
    std::string csr;  // written before the call; "" keeps what is there
    std::string hostname;
    bool replaced;
  } cases[] = {
      {"fits", "", host, false},
      {"hostname changed", "", "other.tunnel.example", true},
      {"no wildcard name", testca::makeCSR(key.get(), host, {host}), host, true},
      {"no hostname name", testca::makeCSR(key.get(), host, {wild}), host, true},
      {"other common name", testca::makeCSR(key.get(), "x." + host, {host, wild}), host, true},
      {"no common name", testca::makeCSR(key.get(), "", {host, wild}), host, true},
      {"common name differs in case",
       testca::makeCSR(key.get(), "K3X9.tunnel.example", {host, wild}), host, true},
      {"wrong block type",
       testca::makeCSR(key.get(), host, {host, wild}, "NEW CERTIFICATE REQUEST"), host, true},
      {"not pem", "nothing here", host, true},
      {"extra names in other order",
       testca::makeCSR(key.get(), host, {"x.example", wild, "y.example", host}), host, false},
      // Left from an earlier key (an imported key replaced it): a certificate issued for it
      // could never be used with the stored key.
      {"other key", testca::makeCSR(other.get(), host, {host, wild}), host, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Start each case from a CSR that fits kHost.
    ASSERT_TRUE(EnsureIdentity(paths_, kHost));
    if (!c.csr.empty()) writeFile(paths_.CSR, c.csr);
    const std::string before = readFile(paths_.CSR);
    auto id = EnsureIdentity(paths_, c.hostname);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(id->KeyPEM, first->KeyPEM);
    EXPECT_EQ(readFile(paths_.Key), first->KeyPEM);
    EXPECT_EQ(readFile(paths_.CSR), id->CSRPEM);
    EXPECT_EQ(id->CSRPEM != before, c.replaced);
    EXPECT_TRUE(csrMatches(id->CSRPEM, c.hostname));
    if (c.replaced) {
      CSRContent csr = readCSR(id->CSRPEM);
      ASSERT_TRUE(csr.publicKey);
      EXPECT_EQ(EVP_PKEY_eq(csr.publicKey.get(), key.get()), 1);
    }
  }
}

TEST(CSRMatches, RejectsABrokenSignature) {
  PKeyPtr key = testca::newKey(KeyKind::P256);
  auto csr = generateCSR(key.get(), kHost);
  ASSERT_TRUE(csr) << csr.error().message();
  ASSERT_TRUE(csrMatches(*csr, kHost));
  std::string der = testca::firstBlockDER(*csr);
  // The signature's last byte: the structure stays well-formed, the signature does not verify.
  der.back() ^= 0x01;
  EXPECT_FALSE(csrMatches(testca::pemBlock("CERTIFICATE REQUEST", der), kHost));
  // A request that is not one.
  EXPECT_FALSE(csrMatches(testca::pemBlock("CERTIFICATE REQUEST", "\x30\x00"), kHost));
  EXPECT_FALSE(csrMatches("", kHost));
}

TEST(GenerateCSR, TakesHostnamesLiterally) {
  // Text that a configuration-string parser would split or interpret.
  const std::string host = "a.example,DNS:evil.example";
  PKeyPtr key = testca::newKey(KeyKind::P256);
  auto csr = generateCSR(key.get(), host);
  ASSERT_TRUE(csr) << csr.error().message();
  CSRContent content = readCSR(*csr);
  EXPECT_EQ(content.dnsNames, (std::vector<std::string>{host, "*." + host}));
  EXPECT_TRUE(csrMatches(*csr, host));
}

// ---- certificates ----

struct Issued {
  std::string cert;   // leaf
  std::string chain;  // intermediate
  std::string keyPEM;
};

class CertificateTest : public IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    makeDir();
    key_ = testca::newKey(KeyKind::P256);
    keyPEM_ = testca::pkcs8PEM(key_.get());
    writeFile(paths_.Key, keyPEM_);
  }

  std::string leaf(const LeafOptions& o) const { return sub_.issue(key_.get(), o); }
  LeafOptions forHost() const {
    LeafOptions o;
    o.dnsNames = {kHost, std::string("*.") + kHost};
    o.notAfter = notAfter_;
    return o;
  }

  TestCA root_ca_{"Burrow Test Root"};
  TestCA sub_{root_ca_.intermediate("Burrow Test Issuing CA")};
  PKeyPtr key_;
  std::string keyPEM_;
  Time notAfter_ = std::chrono::time_point_cast<std::chrono::seconds>(
      std::chrono::system_clock::now() + std::chrono::hours(24 * 60));
};

TEST_F(CertificateTest, SaveStoresExactlyWhatWasSentAndLoadReadsItBack) {
  ScopedUmask umask(077);
  const std::string cert = leaf(forHost());
  const std::string chain = sub_.certificatePEM();
  FixedClock clock(std::chrono::system_clock::now());

  auto saved = SaveCertificate(paths_, cert, chain, keyPEM_, kHost, clock);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(readFile(paths_.Cert), cert);
  EXPECT_EQ(readFile(paths_.Chain), chain);
  EXPECT_EQ(modeOf(paths_.Cert), 0644u);
  EXPECT_EQ(modeOf(paths_.Chain), 0644u);
  EXPECT_EQ(readFile(paths_.Key), keyPEM_);
  EXPECT_EQ(saved->Expiry, notAfter_);

  const TLSCertificate& tls = *saved->Certificate;
  ASSERT_EQ(tls.Certificate.size(), 2u);
  EXPECT_EQ(tls.Certificate[0], testca::firstBlockDER(cert));
  EXPECT_EQ(tls.Certificate[1], testca::firstBlockDER(chain));
  unsigned char* leafDer = nullptr;
  int leafLen = i2d_X509(tls.Leaf.get(), &leafDer);
  OpenSSLBufferPtr ownLeafDer(leafDer);
  ASSERT_GT(leafLen, 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(leafDer), leafLen), tls.Certificate[0]);
  ASSERT_EQ(tls.Intermediates.size(), 1u);
  EXPECT_EQ(X509_cmp(tls.Intermediates[0].get(), sub_.certificate()), 0);
  EXPECT_EQ(EVP_PKEY_eq(tls.PrivateKey.get(), key_.get()), 1);
  EXPECT_EQ(tls.Expiry, notAfter_);

  auto loaded = LoadCertificate(paths_, kHost, clock);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->Certificate->Certificate, tls.Certificate);
  EXPECT_EQ(loaded->Expiry, notAfter_);
}

TEST_F(CertificateTest, AFailedSaveKeepsTheEarlierCertificateAndChainTogether) {
  FixedClock clock(std::chrono::system_clock::now());
  const std::string oldCert = leaf(forHost());
  const std::string oldChain = sub_.certificatePEM();
  ASSERT_TRUE(SaveCertificate(paths_, oldCert, oldChain, keyPEM_, kHost, clock));
  // The renewal comes from another issuing authority, so a mixed pair would not verify.
  TestCA otherSub = root_ca_.intermediate("Burrow Test Issuing CA 2");
  LeafOptions later = forHost();
  later.notAfter = notAfter_ + std::chrono::hours(24);
  const std::string newCert = otherSub.issue(key_.get(), later);
  const std::string newChain = otherSub.certificatePEM();

  struct Case {
    const char* step;
    const char* file;
  };
  const Case cases[] = {{"write", "/chain.pem"},
                        {"write", "/certificate.pem"},
                        {"rename", "/chain.pem"},
                        {"rename", "/certificate.pem"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " " + c.file);
    config::testfiles::FileFault fault(c.step, c.file);
    auto saved = SaveCertificate(paths_, newCert, newChain, keyPEM_, kHost, clock);
    ASSERT_FALSE(saved);
    EXPECT_EQ(fault.hits(), 1);
    EXPECT_THAT(saved.error().message(), StartsWith(std::string(c.step) + " "));
    EXPECT_EQ(readFile(paths_.Cert), oldCert);
    EXPECT_EQ(readFile(paths_.Chain), oldChain);
    EXPECT_EQ(modeOf(paths_.Chain), 0644u);
    EXPECT_TRUE(tempFiles(paths_.Dir).empty());
    auto loaded = LoadCertificate(paths_, kHost, clock);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->Expiry, notAfter_);
  }
  auto saved = SaveCertificate(paths_, newCert, newChain, keyPEM_, kHost, clock);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(readFile(paths_.Cert), newCert);
  EXPECT_EQ(readFile(paths_.Chain), newChain);
}

TEST_F(CertificateTest, RefusedCertificatesWriteNothing) {
  LeafOptions otherHost = forHost();
  otherHost.dnsNames = {"other.example", "*.other.example"};
  LeafOptions cnOnly = forHost();
  cnOnly.dnsNames = {};
  cnOnly.commonName = kHost;
  LeafOptions deeper = forHost();
  deeper.dnsNames = {std::string("*.app.") + kHost};
  const Time now = std::chrono::system_clock::now();
  LeafOptions expired = forHost();
  expired.notBefore = now - std::chrono::hours(48);
  expired.notAfter = now - std::chrono::seconds(5);

  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    std::string message;
    bool prefixOnly = false;
    std::optional<std::string> chain = std::nullopt;  // the intermediate unless given
  } cases[] = {
      {"other host", leaf(otherHost), keyPEM_,
       std::string("certificate does not cover ") + kHost +
           ": certificate is valid for other.example, *.other.example, not " + kHost},
      {"only a common name", leaf(cnOnly), keyPEM_,
       std::string("certificate does not cover ") + kHost +
           ": certificate is not valid for any names, but wanted to match " + kHost},
      {"wildcard one level down", leaf(deeper), keyPEM_,
       std::string("certificate does not cover ") + kHost + ": certificate is valid for *.app." +
           kHost + ", not " + kHost},
      {"expired", leaf(expired), keyPEM_, "certificate expired"},
      {"foreign key", sub_.issueLeaf(forHost()).certPEM, keyPEM_,
       "certificate/key: private key does not match public key"},
      {"no certificate", "", keyPEM_, "certificate/key: no certificate PEM block found", false, ""},
      // The chain's first block is then taken as the leaf, and the key is not its key.
      {"chain without leaf", "", keyPEM_, "certificate/key: private key does not match public key"},
      {"broken certificate", testca::pemBlock("CERTIFICATE", "\x30\x03\x02\x01\x01"), keyPEM_,
       "certificate/key: parse certificate 1", true},
      {"no key", leaf(forHost()), "", "certificate/key: no private key PEM block found"},
  };
  const std::string oldCert = "old certificate\n";
  const std::string oldChain = "old chain\n";
  FixedClock clock(now);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(paths_.Cert, oldCert);
    writeFile(paths_.Chain, oldChain);
    auto saved = SaveCertificate(paths_, c.cert, c.chain.value_or(sub_.certificatePEM()), c.key,
                                 kHost, clock);
    ASSERT_FALSE(saved);
    if (c.prefixOnly) {
      EXPECT_THAT(saved.error().message(), StartsWith(c.message));
    } else {
      EXPECT_EQ(saved.error().message(), c.message);
    }
    EXPECT_EQ(readFile(paths_.Cert), oldCert);
    EXPECT_EQ(readFile(paths_.Chain), oldChain);
    EXPECT_TRUE(tempFiles(paths_.Dir).empty());
  }
}

TEST_F(CertificateTest, ExpiredIsTheSentinelItself) {
  FixedClock clock(notAfter_ + std::chrono::seconds(1));
  auto parsed = parseCertificate(leaf(forHost()), keyPEM_, kHost, clock);
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(parsed.error().is(ErrCertificateExpired()));
  EXPECT_EQ(parsed.error().cause(), nullptr) << "returned unwrapped";
  // Another error with the same text is not the sentinel.
  EXPECT_FALSE(Error("certificate expired").is(ErrCertificateExpired()));
}

TEST_F(CertificateTest, ValidityWindow) {
  const Time future = notAfter_ + std::chrono::hours(24);
  LeafOptions notYetValid = forHost();
  notYetValid.notBefore = future - std::chrono::hours(1);
  notYetValid.notAfter = future;
  struct Case {
    const char* name;
    LeafOptions options;
    Time now;
    bool expired;
  } cases[] = {
      {"at notAfter", forHost(), notAfter_, false},
      {"one second past notAfter", forHost(), notAfter_ + std::chrono::seconds(1), true},
      {"before notBefore", notYetValid, std::chrono::system_clock::now(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixedClock clock(c.now);
    auto parsed = parseCertificate(leaf(c.options), keyPEM_, kHost, clock);
    if (c.expired) {
      ASSERT_FALSE(parsed);
      EXPECT_TRUE(parsed.error().is(ErrCertificateExpired()));
    } else {
      EXPECT_TRUE(parsed) << parsed.error().message();
    }
  }
}

TEST_F(CertificateTest, HostNameRules) {
  LeafOptions withIP = forHost();
  withIP.ipAddresses = {"127.0.0.1", "::1"};
  struct Case {
    const char* hostname;
    LeafOptions options;
    bool covered;
  } cases[] = {
      {kHost, forHost(), true},
      {"app.k3x9.tunnel.example", forHost(), true},
      {"K3X9.Tunnel.Example", forHost(), true},
      {"a.b.k3x9.tunnel.example", forHost(), false},
      {"tunnel.example", forHost(), false},
      {"", forHost(), false},
      {".k3x9.tunnel.example", forHost(), false},
      {"127.0.0.1", withIP, true},
      {"::1", withIP, true},
      {"127.0.0.2", withIP, false},
      {"127.0.0.1", forHost(), false},
  };
  FixedClock clock(std::chrono::system_clock::now());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hostname);
    auto parsed = parseCertificate(leaf(c.options), keyPEM_, c.hostname, clock);
    EXPECT_EQ(bool(parsed), c.covered) << (parsed ? "" : parsed.error().message());
    if (!c.covered && !parsed) {
      EXPECT_THAT(parsed.error().message(),
                  StartsWith(std::string("certificate does not cover ") + c.hostname + ": "));
    }
  }
}

TEST_F(CertificateTest, ParseSkipsOtherBlocksAndKeepsFileOrder) {
  LeafOptions o = forHost();
  const std::string cert = leaf(o);
  const std::string root = root_ca_.certificatePEM();
  const std::string chain = "intermediate follows\n" + sub_.certificatePEM() +
                            testca::pemBlock("X509 CRL", "ignored") + root;
  FixedClock clock(std::chrono::system_clock::now());
  auto parsed = parseCertificate(cert + chain, keyPEM_, kHost, clock);
  ASSERT_TRUE(parsed) << parsed.error().message();
  const auto& der = parsed->Certificate->Certificate;
  ASSERT_EQ(der.size(), 3u);
  EXPECT_EQ(der[1], testca::firstBlockDER(sub_.certificatePEM()));
  EXPECT_EQ(der[2], testca::firstBlockDER(root));
}

TEST_F(CertificateTest, LoadWithoutChainFileHoldsTheLeafAlone) {
  writeFile(paths_.Cert, leaf(forHost()));
  FixedClock clock(std::chrono::system_clock::now());
  auto loaded = LoadCertificate(paths_, kHost, clock);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->Certificate->Certificate.size(), 1u);
  EXPECT_TRUE(loaded->Certificate->Intermediates.empty());
}

TEST_F(CertificateTest, LoadReportsMissingFiles) {
  FixedClock clock(std::chrono::system_clock::now());
  auto noCert = LoadCertificate(paths_, kHost, clock);
  ASSERT_FALSE(noCert);
  EXPECT_EQ(noCert.error().message(), "open " + paths_.Cert + ": no such file or directory");

  writeFile(paths_.Cert, leaf(forHost()));
  fs::remove(paths_.Key);
  auto noKey = LoadCertificate(paths_, kHost, clock);
  ASSERT_FALSE(noKey);
  EXPECT_EQ(noKey.error().message(), "open " + paths_.Key + ": no such file or directory");

  // A chain path that cannot be read for another reason than absence is an error.
  writeFile(paths_.Key, keyPEM_);
  fs::create_directory(paths_.Chain);
  auto badChain = LoadCertificate(paths_, kHost, clock);
  ASSERT_FALSE(badChain);
  EXPECT_THAT(badChain.error().message(), HasSubstr(paths_.Chain));
}

// The stored certificate serves a real handshake: the client trusts only the root, so it
// succeeds only when the intermediate is sent with the leaf.
TEST_F(CertificateTest, InstalledCertificateCompletesAVerifiedHandshake) {
  FixedClock clock(std::chrono::system_clock::now());
  auto saved =
      SaveCertificate(paths_, leaf(forHost()), sub_.certificatePEM(), keyPEM_, kHost, clock);
  ASSERT_TRUE(saved) << saved.error().message();
  std::shared_ptr<const TLSCertificate> current = saved->Certificate;

  SslCtxPtr serverCtx(SSL_CTX_new(TLS_server_method()));
  SslCtxPtr clientCtx(SSL_CTX_new(TLS_client_method()));
  ASSERT_TRUE(serverCtx && clientCtx);
  SSL_CTX_set_cert_cb(
      serverCtx.get(),
      [](SSL* ssl, void* arg) -> int {
        auto* cert = static_cast<std::shared_ptr<const TLSCertificate>*>(arg);
        return UseCertificate(ssl, *std::atomic_load(cert)) ? 1 : 0;
      },
      &current);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(clientCtx.get()), root_ca_.certificate());
  SSL_CTX_set_verify(clientCtx.get(), SSL_VERIFY_PEER, nullptr);

  auto handshake = [&](const std::string& name) -> long {
    SslPtr server(SSL_new(serverCtx.get()));
    SslPtr client(SSL_new(clientCtx.get()));
    BIO* serverSide = nullptr;
    BIO* clientSide = nullptr;
    BIO_new_bio_pair(&serverSide, 0, &clientSide, 0);
    SSL_set_bio(server.get(), serverSide, serverSide);
    SSL_set_bio(client.get(), clientSide, clientSide);
    SSL_set_tlsext_host_name(client.get(), name.c_str());
    SSL_set1_host(client.get(), name.c_str());
    SSL_set_accept_state(server.get());
    SSL_set_connect_state(client.get());
    for (int i = 0; i < 20; ++i) {
      int c = SSL_do_handshake(client.get());
      int s = SSL_do_handshake(server.get());
      if (c == 1 && s == 1) return X509_V_OK;
      if (c <= 0 && SSL_get_error(client.get(), c) == SSL_ERROR_SSL) break;
    }
    ERR_clear_error();
    long result = SSL_get_verify_result(client.get());
    return result == X509_V_OK ? -1 : result;
  };
  EXPECT_EQ(handshake(std::string("app.") + kHost), X509_V_OK);
  EXPECT_EQ(handshake("other.example"), X509_V_ERR_HOSTNAME_MISMATCH);

  // Without the chain the client cannot build a path to its root.
  writeFile(paths_.Chain, "");
  auto leafOnly = LoadCertificate(paths_, kHost, clock);
  ASSERT_TRUE(leafOnly) << leafOnly.error().message();
  std::atomic_store(&current, leafOnly->Certificate);
  EXPECT_EQ(handshake(kHost), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
}

// ---- atomic writes and expiry text ----

TEST_F(IdentityTest, WriteAtomicSetsTheModeAndReplaces) {
  makeDir();
  const std::string path = paths_.Dir + "/file.pem";
  struct Case {
    mode_t umask;
    mode_t mode;
    std::string data;
  } cases[] = {
      {022, 0600, "first"},
      {077, 0644, "second, longer than the first"},
      {0, 0600, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    ScopedUmask umask(c.umask);
    auto w = writeAtomic(path, c.data, c.mode);
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(readFile(path), c.data);
    EXPECT_EQ(modeOf(path), c.mode);
    EXPECT_TRUE(tempFiles(paths_.Dir).empty());
  }
}

// Makes write() fail with EFBIG beyond limit bytes, for the lifetime of the object.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit l = old_;
    l.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &l);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, oldHandler_);
  }

 private:
  struct rlimit old_;
  sighandler_t oldHandler_;
};

TEST_F(IdentityTest, FailedWritesLeaveNoTemporaryFile) {
  makeDir();
  const std::string target = paths_.Dir + "/target.pem";
  writeFile(target, "kept");
  const std::string aDirectory = paths_.Dir + "/is-a-directory";
  fs::create_directory(aDirectory);
  fs::create_directory(aDirectory + "/inside");

  struct Case {
    const char* name;
    std::string path;
    std::string data;
    std::optional<rlim_t> sizeLimit;
    std::string messagePrefix;
  } cases[] = {
      {"rename over a directory", aDirectory, "data", std::nullopt, "rename " + paths_.Dir},
      {"write past the size limit", target, std::string(64 * 1024, 'x'), 1024,
       "write " + paths_.Dir + "/.burrow-"},
      {"missing directory", paths_.Dir + "/missing/file.pem", "data", std::nullopt,
       "createtemp " + paths_.Dir + "/missing/.burrow-*.tmp: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void> w;
    {
      std::optional<FileSizeLimit> limit;
      if (c.sizeLimit) limit.emplace(*c.sizeLimit);
      w = writeAtomic(c.path, c.data, 0600);
    }
    ASSERT_FALSE(w);
    EXPECT_THAT(w.error().message(), StartsWith(c.messagePrefix));
    EXPECT_TRUE(tempFiles(paths_.Dir).empty());
    EXPECT_EQ(readFile(target), "kept");
    EXPECT_TRUE(fs::is_directory(aDirectory + "/inside"));
  }
}

TEST_F(IdentityTest, EnsureIdentityReportsFileSystemErrorsUnchanged) {
  // A file where the directory should be.
  fs::create_directories(root_ + "/home/.config");
  writeFile(paths_.Dir, "not a directory");
  auto id = EnsureIdentity(paths_, kHost);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "mkdir " + paths_.Dir + ": not a directory");

  // A key path that is a directory cannot be read.
  fs::remove(paths_.Dir);
  fs::create_directories(paths_.Key);
  id = EnsureIdentity(paths_, kHost);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "read " + paths_.Key + ": is a directory");
  EXPECT_FALSE(fs::exists(paths_.CSR));

  // So can a CSR path that is a directory; the new key is kept.
  fs::remove(paths_.Key);
  fs::create_directories(paths_.CSR);
  id = EnsureIdentity(paths_, kHost);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "read " + paths_.CSR + ": is a directory");
  EXPECT_TRUE(parseKey(readFile(paths_.Key)));
}

TEST(CertificateExpiry, ParsesStoredText) {
  auto empty = CertificateExpiry("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Time{});

  auto t = CertificateExpiry("2026-03-04T05:06:07Z");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*t), 1772600767);

  auto offset = CertificateExpiry("2026-03-04T07:06:07+02:00");
  ASSERT_TRUE(offset) << offset.error().message();
  EXPECT_EQ(*offset, *t);

  EXPECT_FALSE(CertificateExpiry("next tuesday"));
  EXPECT_FALSE(CertificateExpiry("2026-03-04"));
}

}  // namespace
}  // namespace burrow::identity
