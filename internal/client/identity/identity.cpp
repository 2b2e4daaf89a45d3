/*
 * Creates, stores and checks what a client needs to serve TLS under its hostname: a P-256 key, a
 * certificate request for the name and its wildcard, and the issued certificate with its chain.
 * EnsureIdentity reuses the key and request on disk or makes new ones. LoadCertificate and
 * SaveCertificate both go through parseCertificate, which pairs leaf and key, checks name and
 * expiry, and returns a shared read-only certificate for UseCertificate to install on a
 * connection. OpenSSL queues its errors per thread, so failures that are expected or ignored are
 * drained, lest a later call report them.
 */
#include "internal/client/identity/identity.h"
#include "internal/client/common/fs.h"

#include <arpa/inet.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <optional>

#include "internal/client/common/format.h"

namespace burrow::identity {

namespace {

// Written on new keys; keyPairKey also accepts it as the ending of a longer label such as "EC
// PRIVATE KEY".
constexpr std::string_view kPrivateKeyType = "PRIVATE KEY";
constexpr std::string_view kRequestType = "CERTIFICATE REQUEST";
constexpr std::string_view kCertificateType = "CERTIFICATE";

// ---- files ----

// A missing file reads as empty.
Result<std::string> readOptionalFile(const std::string& path) {
  auto data = ReadFile(path);
  // Only absence is forgiven. A file that exists but cannot be read stays an error, so it is not
  // mistaken for an empty one.
  if (!data && IsNotExist(data.error())) return std::string();
  return data;
}

// Gives an existing directory (mode 0700) or file (0600) that others may use the private mode;
// a missing one is left for its creator, which sets the mode itself.
Result<void> makePrivate(const std::string& path, mode_t mode, std::string_view what) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(Error::fromErrno("stat", path, errno));
  }
  // Something of the other kind in its place fails later with its own error.
  const bool wantDir = (mode & 0100) != 0;
  // The owner's execute bit in mode tells which kind is expected: 0700 has it and means a
  // directory, 0600 lacks it and means a regular file.
  if (wantDir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return {};
  // Looks at the group and other bits only: 0750 leaves 050 and is tightened, while 0500 leaves
  // nothing and keeps its mode.
  if ((st.st_mode & 077) == 0) return {};
  if (::chmod(path.c_str(), mode) != 0) {
    // Built before any other call can change errno.
    Error cause = Error::fromErrno("chmod", path, errno);
    // Four octal digits and the terminator need five bytes, as the mask keeps the value at or
    // below 07777.
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", unsigned(st.st_mode & 07777));
    return fail(errorf("%s %s is open to other users (mode %s) and cannot be made private: %w",
                       what, path, std::string_view(octal), cause));
  }
  return {};
}

// ---- PEM ----

struct PemBlock {
  std::string type;
  // The decoded DER, which is binary and may contain zero bytes.
  std::string bytes;
};

// Walks the blocks of one PEM text. The BIO's read position is the only state, so each call to
// next goes on where the last one stopped.
class PemReader {
 public:
  explicit PemReader(std::string_view pem) : bio_(memoryBio(pem)) {}

  // The next block; nullopt at the end of the input. A malformed block is an error.
  Result<std::optional<PemBlock>> next() {
    if (!bio_) return fail("PEM input too large");
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // The failure test below reads the queue, so errors left by earlier calls must not be in it.
    ERR_clear_error();
    if (PEM_read_bio(bio_.get(), &name, &header, &data, &len) != 1) {
      unsigned long last = ERR_peek_last_error();
      // OpenSSL reports the end of input as a failure to find another start line. Text without any
      // PEM block therefore also ends as nullopt, not as an error.
      if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return std::optional<PemBlock>();
      }
      return fail(opensslError("decode PEM block"));
    }
    // The three buffers belong to the caller once the read succeeds. They get owners before the
    // strings below allocate, so an exception there cannot leak them.
    OpenSSLBufferPtr ownName(reinterpret_cast<unsigned char*>(name));
    OpenSSLBufferPtr ownHeader(reinterpret_cast<unsigned char*>(header));
    OpenSSLBufferPtr ownData(data);
    PemBlock block;
    block.type = name;
    block.bytes.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
    return std::optional<PemBlock>(std::move(block));
  }

 private:
  BioPtr bio_;
};

