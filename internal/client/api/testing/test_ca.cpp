/*
 * Makes certificates in memory with OpenSSL: a self-signed CA, and server certificates signed by
 * it. Both go the same way: newCert fills in the common fields, the caller sets the issuer name
 * and adds extensions, and the signature comes last because it covers everything before it.
 * Failures that are reported come back as a Result holding OpenSSL's own error texts. What issue()
 * returns is PEM text that a Fixture can load as it is.
 */
#include "internal/client/api/testing/test_ca.h"

#include <openssl/pem.h>
#include <openssl/rand.h>

#include <cstdio>

#include "internal/client/common/format.h"

namespace burrow::api::testing {

using identity::BioPtr;
using identity::PKeyPtr;
using identity::X509ExtensionPtr;
using identity::X509Ptr;

namespace {

// ERR_get_error removes each entry it returns, so the loop also empties the thread's error queue
// and old entries do not show up in a later message.
Error sslError(std::string_view what) {
  std::string text(what);
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += "; ";
    text += buf;
  }
  return Error(text);
}

// The pointer leads into the BIO's own memory, which is not null-terminated, so the text is copied
// by length while the BIO still lives.
std::string memText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

Result<void> addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Values such as "hash" and "keyid:always" are computed rather than literal; this context tells
  // OpenSSL which subject and issuer certificates to take the keys from.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  // The certificate gets its own copy of the extension, so ext is still freed here. Position -1
  // appends.
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return fail(sslError(burrow::format("extension %s", value)));
  }
  return {};
}

// The result has no issuer, extensions or signature yet. from and to are offsets from the current
// time and may be negative.
Result<X509Ptr> newCert(EVP_PKEY* subjectKey, const std::string& cn, std::chrono::seconds from,
                        std::chrono::seconds to) {
  X509Ptr cert(X509_new());
  if (!cert) return fail(sslError("X509_new"));
  // X.509 versions are encoded from zero, so 2 means v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clears the sign bit, for example 0xFF to 0x7F. The serial number then stays within 16 bytes in
  // DER, which would otherwise put a zero byte in front.
  serial[0] &= 0x7F;
  identity::BignumPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(from.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(to.count()));
  X509_set_pubkey(cert.get(), subjectKey);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

}  // namespace

Result<PKeyPtr> newP256Key() {
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return fail(sslError("generate P-256 key"));
  return key;
}

// No cipher is given, so the key is written unencrypted and loads without a password.
std::string keyPEM(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return memText(bio.get());
}

std::string certPEM(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return memText(bio.get());
}

Result<TestCA> TestCA::Create(const std::string& commonName) {
  TestCA ca;
  auto key = newP256Key();
  if (!key) return fail(key.error());
  ca.key_ = std::move(*key);
  // Starting an hour back tolerates small clock differences, and 48 hours outlast the 24 that a
  // leaf gets by default.
  auto cert = newCert(ca.key_.get(), commonName, -std::chrono::hours(1), std::chrono::hours(48));
  if (!cert) return fail(cert.error());
  ca.cert_ = std::move(*cert);
  X509* c = ca.cert_.get();
  // Issuer and subject are the same name, which makes this a root.
  X509_set_issuer_name(c, X509_get_subject_name(c));
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"},
                            std::pair{NID_subject_key_identifier, "hash"}}) {
    // The certificate is passed as its own issuer. Its subject key identifier is needed later: the
    // leaf's "keyid:always" copies it and fails without one.
    if (auto r = addExtension(c, c, nid, value); !r) return fail(r.error());
  }
  // X509_sign returns the signature's size, so 0 means failure.
  if (X509_sign(c, ca.key_.get(), EVP_sha256()) == 0) return fail(sslError("sign CA"));
  return ca;
}

std::string TestCA::certPEM() const { return testing::certPEM(cert_.get()); }

std::string TestCA::hashedFileName() const {
  char name[32];
  // Eight hex digits, padded with zeros: a hash of 0x1a2b gives "00001a2b.0".
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert_.get()));
  return name;
}

Result<ServerTLS> TestCA::issue(const LeafOptions& opts) const {
  // A key from opts is borrowed and not freed here. A new one belongs to owned, which keeps it
  // alive until its PEM text is written.
  PKeyPtr owned;
  EVP_PKEY* key = opts.key;
  if (key == nullptr) {
    auto k = newP256Key();
    if (!k) return fail(k.error());
    owned = std::move(*k);
    key = owned.get();
  }
  std::string cn = opts.dnsNames.empty() ? "test server" : opts.dnsNames.front();
  auto cert = newCert(key, cn, opts.notBefore, opts.notAfter);
  if (!cert) return fail(cert.error());
  X509* c = cert->get();
  X509_set_issuer_name(c, X509_get_subject_name(cert_.get()));
  std::string san;
  for (const auto& d : opts.dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& ip : opts.ipAddresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (auto r = addExtension(c, cert_.get(), NID_basic_constraints, "critical,CA:FALSE"); !r) {
    return fail(r.error());
  }
  if (auto r = addExtension(c, cert_.get(), NID_ext_key_usage, "serverAuth"); !r) {
    return fail(r.error());
  }
  if (auto r = addExtension(c, cert_.get(), NID_authority_key_identifier, "keyid:always"); !r) {
    return fail(r.error());
  }
  if (!san.empty()) {
    if (auto r = addExtension(c, cert_.get(), NID_subject_alt_name, san); !r) {
      return fail(r.error());
    }
  }
  // Signs with the CA's key, not the leaf's; the leaf contributes its public key alone.
  if (X509_sign(c, key_.get(), EVP_sha256()) == 0) return fail(sslError("sign leaf"));
  return ServerTLS{testing::certPEM(c), keyPEM(key)};
}

}  // namespace burrow::api::testing
