/*
 * Runs a small certificate authority that lives on disk as a PEM key and certificate. LoadOrCreate
 * reads that pair or makes a self-signed one, and the resulting object then signs leaf
 * certificates either from a client's signing request or for a server key generated here. Both
 * kinds of leaf follow the same order: build a bare certificate, set the CA as issuer, add
 * extensions, sign, encode to PEM. OpenSSL objects are held in owning pointers, and failures come
 * back as Result errors that often carry OpenSSL's queued messages.
 */
#include "tools/devserver/ca.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "internal/client/common/format.h"

namespace devserver {

namespace {

// Turns a free function into a stateless deleter type, so the aliases below store no function
// pointer. unique_ptr skips the call when it holds null, so a failed OpenSSL allocation can be
// wrapped first and tested afterwards.
template <auto F>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    F(p);
  }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using ReqPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ_free>>;
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;

// Freeing a stack takes a second argument, the function that frees each element, so the
// one-argument Deleter above does not fit. This releases the extensions as well as the stack
// itself.
struct ExtStackFree {
  void operator()(STACK_OF(X509_EXTENSION) * s) const {
    sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free);
  }
};
using ExtStackPtr = std::unique_ptr<STACK_OF(X509_EXTENSION), ExtStackFree>;

// The message plus whatever OpenSSL queued, which it then clears.
burrow::Error sslError(std::string_view what) {
  std::string text(what);
  unsigned long code;
  bool first = true;
  // Errors come out oldest first, and each read removes one. With two queued, the result reads
  // "generate key: first; second"; with none, it is just the given message.
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += first ? ": " : "; ";
    text += buf;
    first = false;
  }
  return burrow::Error(text);
}

// The BIO reads straight from the caller's memory without copying it, so the data must outlive the
// returned pointer.
BIOPtr memBIO(std::string_view data) {
  return BIOPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// The pointer obtained here belongs to the BIO, so the bytes are copied into a string before the
// caller's BIO is freed.
std::string bioText(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, static_cast<std::size_t>(n));
}

burrow::Result<PKeyPtr> newP256Key() {
  PKeyPtr k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!k) return burrow::fail(sslError("generate key"));
  return k;
}

// No cipher or passphrase is passed, so the PEM holds the private key unencrypted. Whoever stores
// the text has to restrict access to it.
burrow::Result<std::string> keyPEM(EVP_PKEY* k) {
  BIOPtr b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return burrow::fail(sslError("encode key"));
  }
  return bioText(b.get());
}

burrow::Result<std::string> certPEM(X509* c) {
  BIOPtr b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_X509(b.get(), c) != 1)
    return burrow::fail(sslError("encode certificate"));
  return bioText(b.get());
}

// Builds the extension from OpenSSL's textual syntax. The context supplies both certificates
// because some values are computed: "hash" digests the subject's public key, and "keyid" copies
// the issuer's key identifier. The subject key and the issuer's identifier must therefore be in
// place before the call.
burrow::Result<void> addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext stores its own copy at the end of the list, which is why ext still frees the
  // original.
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return burrow::fail(sslError(burrow::format("certificate extension %s", OBJ_nid2sn(nid))));
  }
  return {};
}

// A certificate with a random serial, validity from one minute ago, and the subject's key.
burrow::Result<X509Ptr> newCertificate(std::string_view commonName, EVP_PKEY* subjectKey,
                                       std::chrono::seconds validity) {
  // The result is unfinished: the caller must still set the issuer, add extensions and then sign.
  X509Ptr c(X509_new());
  if (!c) return burrow::fail(sslError("new certificate"));
  // Versions are encoded from zero, so 2 means X.509 v3, the version that permits extensions.
  X509_set_version(c.get(), 2);
  BNPtr serial(BN_new());
  // At most 127 random bits keep the serial non-negative and within 16 bytes, below the 20-byte
  // limit for certificate serials. Being random, serials need no stored counter.
  if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(c.get()))) {
    return burrow::fail(sslError("certificate serial"));
  }
  // Starting a minute in the past tolerates a peer whose clock runs slightly behind. The end is
  // counted from now, so a validity of 3600 seconds gives a window of 3660.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), static_cast<long>(validity.count()));
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(
      name, "CN", MBSTRING_UTF8,
      reinterpret_cast<const unsigned char*>(std::string(commonName).c_str()), -1, -1, 0);
  if (X509_set_pubkey(c.get(), subjectKey) != 1) return burrow::fail(sslError("certificate key"));
  return c;
}

