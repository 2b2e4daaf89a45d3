/*
 * Builds keys, certificates and signing requests with OpenSSL and encodes them as PEM. A
 * certificate takes shape in a fixed order: newCertificate fills in serial, validity, subject and
 * public key, the caller adds extensions, and signBy sets the issuer, adds the key identifiers and
 * signs. A root passes itself as issuer, while an intermediate or a leaf is signed with the key_
 * and cert_ of the TestCA it is made from. A failed check throws, so callers get no half-built
 * result.
 */
#include "internal/client/identity/testing/test_ca.h"

#include <openssl/pem.h>
#include <openssl/rand.h>

#include <climits>
#include <stdexcept>

namespace burrow::identity::testca {

namespace {

[[noreturn]] void die(const std::string& what) {
  // opensslError also empties the queue, so a test that catches this exception does not see the
  // same entries in its next failure.
  throw std::runtime_error("test CA: " + opensslError(what).message());
}

void check(bool ok, const std::string& what) {
  if (!ok) die(what);
}

std::string drain(BIO* bio) { return bioContents(bio); }

void setTime(ASN1_TIME* field, Time t) {
  check(ASN1_TIME_set(field, std::chrono::system_clock::to_time_t(t)) != nullptr, "set time");
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Some values are computed from these certificates: "hash" digests the subject's public key and
  // "keyid" copies the issuer's key identifier. Both must therefore be in place before the
  // extension is made.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  check(ext != nullptr, "make extension " + value);
  // Position -1 appends. X509_add_ext stores a copy, so ext still frees its own object.
  check(X509_add_ext(cert, ext.get(), -1) == 1, "add extension");
}

// Ownership moves inwards: each string belongs to its GENERAL_NAME once set0 has run, and each
// GENERAL_NAME belongs to names once pushed, so freeing names frees them all.
GeneralNamesPtr dnsAndIPNames(const std::vector<std::string>& dns,
                              const std::vector<std::string>& ips) {
  GeneralNamesPtr names(GENERAL_NAMES_new());
  check(names != nullptr, "alloc names");
  for (const std::string& d : dns) {
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    check(s != nullptr && ASN1_STRING_set(s, d.data(), static_cast<int>(d.size())) == 1,
          "dns name");
    GENERAL_NAME* gn = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(gn, GEN_DNS, s);
    sk_GENERAL_NAME_push(names.get(), gn);
  }
  for (const std::string& ip : ips) {
    ASN1_OCTET_STRING* s = a2i_IPADDRESS(ip.c_str());
    check(s != nullptr, "ip address " + ip);
    GENERAL_NAME* gn = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(gn, GEN_IPADD, s);
    sk_GENERAL_NAME_push(names.get(), gn);
  }
  return names;
}

X509Ptr newCertificate(EVP_PKEY* subjectKey, const std::string& commonName, Time notBefore,
                       Time notAfter) {
  X509Ptr cert(X509_new());
  check(cert != nullptr && X509_set_version(cert.get(), X509_VERSION_3) == 1, "new certificate");
  BignumPtr serial(BN_new());
  // 120 random bits fill at most 15 bytes, within the 20 that X.509 allows for a serial number,
  // and make a repeat under one issuer very unlikely.
  check(serial != nullptr && BN_rand(serial.get(), 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1,
        "serial");
  check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr, "serial");
  setTime(X509_getm_notBefore(cert.get()), notBefore);
  setTime(X509_getm_notAfter(cert.get()), notAfter);
  // An empty name leaves the subject without entries, so such a leaf is identified by its
  // alternative names alone.
  if (!commonName.empty()) {
    check(X509_NAME_add_entry_by_NID(
              X509_get_subject_name(cert.get()), NID_commonName, MBSTRING_UTF8,
              reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1,
          "subject");
  }
  check(X509_set_pubkey(cert.get(), subjectKey) == 1, "public key");
  return cert;
}

// Must come last, because the signature covers the issuer name and all extensions; anything
// changed afterwards would make it invalid. issuer needs its subject set beforehand, which also
// holds for a root, where issuer and cert are the same object.
void signBy(X509* cert, X509* issuer, EVP_PKEY* issuerKey) {
  check(X509_set_issuer_name(cert, X509_get_subject_name(issuer)) == 1, "issuer");
  addExtension(cert, issuer, NID_subject_key_identifier, "hash");
  // "always" makes this fail if the issuer has no subject key identifier; issuers made here got
  // theirs from their own signBy call. A root skips the extension, being its own issuer.
  if (issuer != cert) addExtension(cert, issuer, NID_authority_key_identifier, "keyid:always");
  check(X509_sign(cert, issuerKey, EVP_sha256()) > 0, "sign certificate");
}

std::string certPEM(X509* cert) {
  BioPtr out(BIO_new(BIO_s_mem()));
  check(out != nullptr && PEM_write_bio_X509(out.get(), cert) == 1, "encode certificate");
  return drain(out.get());
}

}  // namespace

PKeyPtr newKey(KeyKind kind) {
  PKeyPtr key;
  switch (kind) {
    case KeyKind::P256:
      key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
      break;
    case KeyKind::P384:
      key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
      break;
    case KeyKind::RSA2048:
      // The bit count is a variadic argument that OpenSSL reads as a size_t, so a plain int here
      // would have the wrong type.
      key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
      break;
    case KeyKind::Ed25519:
      key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
      break;
  }
  check(key != nullptr, "generate key");
  return key;
}

std::string pkcs8PEM(EVP_PKEY* key) {
  BioPtr out(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase are given, so the key is written unencrypted.
  check(out != nullptr && PEM_write_bio_PKCS8PrivateKey(out.get(), key, nullptr, nullptr, 0,
                                                        nullptr, nullptr) == 1,
        "encode PKCS#8");
  return drain(out.get());
}

std::string traditionalPEM(EVP_PKEY* key) {
  BioPtr out(BIO_new(BIO_s_mem()));
  check(out != nullptr && PEM_write_bio_PrivateKey_traditional(out.get(), key, nullptr, nullptr, 0,
                                                               nullptr, nullptr) == 1,
        "encode traditional key");
  return drain(out.get());
}

std::string pemBlock(const std::string& type, const std::string& der) {
  BioPtr out(BIO_new(BIO_s_mem()));
  // PEM_write_bio returns the encoded length rather than 1, hence the comparison with 0.
  check(out != nullptr && PEM_write_bio(out.get(), type.c_str(), "",
                                        reinterpret_cast<const unsigned char*>(der.data()),
                                        static_cast<long>(der.size())) > 0,
        "encode PEM");
  return drain(out.get());
}

std::string firstBlockDER(const std::string& pem) {
  BioPtr in(memoryBio(pem));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  check(in != nullptr && PEM_read_bio(in.get(), &name, &header, &data, &len) == 1, "decode PEM");
  // PEM_read_bio allocates name, header and data for the caller, so the bytes are copied out
  // before all three are freed.
  std::string der(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return der;
}

// Members are initialised in declaration order, so cert_ is already set when certPEM_ is encoded
// from it; the parameter cert has been moved from by then.
TestCA::TestCA(PKeyPtr key, X509Ptr cert)
    : key_(std::move(key)), cert_(std::move(cert)), certPEM_(certPEM(cert_.get())) {}

TestCA::TestCA(const std::string& name) {
  const Time now = std::chrono::system_clock::now();
  key_ = newKey(KeyKind::P256);
  cert_ = newCertificate(key_.get(), name, now - std::chrono::hours(24),
                         now + std::chrono::hours(24 * 3650));
  addExtension(cert_.get(), cert_.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert_.get(), cert_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  signBy(cert_.get(), cert_.get(), key_.get());
  certPEM_ = certPEM(cert_.get());
}

TestCA TestCA::intermediate(const std::string& name) const {
  const Time now = std::chrono::system_clock::now();
  PKeyPtr key = newKey(KeyKind::P256);
  X509Ptr cert = newCertificate(key.get(), name, now - std::chrono::hours(24),
                                now + std::chrono::hours(24 * 3650));
  // pathlen:0 lets this authority sign leaves but no further authority: a chain through an
  // intermediate of an intermediate would fail verification.
  addExtension(cert.get(), cert_.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
  addExtension(cert.get(), cert_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  signBy(cert.get(), cert_.get(), key_.get());
  return TestCA(std::move(key), std::move(cert));
}

std::string TestCA::issue(EVP_PKEY* key, const LeafOptions& options) const {
  const Time now = std::chrono::system_clock::now();
  // Each bound gets its default on its own. For a leaf that expired two hours ago set both, since
  // the default start of one hour ago would fall after its end.
  Time notBefore = options.notBefore == Time{} ? now - std::chrono::hours(1) : options.notBefore;
  Time notAfter = options.notAfter == Time{} ? now + std::chrono::hours(24 * 90) : options.notAfter;
  X509Ptr cert = newCertificate(key, options.commonName, notBefore, notAfter);
  addExtension(cert.get(), cert_.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert.get(), cert_.get(), NID_key_usage, "critical,digitalSignature");
  addExtension(cert.get(), cert_.get(), NID_ext_key_usage, "serverAuth");
  if (!options.dnsNames.empty() || !options.ipAddresses.empty()) {
    GeneralNamesPtr names = dnsAndIPNames(options.dnsNames, options.ipAddresses);
    // The names are encoded into the certificate, so names keeps its own objects and frees them at
    // the end of the block.
    check(X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) ==
              1,
          "subject alternative names");
  }
  signBy(cert.get(), cert_.get(), key_.get());
  return certPEM(cert.get());
}

IssuedLeaf TestCA::issueLeaf(const LeafOptions& options) const {
  IssuedLeaf out;
  out.key = newKey(KeyKind::P256);
  out.keyPEM = pkcs8PEM(out.key.get());
  out.certPEM = issue(out.key.get(), options);
  return out;
}

std::string makeCSR(EVP_PKEY* key, const std::string& commonName,
                    const std::vector<std::string>& dnsNames, const std::string& type) {
  X509ReqPtr req(X509_REQ_new());
  check(req != nullptr, "new request");
  if (!commonName.empty()) {
    check(X509_NAME_add_entry_by_NID(
              X509_REQ_get_subject_name(req.get()), NID_commonName, MBSTRING_UTF8,
              reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1,
          "subject");
  }
  if (!dnsNames.empty()) {
    GeneralNamesPtr names = dnsAndIPNames(dnsNames, {});
    X509ExtensionStackPtr exts(sk_X509_EXTENSION_new_null());
    X509_EXTENSION* ext = X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get());
    // The stack owns ext once it is pushed, and X509_REQ_add_extensions encodes the stack into the
    // request, so exts can be freed before signing.
    check(ext != nullptr && sk_X509_EXTENSION_push(exts.get(), ext) > 0, "extension");
    check(X509_REQ_add_extensions(req.get(), exts.get()) == 1, "extensions");
  }
  check(X509_REQ_set_pubkey(req.get(), key) == 1, "public key");
  // The signature covers subject, extensions and public key, so all are set by now. Signing with
  // the same key proves possession of it.
  check(X509_REQ_sign(req.get(), key, EVP_sha256()) > 0, "sign request");
  unsigned char* der = nullptr;
  // With der null, i2d_X509_REQ allocates the buffer itself and leaves it to the caller to free.
  int n = i2d_X509_REQ(req.get(), &der);
  check(n > 0, "encode request");
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  // Going through DER lets the caller choose the block label, which PEM_write_bio_X509_REQ would
  // fix.
  return pemBlock(type, bytes);
}

}  // namespace burrow::identity::testca