// The first well-formed PEM block, or nullopt when there is none.
std::optional<PemBlock> firstBlock(std::string_view pem) {
  // Makes a single read, so a malformed block and input without a block both give nullopt.
  // OpenSSL's errors may stay queued, which is why callers drain them.
  PemReader reader(pem);
  auto block = reader.next();
  if (!block) return std::nullopt;
  return *block;
}

Result<std::string> encodePem(std::string_view type, std::string_view der) {
  BioPtr out(BIO_new(BIO_s_mem()));
  // The PEM writer takes the length as a long, so a larger size must be refused before the cast.
  if (!out || der.size() > static_cast<std::size_t>(LONG_MAX)) {
    return fail(opensslError("encode PEM"));
  }
  // A string_view need not end in a zero byte, which the C function requires.
  std::string name(type);
  if (PEM_write_bio(out.get(), name.c_str(), "", reinterpret_cast<const unsigned char*>(der.data()),
                    static_cast<long>(der.size())) <= 0) {
    return fail(opensslError("encode PEM"));
  }
  return bioContents(out.get());
}

// ---- DER ----

template <class T, class Encode>
Result<std::string> toDer(T* obj, Encode encode, std::string_view what) {
  // A null pointer makes the encoder allocate the buffer itself; own then frees it after the copy.
  unsigned char* raw = nullptr;
  int n = encode(obj, &raw);
  if (n <= 0) return fail(opensslError(what));
  OpenSSLBufferPtr own(raw);
  return std::string(reinterpret_cast<const char*>(raw), static_cast<std::size_t>(n));
}

template <class T, class Decode>
T* fromDer(const std::string& der, Decode decode) {
  // The decoder takes a long, so larger input is refused before the cast. The caller owns the
  // object returned and must test it for null.
  if (der.size() > static_cast<std::size_t>(LONG_MAX)) return nullptr;
  // The decoder advances this pointer, so it gets a local one and der stays as it was.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return decode(nullptr, &p, static_cast<long>(der.size()));
}

// ---- names ----

std::string asn1Text(const ASN1_STRING* s) {
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  // Text that cannot be converted reads as empty, and its error is dropped because callers get no
  // error from here.
  if (n < 0) {
    drainErrors();
    return {};
  }
  OpenSSLBufferPtr own(utf8);
  return std::string(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(n));
}

// The last common name of a subject, as a certificate parser exposing one name would report it.
std::string commonName(const X509_NAME* name) {
  std::string cn;
  // The search starts after index -1, then after each hit. Every hit overwrites cn, so a subject
  // with the common names "a" and then "b" gives "b".
  for (int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) {
    cn = asn1Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
  }
  return cn;
}

std::string rawString(const ASN1_STRING* s) {
  // Takes the stored length instead of stopping at a zero byte, so a name with an embedded zero
  // does not compare equal to its first part.
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
}

std::string ipText(const ASN1_OCTET_STRING* ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  const unsigned char* p = ASN1_STRING_get0_data(ip);
  int len = ASN1_STRING_length(ip);
  // The length picks the family: 4 bytes for IPv4, 16 for IPv6. Anything else shows as "?", which
  // is enough because the text only goes into an error message.
  if (len == 4 && ::inet_ntop(AF_INET, p, buf, sizeof buf) != nullptr) return buf;
  if (len == 16 && ::inet_ntop(AF_INET6, p, buf, sizeof buf) != nullptr) return buf;
  return "?";
}

bool isIPAddress(const std::string& host) {
  // Large enough for either family; the parsed bytes are discarded and only the return code
  // counts.
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Why leaf does not cover host, or nullopt when it does.
std::optional<Error> hostMismatch(X509* leaf, const std::string& host) {
  bool ip = isIPAddress(host);
  // OpenSSL takes a leading dot to mean any subdomain, so such a host is never handed to it. It
  // goes on to the mismatch message, as an empty host does.
  if (!host.empty() && host.front() != '.') {
    // Addresses are matched against IP entries and names against DNS entries. The flags rule out
    // the subject's common name and wildcards covering part of a label, such as "w*.example.com".
    int rc = ip ? X509_check_ip_asc(leaf, host.c_str(), 0)
                : X509_check_host(
                      leaf, host.data(), host.size(),
                      X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                      nullptr);
    if (rc == 1) return std::nullopt;
    // Zero means no match and falls through to the explanation below; a negative value means the
    // check itself failed.
    if (rc < 0) return opensslError("check host name");
  }
  std::vector<std::string> dns;
  std::vector<std::string> ips;
  // Null when the certificate has no such extension; the loop then does not run and both lists
  // stay empty.
  GeneralNamesPtr names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr)));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
    if (gn->type == GEN_DNS) dns.push_back(rawString(gn->d.dNSName));
    if (gn->type == GEN_IPADD) ips.push_back(ipText(gn->d.iPAddress));
  }
  drainErrors();
  if (ip && ips.empty()) {
    return Error(
        format("cannot validate certificate for %s because it does not contain any IP "
               "subject alternative names",
               host));
  }
  // Lists only names of the kind that was asked for, so the message for an address does not show
  // DNS names.
  const std::vector<std::string>& valid = ip ? ips : dns;
  if (valid.empty()) {
    return Error(format("certificate is not valid for any names, but wanted to match %s", host));
  }
  std::string list;
  for (const auto& n : valid) {
    if (!list.empty()) list += ", ";
    list += n;
  }
  return Error(format("certificate is valid for %s, not %s", list, host));
}