// Certificate times are in UTC, hence timegm; mktime would apply the local time zone.
burrow::Time notAfterOf(X509* c) {
  std::tm tm{};
  ASN1_TIME_to_tm(X509_get0_notAfter(c), &tm);
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, so bytes above 127 go through
  // unsigned char first.
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

}  // namespace

// The signing key and its certificate, which must match. LoadOrCreate fills both before
// constructing the authority, and the issue methods only read them.
struct CertificateAuthority::Impl {
  PKeyPtr key;
  X509Ptr cert;
};

// The constructor and destructor are defined after Impl because destroying a unique_ptr<Impl>
// needs the complete type.
CertificateAuthority::CertificateAuthority(std::unique_ptr<Impl> impl, std::string pem)
    : impl_(std::move(impl)), caPEM_(std::move(pem)) {}
CertificateAuthority::~CertificateAuthority() = default;

burrow::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return burrow::fail(burrow::Error::fromErrno("open", path, errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

burrow::Result<void> writeFileAtomic(const std::string& path, std::string_view data, int mode) {
  std::filesystem::path target(path);
  // The temporary file sits in the target's own directory so that the rename stays within one
  // filesystem, where it replaces the target in a single step. Until then an existing target keeps
  // its old content.
  std::string tmpl = (target.parent_path() / ".devserver-XXXXXX.tmp").string();
  // The 4 is the length of the ".tmp" suffix after the X characters. mkstemps writes the chosen
  // name back into tmpl, which the later steps rely on.
  int fd = mkstemps(tmpl.data(), 4);
  if (fd < 0) return burrow::fail(burrow::Error::fromErrno("create temp file", tmpl, errno));
  auto failWith = [&](const char* op) {
    // errno is saved first because close and unlink may overwrite it.
    int err = errno;
    close(fd);
    unlink(tmpl.c_str());
    return burrow::fail(burrow::Error::fromErrno(op, tmpl, err));
  };
  // The mode is set before any data is written, and fchmod is not subject to the umask.
  if (fchmod(fd, static_cast<mode_t>(mode)) != 0) return failWith("chmod");
  std::size_t off = 0;
  // write may accept fewer bytes than asked. If 4 of 10 go through, off becomes 4 and the next
  // pass sends the other 6; an interrupted call is retried from the same offset.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failWith("write");
    }
    off += static_cast<std::size_t>(n);
  }
  // Flushing before the rename keeps the new name from pointing at data that has not reached the
  // disk.
  if (fsync(fd) != 0) return failWith("sync");
  // failWith is not used here because it would close the descriptor a second time.
  if (close(fd) != 0) {
    int err = errno;
    unlink(tmpl.c_str());
    return burrow::fail(burrow::Error::fromErrno("close", tmpl, err));
  }
  if (rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(tmpl.c_str());
    return burrow::fail(burrow::Error::fromErrno("rename", path, err));
  }
  return {};
}

