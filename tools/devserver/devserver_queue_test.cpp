// Visitors that do not read: the bridge keeps serving the others, and a visitor that lets the
// client's data pile up beyond its queue is reset.
#include "tools/devserver/devserver_test_client.h"

namespace devserver {
namespace {

using namespace testclient;

constexpr std::size_t framePayload = 32768;

std::string frameFor(std::uint32_t conn, std::string_view payload) {
  std::string f(4, '\0');
  for (int i = 0; i < 4; ++i) f[i] = static_cast<char>((conn >> (24 - 8 * i)) & 0xFF);
  f.append(payload);
  return f;
}

// Opens a visitor and returns its connection id, once its ClientHello has reached the client.
std::uint32_t openVisitor(Bridge& b, Visitor& v, const std::string& name) {
  EXPECT_TRUE(v.sendAll(test::buildClientHello(test::hello(name))));
  auto open = b.controlAfterFrames();
  EXPECT_EQ(str(open, "type"), "open") << json::serialize(open);
  auto hello = b.read();
  EXPECT_TRUE(hello.binary);
  return static_cast<std::uint32_t>(num(open, "conn"));
}

// Stops at the first write that fails (a failed write spoils the connection).
void sendInFrames(Bridge& b, std::uint32_t conn, std::string_view data) {
  for (std::size_t off = 0; off < data.size() && !::testing::Test::HasFailure();
       off += framePayload) {
    b.send(frameFor(conn, data.substr(off, framePayload)), true);
  }
}

std::int64_t liveConns(const DevServerProcess& srv, const std::string& tunnelID) {
  auto r = srv.request("GET", "/admin/tunnel/" + tunnelID);
  if (!r || r->status != 200) return -1;
  return num(parseObject(r->body), "conns");
}

// Far more than the kernel buffers on the way to a visitor that does not read: the rest can only
// wait in the server's queue for it.
constexpr std::size_t pileSize = 96u << 20;

TEST_F(DevServerTest, VisitorThatNeverReadsDoesNotHoldUpAnother) {
  // Only the queue's rule is at stake here, not the one for a write that takes nothing for long.
  start(withArgs({"--visitor-queue", std::to_string(2 * pileSize), "--visitor-stall", "1h",
                  "--heartbeat", "1h", "--idle-timeout", "2h"}));
  auto b = attached();
  Visitor idle(srv->publicPort()), busy(srv->publicPort());
  const auto idleConn = openVisitor(*b, idle, "web." + tun.hostname);
  const auto busyConn = openVisitor(*b, busy, tun.hostname);

  // Every write of the client completes (each has a 10 s limit) although the idle visitor takes
  // nothing: the server reads the bridge on.
  const std::string pile = randomBytes(pileSize, 11);
  sendInFrames(*b, idleConn, pile);
  b->send(frameFor(busyConn, "for the busy one"), true);
  auto got = busy.readToEnd(16);
  EXPECT_EQ(got.data, "for the busy one");
  EXPECT_FALSE(got.ended);
  busy.shutdownWrite();
  b->sendControl({{"type", "end"}, {"conn", busyConn}});
  EXPECT_TRUE(busy.readToEnd().ended);

  // The idle visitor was held, not reset: no reset reached the client before this pong, the
  // server still counts it, and it gets every byte once it reads.
  auto end = b->controlAfterFrames();
  EXPECT_EQ(str(end, "type"), "end") << json::serialize(end);
  EXPECT_EQ(num(end, "conn"), busyConn);
  expectOnlyPong(*b, 1);
  EXPECT_EQ(liveConns(*srv, tun.id), 1);
  auto all = idle.readToEnd(pile.size());
  ASSERT_EQ(all.data.size(), pile.size());
  EXPECT_EQ(sha256(all.data), sha256(pile));
}

TEST_F(DevServerTest, VisitorThatLetsDataPileUpIsReset) {
  start(withArgs({"--visitor-queue", "1048576", "--heartbeat", "1h", "--idle-timeout", "2h"}));
  auto b = attached();
  Visitor idle(srv->publicPort()), busy(srv->publicPort());
  const auto idleConn = openVisitor(*b, idle, "web." + tun.hostname);
  const auto busyConn = openVisitor(*b, busy, tun.hostname);

  sendInFrames(*b, idleConn, randomBytes(64u << 20, 12));
  auto reset = b->controlAfterFrames();
  EXPECT_EQ(str(reset, "type"), "reset") << json::serialize(reset);
  EXPECT_EQ(num(reset, "conn"), idleConn);
  EXPECT_EQ(str(reset, "code"), "visitor_stalled");
  EXPECT_TRUE(idle.readToEnd().ended);
  EXPECT_TRUE(srv->waitForLog("is not taking its data", 30s)) << srv->log();

  // The other stream of the bridge is served as before.
  b->send(frameFor(busyConn, "still here"), true);
  EXPECT_EQ(busy.readToEnd(10).data, "still here");
  EXPECT_EQ(liveConns(*srv, tun.id), 1);
}

}  // namespace
}  // namespace devserver