Result<Time> notAfter(const X509* cert) {
  struct tm tm = {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) {
    return fail(opensslError("parse certificate expiry"));
  }
  // The broken-down time is in UTC. The mktime function would read it as local time and shift the
  // expiry by the zone offset.
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

// A private key from the first "PRIVATE KEY" or "... PRIVATE KEY" block, in any of the usual
// encodings; the key pair check is about which key, not how it is stored.
Result<PKeyPtr> keyPairKey(std::string_view keyPEM) {
  PemReader reader(keyPEM);
  for (;;) {
    auto block = reader.next();
    if (!block) return fail(block.error());
    if (!*block) return fail("no private key PEM block found");
    const std::string& type = (*block)->type;
    // The size test demands text before the space: "PRIVATE KEY" has 11 characters, so a longer
    // label needs more than 12, and "EC PRIVATE KEY" has 14.
    bool isKey = type == kPrivateKeyType ||
                 (type.size() > kPrivateKeyType.size() + 1 &&
                  type.ends_with(std::string(" ") + std::string(kPrivateKeyType)));
    // Other blocks, such as the "EC PARAMETERS" some tools write before the key, are skipped.
    if (!isKey) continue;
    PKeyPtr key(fromDer<EVP_PKEY>((*block)->bytes, d2i_AutoPrivateKey));
    if (!key) return fail(opensslError("parse private key"));
    return key;
  }
}

// Reads all certificates in order and checks that the key belongs to the first. Order matters: the
// first block becomes the leaf and the rest become intermediates.
Result<TLSCertificate> loadKeyPair(std::string_view fullchainPEM, std::string_view keyPEM) {
  TLSCertificate out;
  PemReader reader(fullchainPEM);
  for (;;) {
    auto block = reader.next();
    if (!block) return fail(block.error());
    if (!*block) break;
    if ((*block)->type == kCertificateType) out.Certificate.push_back(std::move((*block)->bytes));
  }
  if (out.Certificate.empty()) return fail("no certificate PEM block found");
  for (std::size_t i = 0; i < out.Certificate.size(); ++i) {
    X509Ptr cert(fromDer<X509>(out.Certificate[i], d2i_X509));
    // Counted from 1 in the message, so a bad leaf is "certificate 1".
    if (!cert) return fail(opensslError(format("parse certificate %d", i + 1)));
    if (i == 0) {
      out.Leaf = std::move(cert);
    } else {
      out.Intermediates.push_back(std::move(cert));
    }
  }
  auto key = keyPairKey(keyPEM);
  if (!key) return fail(key.error());
  // Borrowed from the leaf, so it must not be freed here.
  EVP_PKEY* certKey = X509_get0_pubkey(out.Leaf.get());
  if (certKey == nullptr) return fail(opensslError("read certificate public key"));
  // Only 1 means equal. Zero and the negative results, such as for different key types, all count
  // as a mismatch.
  if (EVP_PKEY_eq(certKey, key->get()) != 1) {
    drainErrors();
    return fail("private key does not match public key");
  }
  out.PrivateKey = std::move(*key);
  return out;
}

// Returns the PEM text and hands the key itself over through keyOut, which is set only when
// everything has succeeded.
Result<std::string> newKeyPEM(PKeyPtr* keyOut) {
  PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return fail(opensslError("generate P-256 key"));
  // PKCS#8 is the form that parseKey reads, so the stored key can be loaded on the next start.
  Pkcs8InfoPtr info(EVP_PKEY2PKCS8(key.get()));
  if (!info) return fail(opensslError("encode PKCS#8 private key"));
  auto der = toDer(info.get(), i2d_PKCS8_PRIV_KEY_INFO, "encode PKCS#8 private key");
  if (!der) return fail(der.error());
  auto pem = encodePem(kPrivateKeyType, *der);
  if (!pem) return fail(pem.error());
  *keyOut = std::move(key);
  return pem;
}

// Whether the request carries key's public key. A request made for an earlier key (one that an
// import has since replaced) would bring back certificates that the stored key cannot use.
bool csrIsForKey(std::string_view csrPEM, EVP_PKEY* key) {
  auto block = firstBlock(csrPEM);
  // Anything unreadable counts as belonging to another key, which makes EnsureIdentity write a new
  // request.
  if (!block) return false;
  X509ReqPtr req(fromDer<X509_REQ>(block->bytes, d2i_X509_REQ));
  EVP_PKEY* pub = req ? X509_REQ_get0_pubkey(req.get()) : nullptr;
  bool same = pub != nullptr && EVP_PKEY_eq(pub, key) == 1;
  drainErrors();
  return same;
}

}  // namespace