burrow::Result<std::shared_ptr<CertificateAuthority>> CertificateAuthority::LoadOrCreate(
    const std::string& dir, bool* created) {
  const std::string keyPath = dir + "/ca-key.pem";
  const std::string certPath = dir + "/ca.pem";
  auto impl = std::make_unique<Impl>();
  std::error_code ec;
  bool haveKey = std::filesystem::exists(keyPath, ec);
  bool haveCert = std::filesystem::exists(certPath, ec);
  // A lone file is refused rather than regenerated, since making a new pair would overwrite the
  // half that exists. Past this check, haveKey speaks for both files.
  if (haveKey != haveCert) {
    return burrow::fail(
        burrow::format("ca: %s and %s must both exist or both be absent", keyPath, certPath));
  }
  // This is set before loading or generating starts, so it tells which path was taken and not
  // whether it succeeded.
  if (created) *created = !haveKey;
  if (haveKey) {
    auto keyText = readFile(keyPath);
    if (!keyText) return burrow::fail(burrow::Error::wrap("ca", keyText.error()));
    auto certText = readFile(certPath);
    if (!certText) return burrow::fail(burrow::Error::wrap("ca", certText.error()));
    auto kb = memBIO(*keyText);
    impl->key.reset(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    if (!impl->key) return burrow::fail(sslError(burrow::format("ca: parse %s", keyPath)));
    auto cb = memBIO(*certText);
    impl->cert.reset(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    if (!impl->cert) return burrow::fail(sslError(burrow::format("ca: parse %s", certPath)));
    // A mismatched pair would sign leaves that do not verify against the published certificate, so
    // it is rejected at load time.
    if (X509_check_private_key(impl->cert.get(), impl->key.get()) != 1) {
      return burrow::fail(sslError("ca: key does not match certificate"));
    }
    return std::shared_ptr<CertificateAuthority>(
        new CertificateAuthority(std::move(impl), std::move(*certText)));
  }

  auto key = newP256Key();
  if (!key) return burrow::fail(burrow::Error::wrap("ca", key.error()));
  impl->key = std::move(*key);
  auto cert = newCertificate("Burrow Devserver CA", impl->key.get(), std::chrono::hours(24 * 3650));
  if (!cert) return burrow::fail(burrow::Error::wrap("ca", cert.error()));
  impl->cert = std::move(*cert);
  X509* c = impl->cert.get();
  // Issuer equal to subject marks the certificate as self-signed.
  X509_set_issuer_name(c, X509_get_subject_name(c));
  // Order matters: the authority key identifier is copied from the issuer's subject key
  // identifier, and here the issuer is this same certificate, so the subject identifier has to be
  // added first.
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"},
                            std::pair{NID_subject_key_identifier, "hash"},
                            std::pair{NID_authority_key_identifier, "keyid:always"}}) {
    if (auto r = addExt(c, c, nid, value); !r)
      return burrow::fail(burrow::Error::wrap("ca", r.error()));
  }
  // The signature covers the whole certificate body, so any later change to a field or extension
  // would invalidate it.
  if (X509_sign(c, impl->key.get(), EVP_sha256()) <= 0) return burrow::fail(sslError("ca: sign"));
  auto kp = keyPEM(impl->key.get());
  if (!kp) return burrow::fail(kp.error());
  auto cp = certPEM(c);
  if (!cp) return burrow::fail(cp.error());
  // The key is readable by its owner only, while the certificate is public and readable by
  // everyone.
  if (auto r = writeFileAtomic(keyPath, *kp, 0600); !r)
    return burrow::fail(burrow::Error::wrap("ca", r.error()));
  if (auto r = writeFileAtomic(certPath, *cp, 0644); !r)
    return burrow::fail(burrow::Error::wrap("ca", r.error()));
  return std::shared_ptr<CertificateAuthority>(
      new CertificateAuthority(std::move(impl), std::move(*cp)));
}

namespace {

burrow::Result<ReqPtr> parseCSR(std::string_view pem) {
  auto b = memBIO(pem);
  ReqPtr req(PEM_read_bio_X509_REQ(b.get(), nullptr, nullptr, nullptr));
  if (!req) {
    // The fixed message replaces OpenSSL's details, so the queue is emptied here; otherwise a
    // later sslError on this thread would report these stale entries.
    ERR_clear_error();
    return burrow::fail("csr is not a PEM certificate request");
  }
  return req;
}

}  // namespace

// Checks only that the PEM decodes as a request. The key type, signature and names are checked in
// issue.
burrow::Result<void> CertificateAuthority::parsableCSR(std::string_view pem) {
  auto r = parseCSR(pem);
  if (!r) return burrow::fail(r.error());
  return {};
}

