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

std::int64_t queuedForBridge(const DevServerProcess& srv, const std::string& tunnelID) {
  auto r = srv.request("GET", "/admin/tunnel/" + tunnelID);
  if (!r || r->status != 200) return -1;
  return num(parseObject(r->body), "queued");
}

// Polls the admin endpoint until pred holds for the tunnel, at most 20 s.
template <class Pred>
bool waitAdmin(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

std::uint32_t connOf(const std::string& frame) {
  std::uint32_t c = 0;
  for (int i = 0; i < 4; ++i) c = (c << 8) | static_cast<unsigned char>(frame[i]);
  return c;
}

TEST_F(DevServerTest, BridgeWriterServesVisitorsInTurns) {
  start(withArgs({"--heartbeat", "1h", "--idle-timeout", "2h"}));
  auto b = attached();
  Visitor deep(srv->publicPort()), late(srv->publicPort());
  const auto deepConn = openVisitor(*b, deep, "web." + tun.hostname);

  // While the bridge is silent, one visitor queues many frames for it, then another its first.
  ASSERT_TRUE(srv->admin("/admin/tunnel/" + tun.id + "/silence", R"({"enabled":true})"));
  const std::string pile = randomBytes(1u << 20, 21);
  auto sent = std::async(std::launch::async, [&] { return deep.sendAll(pile); });
  ASSERT_TRUE(waitAdmin([&] { return queuedForBridge(*srv, tun.id) >= 16; }));
  ASSERT_TRUE(late.sendAll(test::buildClientHello(test::hello(tun.hostname))));
  // The late visitor's ClientHello is queued when the server counts it.
  ASSERT_TRUE(waitAdmin([&] { return liveConns(*srv, tun.id) == 2; }));
  ASSERT_TRUE(srv->admin("/admin/tunnel/" + tun.id + "/silence", R"({"enabled":false})"));

  auto open = b->control();
  ASSERT_EQ(str(open, "type"), "open") << json::serialize(open);
  const auto lateConn = static_cast<std::uint32_t>(num(open, "conn"));
  ASSERT_NE(lateConn, deepConn);
  // The late frame waits for one frame of the deep queue at most, and the deep visitor's bytes
  // arrive whole and in order around it.
  std::size_t deepFramesBefore = 0;
  bool lateSeen = false;
  std::string deepBytes;
  while (deepBytes.size() < pile.size() && !HasFailure()) {
    auto m = b->read();
    ASSERT_FALSE(m.ec) << m.ec.message();
    ASSERT_TRUE(m.binary) << m.data;
    ASSERT_GE(m.data.size(), 4u);
    const auto conn = connOf(m.data);
    if (conn == lateConn) {
      EXPECT_FALSE(lateSeen);
      lateSeen = true;
      continue;
    }
    ASSERT_EQ(conn, deepConn);
    if (!lateSeen) ++deepFramesBefore;
    deepBytes.append(m.data, 4);
  }
  EXPECT_TRUE(lateSeen);
  EXPECT_LE(deepFramesBefore, 1u);
  EXPECT_TRUE(sent.get());
  ASSERT_EQ(deepBytes.size(), pile.size());
  EXPECT_EQ(sha256(deepBytes), sha256(pile));
}

}  // namespace
}  // namespace devserver
