// The TLS server configuration for visitors, serving whatever certificate is installed at the
// moment of each handshake.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <mutex>
#include <string_view>

#include "internal/client/identity/openssl.h"
#include "internal/client/service/core.h"

namespace burrow::service {

namespace {

constexpr std::string_view http11 = "http/1.1";
constexpr int reasonNoCertificate = 1;
constexpr int reasonInstall = 2;

// A library of our own in OpenSSL's error tables, so that a failed handshake reports
// "no certificate loaded" rather than OpenSSL's generic callback error.
int errorLibrary() {
  static const int lib = [] {
    int l = ERR_get_next_error_library();
    static ERR_STRING_DATA reasons[] = {
        {ERR_PACK(0, 0, reasonNoCertificate), "no certificate loaded"},
        {ERR_PACK(0, 0, reasonInstall), "installing the certificate failed"},
        {0, nullptr},
    };
    ERR_load_strings(l, reasons);
    return l;
  }();
  return lib;
}

// Accepts a client only when it offers "http/1.1"; a client that offers no ALPN at all never
// gets here and is served.
int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  unsigned int i = 0;
  while (i < inlen) {
    unsigned int len = in[i];
    if (len > inlen - i - 1) break;
    std::string_view proto(reinterpret_cast<const char*>(in + i + 1), len);
    if (proto == http11) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

int chooseCertificate(SSL* ssl, void* arg) {
  auto* slot = static_cast<const Core::CertSlot*>(arg);
  auto cert = std::atomic_load(&slot->cert);
  if (!cert) {
    ERR_raise(errorLibrary(), reasonNoCertificate);
    return 0;
  }
  if (auto used = identity::UseCertificate(ssl, *cert); !used) {
    ERR_raise_data(errorLibrary(), reasonInstall, "%s", used.error().message().c_str());
    return 0;
  }
  return 1;
}

}  // namespace

Certificate Core::certificate() const { return std::atomic_load(&cert_->cert); }

void Core::installCertificate(Certificate cert) {
  if (cert) std::atomic_store(&cert_->cert, std::move(cert));
}

Result<std::shared_ptr<boost::asio::ssl::context>> Core::TLSConfig() const {
  // The context holds the slot: a context that outlives the service still finds it.
  struct Holder {
    std::shared_ptr<CertSlot> slot;
    boost::asio::ssl::context ctx{boost::asio::ssl::context::tls_server};
  };
  std::shared_ptr<Holder> holder;
  try {
    holder = std::make_shared<Holder>();
  } catch (const boost::system::system_error& e) {
    return fail(errorf("tls context: %s", e.what()));
  }
  holder->slot = cert_;
  SSL_CTX* native = holder->ctx.native_handle();
  errorLibrary();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
    return fail(identity::opensslError("tls minimum version"));
  }
  SSL_CTX_set_alpn_select_cb(native, selectALPN, nullptr);
  // Resumption rides on tickets alone (TLS 1.2 and 1.3 alike): the server keeps no session
  // per visitor, and no handshake takes the context's lock to add one or to sweep the cache.
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
  // One ticket per connection, as a browser uses them; each costs an encoding and an
  // encryption of the session before the handshake completes.
  if (SSL_CTX_set_num_tickets(native, 1) != 1) {
    return fail(identity::opensslError("tls session tickets"));
  }
  SSL_CTX_set_cert_cb(native, chooseCertificate, holder->slot.get());
  return std::shared_ptr<boost::asio::ssl::context>(holder, &holder->ctx);
}

}  // namespace burrow::service
