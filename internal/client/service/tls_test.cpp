// The TLS server configuration against an OpenSSL client over an in-memory BIO pair: protocol
// versions, ALPN, the certificate chosen at each handshake.
#include <gtest/gtest.h>

#include <boost/asio/ssl/error.hpp>
#include <optional>

#include "internal/client/service/core.h"
#include "internal/client/service/service_test_util.h"

namespace burrow::service {
namespace {

using namespace testing;
using identity::SslCtxPtr;
using identity::SslPtr;

const std::string hostname = "t1.example.test";

struct Outcome {
  bool ok = false;
  unsigned long serverError = 0;         // first entry of the server's OpenSSL error queue
  std::string alpn;                      // what the client got
  identity::X509Ptr peer;                // the certificate the client was served
  bool resumed = false;                  // the client resumed the session it offered
  std::shared_ptr<SSL_SESSION> session;  // what the client may resume next time
};

struct ClientOptions {
  std::vector<std::string> alpn;  // offered protocols; none when empty
  int maxVersion = 0;             // 0: the library's highest
  SSL_SESSION* resume = nullptr;  // a session to offer again
};

std::string alpnWire(const std::vector<std::string>& protos) {
  std::string wire;
  for (const auto& p : protos) {
    wire.push_back(static_cast<char>(p.size()));
    wire += p;
  }
  return wire;
}

// Runs one handshake between a fresh client and a fresh server session of serverCtx.
Outcome handshake(SSL_CTX* serverCtx, const ClientOptions& opts) {
  SslCtxPtr clientCtx(SSL_CTX_new(TLS_client_method()));
  EXPECT_TRUE(clientCtx);
  SslPtr client(SSL_new(clientCtx.get()));
  SslPtr server(SSL_new(serverCtx));
  BIO* clientBio = nullptr;
  BIO* serverBio = nullptr;
  EXPECT_EQ(BIO_new_bio_pair(&clientBio, 0, &serverBio, 0), 1);
  SSL_set_bio(client.get(), clientBio, clientBio);
  SSL_set_bio(server.get(), serverBio, serverBio);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());
  SSL_set_tlsext_host_name(client.get(), hostname.c_str());
  if (!opts.alpn.empty()) {
    auto wire = alpnWire(opts.alpn);
    EXPECT_EQ(SSL_set_alpn_protos(client.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                                  static_cast<unsigned>(wire.size())),
              0);
  }
  if (opts.resume != nullptr) {
    EXPECT_EQ(SSL_set_session(client.get(), opts.resume), 1);
  }
  if (opts.maxVersion != 0) {
    // Let the client really offer old versions, whatever the system's defaults say.
    SSL_set_security_level(client.get(), 0);
    SSL_set_min_proto_version(client.get(), TLS1_VERSION);
    SSL_set_max_proto_version(client.get(), opts.maxVersion);
  }

  Outcome out;
  ERR_clear_error();
  bool clientDone = false, serverDone = false, failed = false;
  for (int round = 0; round < 20 && !(clientDone && serverDone) && !failed; ++round) {
    if (!clientDone) {
      int r = SSL_do_handshake(client.get());
      int e = SSL_get_error(client.get(), r);
      if (r == 1) {
        clientDone = true;
      } else if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        failed = true;
      }
      ERR_clear_error();
    }
    if (!serverDone && !failed) {
      int r = SSL_do_handshake(server.get());
      int e = SSL_get_error(server.get(), r);
      if (r == 1) {
        serverDone = true;
      } else if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        failed = true;
        out.serverError = ERR_peek_error();
      }
      ERR_clear_error();
    }
  }
  out.ok = clientDone && serverDone;
  if (out.ok) {
    // TLS 1.3 tickets come after the handshake: the client takes them in with a read that finds
    // no application data.
    char byte = 0;
    EXPECT_LE(SSL_read(client.get(), &byte, 1), 0);
    ERR_clear_error();
    out.resumed = SSL_session_reused(client.get()) == 1;
    // A client freed without its close_notify marks its session unresumable.
    SSL_shutdown(client.get());
    if (SSL_SESSION* sess = SSL_get1_session(client.get())) {
      if (SSL_SESSION_is_resumable(sess) == 1) {
        out.session.reset(sess, SSL_SESSION_free);
      } else {
        SSL_SESSION_free(sess);
      }
    }
  }
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(client.get(), &proto, &len);
  if (proto != nullptr) out.alpn.assign(reinterpret_cast<const char*>(proto), len);
  if (X509* peer = SSL_get0_peer_certificate(client.get())) {
    X509_up_ref(peer);
    out.peer.reset(peer);
  }
  return out;
}

class TLSConfigTest : public ::testing::Test {
 protected:
  TempDir dir_;
  LogCapture log_;
  identity::testca::TestCA ca_;
  Core core_{dir_.file("config.json"), "test", log_.logger(), nullptr, Options{}};
};

