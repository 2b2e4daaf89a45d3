// The frame pool and the queue ring, alone and as the bridged connections use them.
#include <gtest/gtest.h>

#include <thread>

#include "internal/client/bridge/frames.h"
#include "internal/client/bridge/session.h"
#include "internal/client/bridge/testing/harness.h"

namespace burrow::bridge {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(FramePool, ReusesBuffersAndKeepsAtMostItsBound) {
  framePool pool(2, 1024);
  const char* first = nullptr;
  {
    frameBuf a = pool.take();
    EXPECT_TRUE(a.pooled());
    EXPECT_GE(a.bytes().capacity(), 1024u);
    a.bytes().assign("payload");
    first = a.bytes().data();
  }
  EXPECT_EQ(pool.idle(), 1u);
  {
    // The same memory comes back, with nothing allocated.
    frameBuf b = pool.take();
    EXPECT_EQ(b.bytes().data(), first);
    EXPECT_EQ(pool.allocated(), 1u);
    EXPECT_EQ(pool.idle(), 0u);
  }
  {
    std::vector<frameBuf> many;
    for (int i = 0; i < 5; ++i) many.push_back(pool.take());
    EXPECT_EQ(pool.allocated(), 5u);
  }
  // Five given back, two kept.
  EXPECT_EQ(pool.idle(), 2u);
  pool.trim();
  EXPECT_EQ(pool.idle(), 0u);
}

TEST(FramePool, MovesAndReleasesGiveBackExactlyOnce) {
  framePool pool(8, 64);
  frameBuf a = pool.take();
  frameBuf b = std::move(a);
  EXPECT_FALSE(a.pooled());
  EXPECT_TRUE(b.pooled());
  frameBuf c = pool.take();
  c = std::move(b);  // c's own buffer goes back, b's is now c's
  EXPECT_EQ(pool.idle(), 1u);
  c.release();
  EXPECT_EQ(pool.idle(), 2u);
  c.release();  // nothing left to give
  EXPECT_EQ(pool.idle(), 2u);
  // A buffer that lost its room, or an unpooled one, is not kept.
  frameBuf d = pool.take();
  EXPECT_EQ(pool.idle(), 1u);
  d.bytes().clear();
  d.bytes().shrink_to_fit();
  d.release();
  EXPECT_EQ(pool.idle(), 1u);
  frameBuf plain(std::string("control"));
  EXPECT_FALSE(plain.pooled());
}

TEST(FramePool, TakenAndGivenBackFromManyThreads) {
  framePool pool(16, 256);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pool] {
      for (int i = 0; i < 2000; ++i) {
        frameBuf a = pool.take();
        frameBuf b = pool.take();
        a.bytes().assign(100, 'a');
        b.bytes().assign(200, 'b');
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(pool.idle(), 16u);
  // Every thread holds at most two at a time.
  EXPECT_LE(pool.allocated(), 8u);
}

TEST(Ring, KeepsOrderWhileGrowingAndWrapping) {
  ring<int> r;
  int next = 0, expect = 0;
  // Pushes and pops interleaved so that the head wraps before and after each growth.
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < round % 7 + 1; ++i) r.push_back(next++);
    for (int i = 0; i < round % 5 && !r.empty(); ++i) {
      EXPECT_EQ(r.front(), expect++);
      r.pop_front();
    }
  }
  while (!r.empty()) {
    EXPECT_EQ(r.front(), expect++);
    r.pop_front();
  }
  EXPECT_EQ(expect, next);
  r.push_back(1);
  r.clear();
  EXPECT_TRUE(r.empty());
}

