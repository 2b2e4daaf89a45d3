// The client's TLS identity on disk: an ECDSA P-256 key made once and reused, a certificate
// signing request for the tunnel's hostname, and the certificate and chain the server issued.
// Every file is written atomically (a temporary file in the same directory, then a rename).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/client/common/clock.h"
#include "internal/client/common/error.h"
#include "internal/client/common/timefmt.h"
#include "internal/client/config/config.h"
#include "internal/client/identity/openssl.h"

namespace burrow::identity {

// "certificate expired"; returned itself, unwrapped, so callers compare with is().
const Error& ErrCertificateExpired();

// A certificate with its key, ready to be installed into a TLS session. Immutable once built:
// holders share it as std::shared_ptr<const TLSCertificate> and replace it atomically.
struct TLSCertificate {
  // DER certificates: the certificate file's blocks, then the chain file's, in file order.
  std::vector<std::string> Certificate;
  PKeyPtr PrivateKey;
  // The first certificate, parsed.
  X509Ptr Leaf;
  // The other certificates, parsed, in order (what a server sends after the leaf).
  std::vector<X509Ptr> Intermediates;
  // The leaf's NotAfter.
  Time Expiry;
};

// A validated certificate and the leaf's end of validity.
struct CertificateResult {
  std::shared_ptr<const TLSCertificate> Certificate;
  Time Expiry;
};

struct IdentityFiles {
  std::string KeyPEM;
  std::string CSRPEM;
};

// The key (created when the file is missing or empty, never replaced otherwise) and a CSR that
// fits hostname and is for that key (replaced otherwise). Creates paths.Dir (0700) when missing;
// an existing directory or key file that others may use is given mode 0700 / 0600, and when
// that fails the error says so.
Result<IdentityFiles> EnsureIdentity(const config::Paths& paths, std::string_view hostname);

// An ECDSA P-256 private key from the first PEM block of keyPEM, PKCS#8 encoded.
Result<PKeyPtr> parseKey(std::string_view keyPEM);

// A "CERTIFICATE REQUEST" PEM block for hostname: CN=hostname, DNS names hostname and
// "*." + hostname, signed by key.
Result<std::string> generateCSR(EVP_PKEY* key, std::string_view hostname);

// Whether csrPEM is a correctly self-signed CSR with CN=hostname and both DNS names.
bool csrMatches(std::string_view csrPEM, std::string_view hostname);

// The stored certificate and chain with the stored key, validated for hostname at clock.now().
Result<CertificateResult> LoadCertificate(const config::Paths& paths, std::string_view hostname,
                                          const Clock& clock = systemClock());

// Validates a certificate received from the server and only then stores it (0644) with its chain
// (0644, also when empty), both or neither (FileSet). The key file is not touched.
Result<CertificateResult> SaveCertificate(const config::Paths& paths, std::string_view certPEM,
                                          std::string_view chainPEM, std::string_view keyPEM,
                                          std::string_view hostname,
                                          const Clock& clock = systemClock());

// Every "CERTIFICATE" block of fullchainPEM with the key of keyPEM, which must belong to the
// first; the leaf must cover hostname and not be past its NotAfter at clock.now().
Result<CertificateResult> parseCertificate(std::string_view fullchainPEM, std::string_view keyPEM,
                                           std::string_view hostname,
                                           const Clock& clock = systemClock());

// Writes data to path through ".burrow-*.tmp" in the same directory with the given mode
// (regardless of the umask), flushed to stable storage, then renamed over path. No temporary
// file survives a failure.
Result<void> writeAtomic(const std::string& path, std::string_view data, mode_t mode);

// The RFC 3339 text the configuration stores; "" gives Time{} without error.
Result<Time> CertificateExpiry(std::string_view value);

// Installs certificate, chain and key into ssl (for a per-handshake certificate callback).
Result<void> UseCertificate(SSL* ssl, const TLSCertificate& cert);

}  // namespace burrow::identity
