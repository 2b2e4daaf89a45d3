/*
 * Checks the client TLS set-up without a network or handshake: a throwaway CA issues leaf
 * certificates, and OpenSSL's verifier is run on them directly. The roots under test come through
 * SSL_CERT_FILE, so a test writes a PEM file, sets the variable and only then builds a context,
 * because the build is the moment the roots are read. verifyAs then joins the two halves of a
 * verdict, the roots held by a context and the name or address checks held by a connection. The
 * later tests look at what a connection refuses to be given and how a rejection is worded.
 */
#include "internal/client/identity/tls_client.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <string>
#include <vector>

#include "internal/client/config/testing/test_files.h"
#include "internal/client/identity/testing/test_ca.h"

namespace burrow::identity {
namespace {

using config::testfiles::EnvVar;
using config::testfiles::TempDir;
using config::testfiles::writeFile;

X509Ptr parseCert(const std::string& pem) {
  // The BIO is a named local so that it outlives the read. Text without a readable certificate
  // gives a null pointer, which is why callers assert on the result before using it.
  BioPtr bio = memoryBio(pem);
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// The verifier's verdict on leaf with the roots of ctx and the checks ssl was given, as a TLS
// handshake would run it.
long verifyAs(SSL_CTX* ctx, SSL* ssl, X509* leaf) {
  X509StoreCtxPtr sctx(X509_STORE_CTX_new());
  // The trust store comes from ctx and the expected host or address from ssl, since set1 carries
  // the connection's verification parameters over. Without that second call a leaf for another
  // name would still verify. No intermediates are passed, so the leaf's issuer has to be among the
  // roots.
  if (!sctx || X509_STORE_CTX_init(sctx.get(), SSL_CTX_get_cert_store(ctx), leaf, nullptr) != 1 ||
      X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(sctx.get()), SSL_get0_param(ssl)) != 1) {
    ADD_FAILURE() << "verifier set-up: " << drainErrors();
    // X509_V_OK is 0, and none of the expected verdicts is negative, so a failed set-up cannot
    // pass for a result a test wants.
    return -1;
  }
  // The return value is not needed: the error code read next is X509_V_OK on success and holds the
  // reason on failure.
  X509_verify_cert(sctx.get());
  return X509_STORE_CTX_get_error(sctx.get());
}

testca::LeafOptions namesDNS(std::vector<std::string> names) {
  testca::LeafOptions o;
  o.dnsNames = std::move(names);
  return o;
}

testca::LeafOptions namesIP(std::vector<std::string> addresses) {
  testca::LeafOptions o;
  o.ipAddresses = std::move(addresses);
  return o;
}

// Starts from OpenSSL's defaults, with no peer verification and no roots loaded; tests that need
// those call setUpTLSClient on the result.
SslCtxPtr newClientContext() { return SslCtxPtr(SSL_CTX_new(TLS_client_method())); }

TEST(SetUpTLSClient, VerifiesPeersFromTLS12WithTheRootsOfTheMoment) {
  testca::TestCA ca;
  TempDir dir;
  writeFile(dir.path() / "ca.pem", ca.certificatePEM());
  // An existing file without certificates is a valid setting: set-up must succeed with it and
  // leave the context with no root to trust.
  writeFile(dir.path() / "empty.pem", "");
  auto leaf = ca.issueLeaf(namesDNS({"api.example.test"}));
  X509Ptr leafCert = parseCert(leaf.certPEM);
  ASSERT_TRUE(leafCert);

  // SSL_CERT_DIR is a second source of roots. Pointing it at a missing directory keeps the
  // machine's own certificates out of the verdicts.
  EnvVar noDir("SSL_CERT_DIR", (dir.path() / "no-such-dir").string());
  // Both contexts exist before either file is named, so a difference between them can only come
  // from the moment of setUpTLSClient, not of SSL_CTX_new.
  SslCtxPtr before = newClientContext();
  SslCtxPtr after = newClientContext();
  ASSERT_TRUE(before && after);
  {
    EnvVar file("SSL_CERT_FILE", (dir.path() / "empty.pem").string());
    ASSERT_TRUE(setUpTLSClient(before.get()));
  }
  {
    EnvVar file("SSL_CERT_FILE", (dir.path() / "ca.pem").string());
    ASSERT_TRUE(setUpTLSClient(after.get()));
  }

  for (SSL_CTX* ctx : {before.get(), after.get()}) {
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_PEER);
  }
  // Each context keeps the roots that the environment named when it was set up.
  SslPtr ssl(SSL_new(after.get()));
  // One connection serves both verdicts: verifyAs takes only the parameters from it and the roots
  // from the context passed. No peer was set on it, so the chain alone decides.
  ASSERT_TRUE(ssl);
  EXPECT_EQ(verifyAs(after.get(), ssl.get(), leafCert.get()), X509_V_OK);
  EXPECT_EQ(verifyAs(before.get(), ssl.get(), leafCert.get()),
            X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
}

TEST(SharedTLSClientContext, BuiltOnceUntilTheTrustedRootsAreNamedDifferently) {
  testca::TestCA first("First CA");
  testca::TestCA second("Second CA");
  TempDir dir;
  writeFile(dir.path() / "first.pem", first.certificatePEM());
  writeFile(dir.path() / "second.pem", second.certificatePEM());
  // Issued by the second CA, so the leaf tells the two contexts apart: it verifies only where
  // second.pem was loaded.
  auto leaf = second.issueLeaf(namesDNS({"api.example.test"}));
  X509Ptr leafCert = parseCert(leaf.certPEM);
  ASSERT_TRUE(leafCert);
  EnvVar noDir("SSL_CERT_DIR", (dir.path() / "no-such-dir").string());

  std::shared_ptr<SSL_CTX> a, again, b;
  int builds = 0;
  {
    EnvVar file("SSL_CERT_FILE", (dir.path() / "first.pem").string());
    auto r = sharedTLSClientContext();
    ASSERT_TRUE(r) << r.error().message();
    a = *r;
    // The counter covers the whole process and other tests may have raised it already, so later
    // checks compare with this value rather than with 1.
    builds = sharedTLSClientContextBuilds();
    auto r2 = sharedTLSClientContext();
    ASSERT_TRUE(r2);
    again = *r2;
  }
  EXPECT_EQ(again, a);
  EXPECT_EQ(sharedTLSClientContextBuilds(), builds);
  EXPECT_EQ(SSL_CTX_get_verify_mode(a.get()), SSL_VERIFY_PEER);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(a.get()), TLS1_2_VERSION);
  {
    EnvVar file("SSL_CERT_FILE", (dir.path() / "second.pem").string());
    auto r = sharedTLSClientContext();
    ASSERT_TRUE(r);
    b = *r;
  }
  // The first context is still held by a, so its address cannot have been reused and unequal
  // pointers do mean two contexts.
  EXPECT_NE(b, a);
  EXPECT_EQ(sharedTLSClientContextBuilds(), builds + 1);

