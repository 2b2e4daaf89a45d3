// The server's certificate authority: an ECDSA P-256 key and self-signed certificate kept in the
// data directory, which signs tunnel certificates from their CSRs (and the API's own certificate).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/client/common/error.h"
#include "internal/client/common/timefmt.h"

namespace devserver {

struct IssuedCertificate {
  std::string certificatePEM;
  burrow::Time notAfter;
};

struct ServerIdentity {
  std::string keyPEM;
  std::string certificatePEM;
};

class CertificateAuthority {
 public:
  // Loads ca-key.pem and ca.pem from dir, or makes and writes them when both are absent.
  static burrow::Result<std::shared_ptr<CertificateAuthority>> LoadOrCreate(
      const std::string& dir, bool* created = nullptr);
  ~CertificateAuthority();

  const std::string& certificatePEM() const { return caPEM_; }

  // Checks that pem is one parsable PKCS#10 request; the error text suits a 400 answer.
  static burrow::Result<void> parsableCSR(std::string_view pem);

  // Checks the CSR's signature, its key (ECDSA P-256) and that its DNS names are exactly
  // hostname and "*." + hostname, then signs a leaf for those names. Errors are the reasons
  // reported in a "failed" certificate state.
  burrow::Result<IssuedCertificate> issue(std::string_view csrPEM, std::string_view hostname,
                                          std::chrono::seconds validity) const;

  // A fresh key and a certificate for the API listener.
  burrow::Result<ServerIdentity> issueServer(const std::vector<std::string>& dnsNames,
                                             const std::vector<std::string>& ipAddresses,
                                             std::chrono::seconds validity) const;

 private:
  struct Impl;
  explicit CertificateAuthority(std::unique_ptr<Impl> impl, std::string pem);
  std::unique_ptr<Impl> impl_;
  std::string caPEM_;
};

// Writes data to path through a temporary file in the same directory and a rename.
burrow::Result<void> writeFileAtomic(const std::string& path, std::string_view data, int mode);
burrow::Result<std::string> readFile(const std::string& path);

}  // namespace devserver