const Error& ErrCertificateExpired() {
  // One shared object for the whole process; parseCertificate returns it without wrapping it in
  // further text.
  static const Error e = Error::sentinel("certificate expired");
  return e;
}

// Returns the key and a request that fits it and hostname, writing only what is missing or no
// longer fits. Calling it again with the same hostname reuses both files.
Result<IdentityFiles> EnsureIdentity(const config::Paths& paths, std::string_view hostname) {
  if (auto made = MkdirAll(paths.Dir, 0700); !made) return fail(made.error());
  // The directory holds the token and the key: what others can read there is taken away.
  if (auto r = makePrivate(paths.Dir, 0700, "configuration directory"); !r) return fail(r.error());
  if (auto r = makePrivate(paths.Key, 0600, "private key"); !r) return fail(r.error());

  auto keyFile = ReadFile(paths.Key);
  if (!keyFile && !IsNotExist(keyFile.error())) return fail(keyFile.error());

  IdentityFiles out;
  PKeyPtr key;
  // An empty key file is treated like a missing one and replaced. One with unusable content is an
  // error instead, so an existing key is never overwritten.
  if (keyFile && !keyFile->empty()) {
    auto parsed = parseKey(*keyFile);
    if (!parsed) return fail(errorf("private key: %w", parsed.error()));
    key = std::move(*parsed);
    out.KeyPEM = std::move(*keyFile);
  } else {
    auto pem = newKeyPEM(&key);
    if (!pem) return fail(pem.error());
    // The key reaches the disk before a request is made from it. If a later step fails, the next
    // call finds this key and continues with it.
    if (auto w = writeAtomic(paths.Key, *pem, 0600); !w) return fail(w.error());
    out.KeyPEM = std::move(*pem);
  }

  auto csrFile = ReadFile(paths.CSR);
  // Both tests are needed: csrMatches looks at the names and the request's own signature,
  // csrIsForKey at whose key it carries.
  if (csrFile && csrMatches(*csrFile, hostname) && csrIsForKey(*csrFile, key.get())) {
    out.CSRPEM = std::move(*csrFile);
    return out;
  }
  // A request that was read but does not fit is replaced below; one that could not be read for
  // another reason than absence stops here.
  if (!csrFile && !IsNotExist(csrFile.error())) return fail(csrFile.error());

  auto csr = generateCSR(key.get(), hostname);
  if (!csr) return fail(csr.error());
  if (auto w = writeAtomic(paths.CSR, *csr, 0600); !w) return fail(w.error());
  out.CSRPEM = std::move(*csr);
  return out;
}

// Stricter than keyPairKey: the first block must hold a PKCS#8 key on the P-256 curve, the kind
// newKeyPEM makes.
Result<PKeyPtr> parseKey(std::string_view keyPEM) {
  auto block = firstBlock(keyPEM);
  drainErrors();
  if (!block) return fail("not a PEM private key");

  Pkcs8InfoPtr info(fromDer<PKCS8_PRIV_KEY_INFO>(block->bytes, d2i_PKCS8_PRIV_KEY_INFO));
  if (!info) return fail(opensslError("parse PKCS#8 private key"));
  PKeyPtr key(EVP_PKCS82PKEY(info.get()));
  if (!key) return fail(opensslError("parse PKCS#8 private key"));

  if (!EVP_PKEY_is_a(key.get(), "EC")) return fail("not an ECDSA private key");
  char group[64] = {};
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                     &len) != 1 ||
      std::string_view(group, len) != SN_X9_62_prime256v1) {
    drainErrors();
    return fail("not a P-256 private key");
  }
  return key;
}

