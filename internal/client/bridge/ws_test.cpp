// The bridge's wss dial: it verifies the server with the process's one verifying TLS context,
// the same the API client uses, so the trusted roots are not parsed again at every attach.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/client/bridge/ws.h"
#include "internal/client/check/check_testsupport.h"
#include "internal/client/common/format.h"
#include "internal/client/identity/tls_client.h"
#include "tests/support/wait.h"

namespace burrow::bridge {
namespace {

using namespace check::testing::names;
using check::testing::TlsServer;

TEST(SecureDial, SharesTheProcesssVerifyingContextAndRefusesAnUntrustedServer) {
  identity::testca::TestCA ca;
  identity::testca::TestCA otherCA;
  check::testing::TempDir dir;
  const std::string caFile = dir.write("ca.pem", ca.certificatePEM());
  const std::string otherCAFile = dir.write("other-ca.pem", otherCA.certificatePEM());
  const std::string emptyCertDir = dir.path() + "/no-certs";
  // The server completes the TLS handshake and closes, so a trusted dial fails only later, at
  // the WebSocket handshake.
  TlsServer server(check::testing::issueFor(ca, {"127.0.0.1"}),
                   TlsServer::Mode::CloseAfterHandshake);
  DialOptions opts{.url = format("wss://127.0.0.1:%d/api/tunnel/t1/connect", int(server.port())),
                   .authorization = "Bearer tok",
                   .timeout = testsupport::patience,
                   .lookup = {}};
  check::testing::ScopedEnv certDir("SSL_CERT_DIR", emptyCertDir);
  auto dial = [&] { return run(dialWebSocket(Context(), opts)); };
  auto handshakes = [&] {
    int n = 0;
    for (const auto& s : server.seen()) n += s.handshakeDone ? 1 : 0;
    return n;
  };

  const int before = identity::sharedTLSClientContextBuilds();
  {
    check::testing::ScopedEnv certFile("SSL_CERT_FILE", caFile);
    for (int i = 1; i <= 2; ++i) {
      SCOPED_TRACE(i);
      auto r = dial();
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message(), StartsWith("websocket handshake: "));
      EXPECT_TRUE(testsupport::waitUntil([&] { return handshakes() == i; })) << handshakes();
      // Built at the first dial, for roots named as now; the second dial takes the same one.
      EXPECT_EQ(identity::sharedTLSClientContextBuilds(), before + 1);
    }
  }
  {
    check::testing::ScopedEnv certFile("SSL_CERT_FILE", otherCAFile);
    auto r = dial();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith("tls: certificate verify failed"));
    EXPECT_EQ(identity::sharedTLSClientContextBuilds(), before + 2);
    EXPECT_TRUE(testsupport::waitUntil([&] { return server.seen().size() == 3; }));
    EXPECT_EQ(handshakes(), 2);
  }
}

}  // namespace
}  // namespace burrow::bridge
