// The session under a hostile server: a full connection table, floods of opens, frames for
// unknown connections, short and malformed messages, then an oversize frame. Memory and
// descriptors stay bounded; the session survives what it is meant to and closes on the rest.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/client/bridge/session.h"
#include "internal/client/bridge/testing/fixture.h"
#include "tests/support/resources.h"

namespace burrow::bridge {
namespace {

using namespace testing;
using namespace std::chrono_literals;

using testsupport::openFDs;
using testsupport::residentBytes;

std::string frame(std::uint32_t id, std::size_t payload) {
  std::string f(4 + payload, '\x5a');
  f[0] = static_cast<char>(id >> 24);
  f[1] = static_cast<char>(id >> 16);
  f[2] = static_cast<char>(id >> 8);
  f[3] = static_cast<char>(id);
  return f;
}

struct Flooded : Fixture {
  std::shared_ptr<tunnel::AttachedSession> s;
  std::shared_ptr<session> impl;
  std::int64_t stamp = 0;
  void start() {
    // The table must stay full however slowly a loaded or instrumented machine gets through the
    // floods below: the half-open visitors are held by no deadline the test could reach.
    deps.limits.tlsHandshake = 24h;
    deps.limits.idleConn = 24h;
    auto routes = std::map<std::string, config::Route>{{"web", {"127.0.0.1:1", ""}}};
    auto r = attach(testConfig(routes), Fixture::attached());
    ASSERT_TRUE(r) << r.error().message();
    s = *r;
    impl = std::dynamic_pointer_cast<session>(s);
    ASSERT_TRUE(impl);
  }
  // Everything queued so far has been read and handled by the session.
  void sync() { roundTrip(++stamp); }
};

TEST(Limits, FloodOnAFullTableStaysBoundedAndOversizeCloses) {
  const std::size_t fdsBefore = openFDs();
  {
    Flooded f;
    f.start();
    // 256 live connections: visitors that never finish their handshake stay in the table.
    for (std::uint32_t id = 0; id < maxConnsPerBridge; ++id) f.conn->open(id, "web.tunnel.test");
    f.sync();
    EXPECT_EQ(f.impl->liveConns(), maxConnsPerBridge);

    // A flood of opens beyond the limit, in bursts the control queue can answer: each one is
    // refused, the table stays full and no more.
    std::uint32_t next = 10000;
    for (int burst = 0; burst < 20; ++burst) {
      for (int i = 0; i < 32; ++i) f.conn->open(next++, "web.tunnel.test");
      f.sync();
    }
    std::size_t refused = 0;
    for (auto& c : f.conn->controls)
      refused += c.Type == "reset" && c.Code == "too_many_connections";
    EXPECT_EQ(refused, 20u * 32u);
    EXPECT_EQ(f.impl->liveConns(), maxConnsPerBridge);
    EXPECT_FALSE(f.s->done().done());

    // Frames for unknown connections are dropped: 128 MB of them leave no trace in memory.
    const std::size_t rssBefore = residentBytes();
    for (int burst = 0; burst < 40; ++burst) {
      for (int i = 0; i < 100; ++i) f.conn->queueBinary(frame(50000 + i, maxPayload));
      f.sync();
    }
    const std::size_t grown = residentBytes() - std::min(residentBytes(), rssBefore);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Freed memory is kept back by the sanitizers' allocators; the bound holds for the real one.
    EXPECT_LT(grown, 64u << 20) << grown;
#else
    (void)grown;
#endif
    // Short binary messages and undecodable or incomplete control messages are ignored.
    for (const char* m :
         {"{", "[]", "null", R"({"type":7})", R"({"type":"open"})",
          R"({"type":"open","conn":"x","sni":"web.tunnel.test"})", R"({"type":"end","conn":99999})",
          R"({"type":"reset","conn":99999})", R"({"type":"drain_maybe"})"}) {
      f.conn->queueText(m);
    }
    for (std::size_t n = 0; n < 4; ++n) f.conn->queueBinary(std::string(n, '\x01'));
    f.sync();
    EXPECT_FALSE(f.s->done().done());
    EXPECT_EQ(f.impl->liveConns(), maxConnsPerBridge);

    // More frames for one live connection than its incoming queue holds: that connection alone
    // is reset, the session goes on.
    for (int i = 0; i < 200; ++i) f.conn->queueBinary(frame(3, maxPayload));
    f.sync();
    EXPECT_TRUE(f.conn->find("reset", 3u, "upstream_io_error"));
    EXPECT_FALSE(f.s->done().done());

    // A message over the read limit closes the session, and with it every connection.
    f.conn->queueBinary(frame(4, maxPayload + 1));
    ASSERT_TRUE(runUntil(f.io, [&] { return f.s->done().done(); }));
    EXPECT_TRUE(runUntil(f.io, [&] { return f.impl->liveConns() == 0; })) << f.impl->liveConns();
    f.closeSession(*f.s);
  }
  // The session, its connections, the server and the loop are gone: so are their descriptors.
  EXPECT_LE(openFDs(), fdsBefore);
}

}  // namespace
}  // namespace burrow::bridge