// Lanes of connections with nothing queued go on a quiet trim; queued messages keep theirs, in
// order, and the queue works as before once they are gone.
TEST(FairQueue, DropsTheLanesOfQuietConnections) {
  fairQueue<int> q;
  for (std::uint32_t conn = 1; conn <= 5; ++conn) q.push(conn, static_cast<int>(conn));
  q.push(3, 30);
  EXPECT_EQ(q.lanes(), 5u);
  std::vector<int> got;
  for (int i = 0; i < 5; ++i) got.push_back(q.pop());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
  q.dropQuietLanes();
  EXPECT_EQ(q.lanes(), 1u);  // connection 3 still has a message queued
  q.push(7, 70);
  EXPECT_EQ(q.pop(), 30);
  EXPECT_EQ(q.pop(), 70);
  EXPECT_TRUE(q.empty());
  q.dropQuietLanes();
  EXPECT_EQ(q.lanes(), 0u);
  q.push(1, 10);
  q.push(2, 20);
  q.push(1, 11);
  EXPECT_EQ(q.pop(), 10);
  EXPECT_EQ(q.pop(), 20);
  EXPECT_EQ(q.pop(), 11);
  EXPECT_EQ(q.size(), 0u);
}

// Connections 1 and 2 have three messages queued each; 7 and 8 then queue one quick message,
// 1 one more quick one, and 7 an ordinary one after its first, which then waits its turn behind
// those that were queued when its quick one went.
TEST(FairQueue, AQuietConnectionsQuickMessageGoesAheadOfTheTurns) {
  fairQueue<int> q;
  for (int i = 0; i < 3; ++i) {
    q.push(1, 10 + i);
    q.push(2, 20 + i);
  }
  q.push(7, 70, true);
  q.push(8, 80, true);
  q.push(1, 13, true);  // 1 has messages queued: its own turn
  q.push(7, 71);
  EXPECT_EQ(q.queuedConns(), 4u);
  std::vector<int> got;
  while (!q.empty()) got.push_back(q.pop());
  EXPECT_EQ(got, (std::vector<int>{70, 10, 80, 20, 71, 11, 21, 12, 22, 13}));
}

// Bridged connections hand their frames back: one read to its end, and every one still queued
// when the connection is reset.
TEST(FramePool, ConnectionsGiveFramesBackWhenReadAndWhenReset) {
  asio::io_context io;
  testing::TestTLS tls = testing::makeTestTLS("tunnel.test");
  Dependencies deps;
  deps.tls = tls.server;
  std::map<std::string, config::Route> routes{{"web", {"127.0.0.1:1", ""}}};
  auto s = std::make_shared<session>(io.get_executor(), nullptr, testing::testConfig(routes),
                                     routes, deps, 15s, 45s);
  framePool& pool = s->frames();
  auto frame = [&](std::uint32_t id, std::string_view payload) {
    frameBuf f = pool.take();
    f.bytes().assign({char(id >> 24), char(id >> 16), char(id >> 8), char(id)});
    f.bytes().append(payload);
    return f;
  };
  auto bc = std::make_shared<bridgeConn>(1, s, io.get_executor(), "192.0.2.1:1", "x", "");
  ASSERT_EQ(bc->offer(frame(1, "abc")), bridgeConn::Offer::taken);
  ASSERT_EQ(bc->offer(frame(1, "de")), bridgeConn::Offer::taken);
  // Offered frames and the teardown reach the connection on its executor.
  auto settle = [&io] {
    io.restart();
    io.poll();
  };
  settle();
  const std::size_t idleBefore = pool.idle();
  char out[8];
  ASSERT_EQ(bc->takeInput(out, 2), 2u);
  EXPECT_EQ(pool.idle(), idleBefore);  // "c" is still to read
  ASSERT_EQ(bc->takeInput(out, 1), 1u);
  EXPECT_EQ(std::string_view(out, 1), "c");
  EXPECT_EQ(pool.idle(), idleBefore + 1);  // read to its end
  for (int i = 0; i < 10; ++i) ASSERT_EQ(bc->offer(frame(1, "queued")), bridgeConn::Offer::taken);
  settle();
  const std::size_t idleQueued = pool.idle();
  bc->remoteReset();
  settle();
  // The unread "de" and the ten queued frames, all back (the pool keeps far more than 11).
  EXPECT_EQ(pool.idle(), idleQueued + 11);
  EXPECT_EQ(bc->takeInput(out, sizeof out), 0u);
  EXPECT_TRUE(bc->inputEnded());
}

}  // namespace
}  // namespace burrow::bridge
