/*
 * Prepares OpenSSL for client connections that verify their server. setUpTLSClient configures a
 * context, and sharedTLSClientContext caches one such context for the process. The expected name
 * is set per connection: setTLSPeer belongs before the handshake, and verifyFailure reads the
 * outcome after it.
 */
#include "internal/client/identity/tls_client.h"

#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "internal/client/common/format.h"
#include "internal/client/identity/openssl.h"

namespace burrow::identity {

Result<void> setUpTLSClient(SSL_CTX* ctx) {
  if (ctx == nullptr) return fail("tls set-up: no context");
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return fail(opensslError("tls set-up"));
  }
  // A client handshake now fails on an untrusted chain, but the host name is checked only once
  // setTLSPeer has set it.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return {};
}

namespace {

std::optional<std::string> envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

std::atomic<int> contextBuilds{0};

}  // namespace

Result<std::shared_ptr<SSL_CTX>> sharedTLSClientContext() {
  using Key = std::pair<std::optional<std::string>, std::optional<std::string>>;
  static std::mutex mu;
  static Key builtFor;
  static std::shared_ptr<SSL_CTX> shared;

  Key now{envValue("SSL_CERT_FILE"), envValue("SSL_CERT_DIR")};
  // Held while the roots load, so that callers arriving meanwhile share the one result.
  std::lock_guard lock(mu);
  // A changed variable leads to a rebuild; connections holding the former context keep it alive
  // through their own shared_ptr.
  if (shared && builtFor == now) return shared;
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return fail(opensslError("tls set-up"));
  // Returning before shared is assigned keeps a failed set-up out of the cache, so the next call
  // tries again.
  if (auto set = setUpTLSClient(ctx.get()); !set) return fail(set.error());
  ++contextBuilds;
  shared = std::move(ctx);
  builtFor = std::move(now);
  return shared;
}

int sharedTLSClientContextBuilds() { return contextBuilds.load(); }

Result<void> setTLSPeer(SSL* ssl, const TLSPeer& peer) {
  bool set = false;
  if (ssl != nullptr && !peer.host.empty()) {
    if (peer.isAddress) {
      set = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), peer.host.c_str()) == 1;
    } else {
      if (peer.noPartialWildcards) {
        X509_VERIFY_PARAM_set_hostflags(SSL_get0_param(ssl), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      }
      // The first call sends the name to the server (SNI), the second checks the certificate
      // against it. The address branch sends none, as SNI carries only DNS names.
      set = SSL_set_tlsext_host_name(ssl, peer.host.c_str()) == 1 &&
            SSL_set1_host(ssl, peer.host.c_str()) == 1;
    }
  }
  if (!set) {
    ERR_clear_error();
    return fail(burrow::format("tls: cannot verify host %q", peer.host));
  }
  return {};
}

std::optional<std::string> verifyFailure(const SSL* ssl) {
  long verify = SSL_get_verify_result(ssl);
  // OpenSSL also reports X509_V_OK when the peer sent no certificate, so nullopt alone does not
  // prove a verified peer.
  if (verify == X509_V_OK) return std::nullopt;
  return burrow::format("certificate verify failed: %s", X509_verify_cert_error_string(verify));
}

}  // namespace burrow::identity