  // Each keeps the roots named when it was built; the first stays valid for its holders.
  SslPtr ssl(SSL_new(b.get()));
  ASSERT_TRUE(ssl);
  EXPECT_EQ(verifyAs(b.get(), ssl.get(), leafCert.get()), X509_V_OK);
  EXPECT_EQ(verifyAs(a.get(), ssl.get(), leafCert.get()),
            X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
}

TEST(SetTLSPeer, SendsNamesAsSNIAndChecksWhatTheCertificateNames) {
  testca::TestCA ca;
  TempDir dir;
  writeFile(dir.path() / "ca.pem", ca.certificatePEM());
  EnvVar file("SSL_CERT_FILE", (dir.path() / "ca.pem").string());
  EnvVar noDir("SSL_CERT_DIR", (dir.path() / "no-such-dir").string());
  SslCtxPtr ctx = newClientContext();
  ASSERT_TRUE(ctx);
  ASSERT_TRUE(setUpTLSClient(ctx.get()));

  struct Case {
    std::string name;
    TLSPeer peer;
    testca::LeafOptions leaf;
    long wantVerify;
  };
  // Fields left out of a TLSPeer are false, and the third one is noPartialWildcards. The two
  // partial wildcard cases differ in that flag alone: "w*" may stand for "web" in the first and
  // not in the second, while "*" for the whole label passes even with the flag set. The last case
  // holds the address as a DNS name, which does not satisfy an address check.
  const std::vector<Case> cases = {
      {"name matches", {"api.example.test"}, namesDNS({"api.example.test"}), X509_V_OK},
      {"name differs",
       {"api.example.test"},
       namesDNS({"other.example.test"}),
       X509_V_ERR_HOSTNAME_MISMATCH},
      {"whole-label wildcard",
       {"web.example.test", false, true},
       namesDNS({"*.example.test"}),
       X509_V_OK},
      {"partial wildcard allowed", {"web.example.test"}, namesDNS({"w*.example.test"}), X509_V_OK},
      {"partial wildcard refused",
       {"web.example.test", false, true},
       namesDNS({"w*.example.test"}),
       X509_V_ERR_HOSTNAME_MISMATCH},
      {"IPv4 address matches", {"127.0.0.1", true}, namesIP({"127.0.0.1"}), X509_V_OK},
      {"IPv6 address matches", {"::1", true}, namesIP({"::1"}), X509_V_OK},
      {"address differs",
       {"127.0.0.2", true},
       namesIP({"127.0.0.1"}),
       X509_V_ERR_IP_ADDRESS_MISMATCH},
      {"address only as a name",
       {"127.0.0.1", true},
       namesDNS({"127.0.0.1"}),
       X509_V_ERR_IP_ADDRESS_MISMATCH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SslPtr ssl(SSL_new(ctx.get()));
    ASSERT_TRUE(ssl);
    ASSERT_TRUE(setTLSPeer(ssl.get(), c.peer));
    // On a client connection this returns the name that would be sent, even before a handshake,
    // and null when none was set.
    const char* sni = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
    if (c.peer.isAddress) {
      EXPECT_EQ(sni, nullptr);
    } else {
      EXPECT_EQ(std::string(sni ? sni : "(none)"), c.peer.host);
    }
    // The leaf comes from the CA whose root the context loaded, so its chain verifies and the
    // verdict depends on the name or address.
    X509Ptr cert = parseCert(ca.issueLeaf(c.leaf).certPEM);
    ASSERT_TRUE(cert);
    EXPECT_EQ(verifyAs(ctx.get(), ssl.get(), cert.get()), c.wantVerify);
  }
}

TEST(SetTLSPeer, RefusesWhatOpenSSLCannotCheck) {
  // No roots are needed here, since the refusal has to come from setTLSPeer itself, before a
  // certificate is seen.
  SslCtxPtr ctx = newClientContext();
  ASSERT_TRUE(ctx);
  // An empty name matters because OpenSSL takes it as "no name to check" instead of an error. The
  // 256-byte name is one byte over the 255 that SNI can carry.
  const std::vector<TLSPeer> peers = {
      {"", false},
      {"", true},
      {"api.example.test", true},  // not an address
      {"::1%lo", true},
      {std::string(256, 'a'), false},  // longer than SNI allows
  };
  for (const auto& peer : peers) {
    SCOPED_TRACE(peer.host);
    SslPtr ssl(SSL_new(ctx.get()));
    ASSERT_TRUE(ssl);
    auto r = setTLSPeer(ssl.get(), peer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "tls: cannot verify host \"" + peer.host + "\"");
    // OpenSSL's error queue belongs to the thread, so an entry left here could be reported as the
    // cause of a later, unrelated call.
    EXPECT_EQ(ERR_peek_error(), 0UL) << "stale OpenSSL errors left queued";
  }
}

TEST(VerifyFailure, NamesTheVerifiersReason) {
  SslCtxPtr ctx = newClientContext();
  ASSERT_TRUE(ctx);
  SslPtr ssl(SSL_new(ctx.get()));
  ASSERT_TRUE(ssl);
  // A new connection's verify result is X509_V_OK until a verifier changes it, so there is no
  // failure to report.
  EXPECT_EQ(verifyFailure(ssl.get()), std::nullopt);
  // Setting the result by hand stands in for a handshake. The words after the prefix are OpenSSL's
  // own text for the code.
  SSL_set_verify_result(ssl.get(), X509_V_ERR_HOSTNAME_MISMATCH);
  EXPECT_EQ(verifyFailure(ssl.get()), "certificate verify failed: hostname mismatch");
  SSL_set_verify_result(ssl.get(), X509_V_ERR_CERT_HAS_EXPIRED);
  EXPECT_EQ(verifyFailure(ssl.get()), "certificate verify failed: certificate has expired");
}

}  // namespace
}  // namespace burrow::identity