// Builds and signs a request that csrMatches accepts for the same hostname; the two must change
// together.
Result<std::string> generateCSR(EVP_PKEY* key, std::string_view hostname) {
  const std::string host(hostname);
  X509ReqPtr req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1) {
    return fail(opensslError("create certificate request"));
  }

  // An empty common name is left out rather than written as an empty attribute.
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  if (!host.empty() &&
      X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(host.data()),
                                 static_cast<int>(host.size()), -1, 0) != 1) {
    return fail(opensslError("set certificate request subject"));
  }

  // Built from values, not from a configuration string, so no hostname text is interpreted.
  GeneralNamesPtr names(GENERAL_NAMES_new());
  if (!names) return fail(opensslError("create subject alternative names"));
  // For "a.example" the entries are "a.example" and "*.a.example". The wildcard alone would not
  // cover the bare name.
  for (const std::string& dns : {host, "*." + host}) {
    GeneralNamePtr gn(GENERAL_NAME_new());
    Asn1IA5StringPtr ia5(ASN1_IA5STRING_new());
    if (!gn || !ia5 || ASN1_STRING_set(ia5.get(), dns.data(), static_cast<int>(dns.size())) != 1) {
      return fail(opensslError("create subject alternative names"));
    }
    // The general name takes over the string, so ia5 must let go of it or it would be freed twice.
    GENERAL_NAME_set0_value(gn.get(), GEN_DNS, ia5.release());
    // The stack owns the entry only if the push succeeds, so gn keeps it until then and frees it
    // on failure.
    if (sk_GENERAL_NAME_push(names.get(), gn.get()) <= 0) {
      return fail(opensslError("create subject alternative names"));
    }
    gn.release();  // now owned by names
  }
  X509ExtensionPtr san(X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get()));
  X509ExtensionStackPtr exts(sk_X509_EXTENSION_new_null());
  if (!san || !exts || sk_X509_EXTENSION_push(exts.get(), san.get()) <= 0) {
    return fail(opensslError("create subject alternative names"));
  }
  san.release();  // now owned by exts
  if (X509_REQ_add_extensions(req.get(), exts.get()) != 1 ||
      X509_REQ_set_pubkey(req.get(), key) != 1) {
    return fail(opensslError("create certificate request"));
  }
  // Signing comes last because the signature covers the subject, the extensions and the public key
  // set above.
  if (X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) {
    return fail(opensslError("sign certificate request"));
  }
  auto der = toDer(req.get(), i2d_X509_REQ, "encode certificate request");
  if (!der) return fail(der.error());
  return encodePem(kRequestType, *der);
}

// Tells whether a stored request can be reused for hostname. Any doubt, including input that does
// not parse, gives false and leads to a new request.
bool csrMatches(std::string_view csrPEM, std::string_view hostname) {
  auto block = firstBlock(csrPEM);
  drainErrors();
  if (!block || block->type != kRequestType) return false;

  X509ReqPtr req(fromDer<X509_REQ>(block->bytes, d2i_X509_REQ));
  EVP_PKEY* pub = req ? X509_REQ_get0_pubkey(req.get()) : nullptr;
  // A request is signed with its own key, so this reveals content changed after signing.
  if (pub == nullptr || X509_REQ_verify(req.get(), pub) != 1) {
    drainErrors();
    return false;
  }

  // With an empty hostname both sides are empty, as generateCSR then leaves the common name out.
  if (commonName(X509_REQ_get_subject_name(req.get())) != hostname) return false;

  const std::string wildcard = "*." + std::string(hostname);
  bool haveHost = false;
  bool haveWildcard = false;
  X509ExtensionStackPtr exts(X509_REQ_get_extensions(req.get()));
  GeneralNamesPtr names;
  if (exts) {
    // The decoded names are a separate object with its own owner, independent of exts.
    names.reset(static_cast<GENERAL_NAMES*>(
        X509V3_get_d2i(exts.get(), NID_subject_alt_name, nullptr, nullptr)));
  }
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
    if (gn->type != GEN_DNS) continue;
    std::string dns = rawString(gn->d.dNSName);
    // Compared byte for byte, so a difference in case also leads to a new request. Additional
    // names do no harm as long as both expected ones are present.
    haveHost = haveHost || dns == hostname;
    haveWildcard = haveWildcard || dns == wildcard;
  }
  drainErrors();
  return haveHost && haveWildcard;
}