// Signs a request only if it holds a P-256 key, carries a valid signature by that key, and names
// exactly the hostname and its wildcard. Only the public key is taken from the request; subject,
// usages and lifetime are set here.
burrow::Result<IssuedCertificate> CertificateAuthority::issue(std::string_view csrPEM,
                                                              std::string_view hostname,
                                                              std::chrono::seconds validity) const {
  auto req = parseCSR(csrPEM);
  if (!req) return burrow::fail(req.error());
  // The key is borrowed from the request, so it stays valid only while req does.
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req->get());
  if (pub == nullptr) {
    ERR_clear_error();
    return burrow::fail("csr has no usable public key");
  }
  char group[64] = {0};
  std::size_t glen = 0;
  // The type is tested first, so the group name is read only from an EC key. "prime256v1" is
  // OpenSSL's name for P-256.
  if (EVP_PKEY_get_base_id(pub) != EVP_PKEY_EC ||
      EVP_PKEY_get_utf8_string_param(pub, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &glen) !=
          1 ||
      std::string_view(group, glen) != "prime256v1") {
    ERR_clear_error();
    return burrow::fail("csr key is not ECDSA P-256");
  }
  // A request is signed with its own private key, so this shows that the requester holds the key
  // being certified.
  if (X509_REQ_verify(req->get(), pub) != 1) {
    ERR_clear_error();
    return burrow::fail("csr signature does not verify");
  }

  // A set makes order and repeats irrelevant, and lowercasing makes case irrelevant too. A request
  // without alternative names leaves it empty and fails the comparison below.
  std::set<std::string> names;
  ExtStackPtr exts(X509_REQ_get_extensions(req->get()));
  for (int i = 0; exts && i < sk_X509_EXTENSION_num(exts.get()); ++i) {
    X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts.get(), i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_subject_alt_name) continue;
    NamesPtr gens(static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext)));
    if (!gens) return burrow::fail("csr subject alternative names do not parse");
    for (int j = 0; j < sk_GENERAL_NAME_num(gens.get()); ++j) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens.get(), j);
      if (g->type != GEN_DNS) return burrow::fail("csr names something other than DNS names");
      const ASN1_IA5STRING* s = g->d.dNSName;
      names.insert(lower(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                          static_cast<std::size_t>(ASN1_STRING_length(s)))));
    }
  }
  ERR_clear_error();
  const std::string host = lower(hostname);
  const std::set<std::string> want{host, "*." + host};
  // For hostname "App.test", want is {"*.app.test", "app.test"}. A request for "APP.test" and
  // "*.app.test" passes, while one for "app.test" alone or with an extra name is refused, and the
  // error lists what it asked for.
  if (names != want) {
    std::string got;
    for (const auto& n : names) got += (got.empty() ? "" : ", ") + n;
    return burrow::fail(
        burrow::format("csr names [%s]; want exactly %s and *.%s", got, host, host));
  }

  // Copy the key out of the request so the leaf owns its own reference.
  PKeyPtr leafKey(EVP_PKEY_dup(pub));
  if (!leafKey) return burrow::fail(sslError("copy csr key"));
  auto cert = newCertificate(host, leafKey.get(), validity);
  if (!cert) return burrow::fail(cert.error());
  X509* c = cert->get();
  X509_set_issuer_name(c, X509_get_subject_name(impl_->cert.get()));
  const std::string san = "DNS:" + host + ",DNS:*." + host;
  // The CA is passed as issuer, so the authority key identifier points at its key, while the
  // subject identifier hashes the leaf's. The san string must outlive the loop, which holds only a
  // pointer into it.
  for (auto [nid, value] :
       {std::pair{NID_basic_constraints, "critical,CA:FALSE"},
        std::pair{NID_key_usage, "critical,digitalSignature"},
        std::pair{NID_ext_key_usage, "serverAuth"}, std::pair{NID_subject_key_identifier, "hash"},
        std::pair{NID_authority_key_identifier, "keyid:always"},
        std::pair{NID_subject_alt_name, san.c_str()}}) {
    if (auto r = addExt(c, impl_->cert.get(), nid, value); !r) return burrow::fail(r.error());
  }
  if (X509_sign(c, impl_->key.get(), EVP_sha256()) <= 0)
    return burrow::fail(sslError("sign certificate"));
  auto pem = certPEM(c);
  if (!pem) return burrow::fail(pem.error());
  // The expiry is read back from the certificate, so the reported time is the one actually
  // encoded.
  return IssuedCertificate{std::move(*pem), notAfterOf(c)};
}

// Unlike issue, this generates the key pair itself and returns the private key with the
// certificate. Neither is written to disk here.
burrow::Result<ServerIdentity> CertificateAuthority::issueServer(
    const std::vector<std::string>& dnsNames, const std::vector<std::string>& ipAddresses,
    std::chrono::seconds validity) const {
  auto key = newP256Key();
  if (!key) return burrow::fail(key.error());
  // The common name is the first DNS name, else the first IP address, else a fixed label.
  std::string cn =
      dnsNames.empty() ? (ipAddresses.empty() ? "devserver" : ipAddresses[0]) : dnsNames[0];
  auto cert = newCertificate(cn, key->get(), validity);
  if (!cert) return burrow::fail(cert.error());
  X509* c = cert->get();
  X509_set_issuer_name(c, X509_get_subject_name(impl_->cert.get()));
  std::string san;
  for (const auto& d : dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& ip : ipAddresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:FALSE"},
                            std::pair{NID_key_usage, "critical,digitalSignature"},
                            std::pair{NID_ext_key_usage, "serverAuth"},
                            std::pair{NID_authority_key_identifier, "keyid:always"},
                            std::pair{NID_subject_alt_name, san.c_str()}}) {
    if (auto r = addExt(c, impl_->cert.get(), nid, value); !r) return burrow::fail(r.error());
  }
  if (X509_sign(c, impl_->key.get(), EVP_sha256()) <= 0)
    return burrow::fail(sslError("sign certificate"));
  auto kp = keyPEM(key->get());
  if (!kp) return burrow::fail(kp.error());
  auto cp = certPEM(c);
  if (!cp) return burrow::fail(cp.error());
  return ServerIdentity{std::move(*kp), std::move(*cp)};
}

}  // namespace devserver
