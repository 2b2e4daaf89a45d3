// A throw-away certificate authority made in the test: a P-256 CA that issues server
// certificates for given names and addresses. Nothing is read from or checked into files.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "internal/client/api/testing/fixture.h"
#include "internal/client/common/error.h"
#include "internal/client/identity/openssl.h"

namespace burrow::api::testing {

struct LeafOptions {
  std::vector<std::string> dnsNames;
  std::vector<std::string> ipAddresses;
  std::chrono::seconds notBefore = -std::chrono::hours(1);  // relative to now
  std::chrono::seconds notAfter = std::chrono::hours(24);
  // The leaf's key; a new P-256 key when null.
  EVP_PKEY* key = nullptr;
};

class TestCA {
 public:
  static Result<TestCA> Create(const std::string& commonName = "Burrow Test CA");

  std::string certPEM() const;
  // The name under which OpenSSL looks the CA up in a certificate directory: "<hash>.0".
  std::string hashedFileName() const;
  // A server certificate signed by this CA (chain: the leaf only) and its key.
  Result<ServerTLS> issue(const LeafOptions& opts) const;

 private:
  TestCA() = default;
  identity::PKeyPtr key_;
  identity::X509Ptr cert_;
};

// A new ECDSA P-256 key.
Result<identity::PKeyPtr> newP256Key();
std::string keyPEM(EVP_PKEY* key);
std::string certPEM(X509* cert);

}  // namespace burrow::api::testing