// The key and certificate files must exist, while the chain may be missing. The leaf's text goes
// first, because loadKeyPair takes the first certificate as the leaf.
Result<CertificateResult> LoadCertificate(const config::Paths& paths, std::string_view hostname,
                                          const Clock& clock) {
  auto key = ReadFile(paths.Key);
  if (!key) return fail(key.error());
  auto cert = ReadFile(paths.Cert);
  if (!cert) return fail(cert.error());
  auto chain = readOptionalFile(paths.Chain);
  if (!chain) return fail(chain.error());
  return parseCertificate(*cert + *chain, *key, hostname, clock);
}

Result<CertificateResult> SaveCertificate(const config::Paths& paths, std::string_view certPEM,
                                          std::string_view chainPEM, std::string_view keyPEM,
                                          std::string_view hostname, const Clock& clock) {
  std::string joined(certPEM);
  joined += chainPEM;
  // Everything is checked before a file is staged, so a rejected certificate leaves the stored
  // pair as it was. The key takes part only in this check and is not written.
  auto parsed = parseCertificate(joined, keyPEM, hostname, clock);
  if (!parsed) return fail(parsed.error());
  // Both files or neither: a new leaf beside the old chain would be served with the wrong
  // intermediates. The chain goes first so that the leaf's rename completes the set.
  FileSet files;
  // Certificates are public, so unlike the key they may be read by everyone.
  if (auto w = files.Stage(paths.Chain, std::string(chainPEM), 0644, ".burrow-"); !w) {
    return fail(w.error());
  }
  if (auto w = files.Stage(paths.Cert, std::string(certPEM), 0644, ".burrow-"); !w) {
    return fail(w.error());
  }
  if (auto w = files.Commit(); !w) return fail(w.error());
  return parsed;
}

// The checks run in a fixed order: key pair, hostname, expiry. An expired certificate for the
// wrong name is thus reported as a name mismatch.
Result<CertificateResult> parseCertificate(std::string_view fullchainPEM, std::string_view keyPEM,
                                           std::string_view hostname, const Clock& clock) {
  auto pair = loadKeyPair(fullchainPEM, keyPEM);
  // Any error text is already inside pair, so the queue can be emptied before the result is
  // examined.
  drainErrors();
  if (!pair) return fail(errorf("certificate/key: %w", pair.error()));

  auto expiry = notAfter(pair->Leaf.get());
  if (!expiry) return fail(expiry.error());

  const std::string host(hostname);
  if (auto mismatch = hostMismatch(pair->Leaf.get(), host)) {
    return fail(errorf("certificate does not cover %s: %w", host, *mismatch));
  }

  // Only a time past the expiry is refused; a clock exactly at it still passes.
  if (clock.now() > *expiry) return fail(ErrCertificateExpired());

  // Must be set before the move below, after which pair no longer holds the certificate.
  pair->Expiry = *expiry;
  CertificateResult out;
  out.Expiry = *expiry;
  out.Certificate = std::make_shared<const TLSCertificate>(std::move(*pair));
  return out;
}

Result<void> writeAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return WriteFileAtomic(path, data, mode, ".burrow-");
}

// An empty value is no error but gives the default Time, so callers must tell that apart from a
// real expiry.
Result<Time> CertificateExpiry(std::string_view value) {
  if (value.empty()) return Time{};
  return parseRFC3339(value);
}

// Installs the leaf, key and intermediates on one connection. On an error ssl may be left with
// only part of them.
Result<void> UseCertificate(SSL* ssl, const TLSCertificate& cert) {
  if (!cert.Leaf || !cert.PrivateKey) return fail("use certificate: no certificate loaded");
  if (SSL_use_certificate(ssl, cert.Leaf.get()) != 1 ||
      SSL_use_PrivateKey(ssl, cert.PrivateKey.get()) != 1 || SSL_clear_chain_certs(ssl) != 1) {
    return fail(opensslError("use certificate"));
  }
  for (const X509Ptr& c : cert.Intermediates) {
    // The add1 form takes its own reference, so cert keeps its intermediates and can serve other
    // connections.
    if (SSL_add1_chain_cert(ssl, c.get()) != 1) return fail(opensslError("use certificate chain"));
  }
  return {};
}

}  // namespace burrow::identity
