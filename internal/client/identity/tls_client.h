// The TLS client set-up shared by the API client and the route checks: a context that verifies
// its peer against OpenSSL's default roots, the name or address a connection verifies, and the
// verifier's rejection in words. No ALPN is offered.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <string>

#include "internal/client/common/error.h"

namespace burrow::identity {

// Makes ctx a verifying client context: TLS 1.2 at least, peer verification on, and the trusted
// roots of OpenSSL's default verify paths. Those paths (SSL_CERT_FILE, SSL_CERT_DIR) are read
// during this call, so the environment of this moment is what a later connection trusts.
Result<void> setUpTLSClient(SSL_CTX* ctx);

// One verifying client context (as setUpTLSClient makes it) for the whole process, so that the
// trusted roots are parsed once rather than by every client. It is built again only when
// SSL_CERT_FILE or SSL_CERT_DIR names something else than when it was built; a changed file at
// the same path is not noticed. A failed build is not kept. Any thread; callers only create
// connections from it and never change it.
Result<std::shared_ptr<SSL_CTX>> sharedTLSClientContext();

// How many contexts sharedTLSClientContext has built in this process.
int sharedTLSClientContextBuilds();

// What the peer's certificate must name.
struct TLSPeer {
  std::string host;  // a DNS name, or an IP address without brackets
  bool isAddress = false;
  // Refuse wildcards that stand for part of a label ("w*.example.com").
  bool noPartialWildcards = false;
};

// Sets what ssl verifies: a name is sent as SNI and checked against the certificate; an IP
// address is never sent as SNI and the certificate must name the address. Refused when OpenSSL
// rejects either, since without them any certificate of a trusted CA would pass.
Result<void> setTLSPeer(SSL* ssl, const TLSPeer& peer);

// "certificate verify failed: <reason>" when the verifier rejected the peer's chain or name,
// nothing when it did not.
std::optional<std::string> verifyFailure(const SSL* ssl);

}  // namespace burrow::identity