TEST_F(TLSConfigTest, VersionsAndProtocols) {
  auto cert = makeCertificate(ca_, hostname);
  core_.installCertificate(cert.cert);
  auto tls = core_.TLSConfig();
  ASSERT_TRUE(tls) << tls.error().message();
  SSL_CTX* ctx = (*tls)->native_handle();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_NONE);

  struct Case {
    const char* name;
    ClientOptions client;
    bool ok;
    std::string alpn;
    int serverReason = 0;
  };
  const std::vector<Case> cases = {
      {"http/1.1 only", {{"http/1.1"}}, true, "http/1.1"},
      {"h2 before http/1.1", {{"h2", "http/1.1"}}, true, "http/1.1"},
      {"no ALPN at all", {}, true, ""},
      {"h2 only", {{"h2"}}, false, "", SSL_R_NO_APPLICATION_PROTOCOL},
      {"other protocols only",
       {{"h2", "spdy/3", "http/1.0"}},
       false,
       "",
       SSL_R_NO_APPLICATION_PROTOCOL},
      {"TLS 1.2 at most", {{"http/1.1"}, TLS1_2_VERSION}, true, "http/1.1"},
      {"TLS 1.1 at most", {{"http/1.1"}, TLS1_1_VERSION}, false, "", SSL_R_UNSUPPORTED_PROTOCOL},
      {"TLS 1.0 at most", {{"http/1.1"}, TLS1_VERSION}, false, "", SSL_R_UNSUPPORTED_PROTOCOL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = handshake(ctx, c.client);
    EXPECT_EQ(out.ok, c.ok);
    EXPECT_EQ(out.alpn, c.alpn);
    if (c.ok) {
      ASSERT_TRUE(out.peer);
      EXPECT_EQ(X509_cmp(out.peer.get(), cert.cert->Leaf.get()), 0);
    } else {
      EXPECT_EQ(ERR_GET_REASON(out.serverError), c.serverReason)
          << ERR_reason_error_string(out.serverError);
    }
  }
}

TEST_F(TLSConfigTest, NoCertificateFailsTheHandshake) {
  auto tls = core_.TLSConfig();
  ASSERT_TRUE(tls);
  auto out = handshake((*tls)->native_handle(), {{"http/1.1"}});
  EXPECT_FALSE(out.ok);
  ASSERT_NE(out.serverError, 0u);
  // What a failed asio handshake reports.
  boost::system::error_code ec(static_cast<int>(out.serverError),
                               boost::asio::error::get_ssl_category());
  EXPECT_EQ(ec.message(), "no certificate loaded");
}

TEST_F(TLSConfigTest, EachHandshakeServesTheCertificateInstalledThen) {
  auto tls = core_.TLSConfig();  // made before any certificate exists
  ASSERT_TRUE(tls);
  SSL_CTX* ctx = (*tls)->native_handle();
  auto first = makeCertificate(ca_, hostname);
  auto renewed = makeCertificate(ca_, hostname);
  core_.installCertificate(first.cert);
  auto a = handshake(ctx, {{"http/1.1"}});
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(X509_cmp(a.peer.get(), first.cert->Leaf.get()), 0);

  core_.installCertificate(renewed.cert);
  auto b = handshake(ctx, {{"http/1.1"}});
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(X509_cmp(b.peer.get(), renewed.cert->Leaf.get()), 0);
  EXPECT_EQ(core_.certificate(), renewed.cert);

  // Installing nothing keeps the certificate in place.
  core_.installCertificate(nullptr);
  auto c = handshake(ctx, {{"http/1.1"}});
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(X509_cmp(c.peer.get(), renewed.cert->Leaf.get()), 0);
}

// Browsers resume: a visitor that comes back with its ticket skips the certificate and the
// signature, in TLS 1.3 and 1.2.
TEST_F(TLSConfigTest, VisitorsResumeWithTickets) {
  auto cert = makeCertificate(ca_, hostname);
  core_.installCertificate(cert.cert);
  auto tls = core_.TLSConfig();
  ASSERT_TRUE(tls) << tls.error().message();
  SSL_CTX* ctx = (*tls)->native_handle();
  for (int version : {0, TLS1_2_VERSION}) {
    SCOPED_TRACE(version == 0 ? "TLS 1.3" : "TLS 1.2");
    ClientOptions opts{{"http/1.1"}, version};
    auto first = handshake(ctx, opts);
    ASSERT_TRUE(first.ok);
    EXPECT_FALSE(first.resumed);
    ASSERT_TRUE(first.session) << "no resumable session after a full handshake";
    opts.resume = first.session.get();
    auto again = handshake(ctx, opts);
    ASSERT_TRUE(again.ok);
    EXPECT_TRUE(again.resumed);
    EXPECT_EQ(again.alpn, "http/1.1");
    // A resumed session still names the certificate it was made with.
    ASSERT_TRUE(again.peer);
    EXPECT_EQ(X509_cmp(again.peer.get(), cert.cert->Leaf.get()), 0);
  }
  // A ticket from another context (another process, say) is no good here: a full handshake.
  auto other = core_.TLSConfig();
  ASSERT_TRUE(other);
  auto full = handshake((*other)->native_handle(), {{"http/1.1"}});
  ASSERT_TRUE(full.session);
  ClientOptions foreign{{"http/1.1"}, 0, full.session.get()};
  auto fresh = handshake(ctx, foreign);
  ASSERT_TRUE(fresh.ok);
  EXPECT_FALSE(fresh.resumed);
}

TEST(TLSConfigLifetimeTest, ContextOutlivesTheService) {
  TempDir dir;
  identity::testca::TestCA ca;
  auto cert = makeCertificate(ca, hostname);
  std::shared_ptr<boost::asio::ssl::context> tls;
  {
    Core core(dir.file("config.json"), "test", nullptr, nullptr, Options{});
    core.installCertificate(cert.cert);
    auto made = core.TLSConfig();
    ASSERT_TRUE(made);
    tls = *made;
  }
  auto out = handshake(tls->native_handle(), {{"http/1.1"}});
  EXPECT_TRUE(out.ok);
}

}  // namespace
}  // namespace burrow::service
