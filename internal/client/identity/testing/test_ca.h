// Throw-away certificate authorities and keys for tests: certificates are made at test time, so
// no key or certificate is kept in the repository. Failures throw std::runtime_error, which
// GoogleTest reports as a failed test.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "internal/client/common/clock.h"
#include "internal/client/identity/openssl.h"

namespace burrow::identity::testca {

enum class KeyKind { P256, P384, RSA2048, Ed25519 };

PKeyPtr newKey(KeyKind kind);
// One "PRIVATE KEY" block (PKCS#8).
std::string pkcs8PEM(EVP_PKEY* key);
// The key's traditional encoding: "EC PRIVATE KEY" (SEC1) or "RSA PRIVATE KEY" (PKCS#1).
std::string traditionalPEM(EVP_PKEY* key);
// A PEM block of any type label around der.
std::string pemBlock(const std::string& type, const std::string& der);
// The DER bytes of the first PEM block.
std::string firstBlockDER(const std::string& pem);

struct LeafOptions {
  std::vector<std::string> dnsNames;
  std::vector<std::string> ipAddresses;
  std::string commonName;  // none when empty
  // Time{} means an hour before now and ninety days after now.
  Time notBefore{};
  Time notAfter{};
};

// A fresh key with a certificate for it.
struct IssuedLeaf {
  PKeyPtr key;
  std::string keyPEM;   // PKCS#8
  std::string certPEM;  // the leaf alone
};

class TestCA {
 public:
  // A self-signed P-256 root, valid from a day ago for ten years.
  explicit TestCA(const std::string& name = "Burrow Test CA");
  TestCA(TestCA&&) = default;
  TestCA& operator=(TestCA&&) = default;

  // An intermediate authority signed by this one.
  TestCA intermediate(const std::string& name) const;
  // A leaf certificate for the public part of key, signed by this authority, as PEM.
  std::string issue(EVP_PKEY* key, const LeafOptions& options) const;
  // A leaf with a new P-256 key, e.g. for a loopback TLS server in a test.
  IssuedLeaf issueLeaf(const LeafOptions& options) const;

  const std::string& certificatePEM() const { return certPEM_; }
  X509* certificate() const { return cert_.get(); }
  EVP_PKEY* key() const { return key_.get(); }

 private:
  TestCA(PKeyPtr key, X509Ptr cert);

  PKeyPtr key_;
  X509Ptr cert_;
  std::string certPEM_;
};

// A CSR with an arbitrary subject common name and DNS names (none when empty), for tests of
// requests this client would not make itself.
std::string makeCSR(EVP_PKEY* key, const std::string& commonName,
                    const std::vector<std::string>& dnsNames,
                    const std::string& type = "CERTIFICATE REQUEST");

// A clock that stands still at a chosen time; waits take their nominal length.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(Time t) : now_(t) {}
  Time now() const override { return now_; }
  std::chrono::steady_clock::duration realDuration(std::chrono::nanoseconds d) const override {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }
  void set(Time t) { now_ = t; }

 private:
  Time now_;
};

}  // namespace burrow::identity::testca
