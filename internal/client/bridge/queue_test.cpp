// The session's queues and writer against an in-memory WebSocket whose writes the test holds.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

#include "internal/client/bridge/session.h"
#include "internal/client/bridge/testing/fake_ws.h"
#include "internal/client/bridge/testing/harness.h"

namespace burrow::bridge {
namespace {

using namespace testing;
using namespace std::chrono_literals;

struct Bed {
  asio::io_context io;
  FakeWs* ws = nullptr;
  std::shared_ptr<session> s;
  LogLines log;
  TestTLS tls = makeTestTLS("tunnel.test");

  explicit Bed(Limits limits = {}, bool direct = false,
               std::function<asio::any_io_executor()> connectionStrand = {},
               bool sealAhead = false) {
    auto fake = std::make_unique<FakeWs>(io.get_executor());
    ws = fake.get();
    ws->direct = direct;
    ws->sealAhead = sealAhead;
    Dependencies deps;
    deps.log = log.logger();
    deps.tls = tls.server;
    deps.limits = limits;
    deps.connectionStrand = std::move(connectionStrand);
    std::map<std::string, config::Route> routes{{"web", {"127.0.0.1:1", ""}}};
    s = std::make_shared<session>(io.get_executor(), std::move(fake), testConfig(routes), routes,
                                  deps, 15s, 45s);
    s->touch();
    s->start();
  }
  std::size_t countWritten(std::string_view needle) const {
    std::size_t n = 0;
    for (auto& [b, m] : ws->written) n += m.find(needle) != std::string::npos;
    return n;
  }
};

std::string frameFor(std::uint32_t id, std::string payload) {
  std::string f{char(id >> 24), char(id >> 16), char(id >> 8), char(id)};
  return f + payload;
}

// A payload of a bulk frame (larger than the frames that may pass the turns), beginning with tag.
std::string bulk(std::string tag) { return tag + std::string(2560 - tag.size(), '.'); }

// Reads a bridged connection chunk bytes at a time until a read fails: got collects the bytes,
// last the failure; finished is set at the end.
asio::awaitable<void> readToEnd(bridgeConn& conn, std::size_t chunk, std::string& got,
                                boost::system::error_code& last, bool& finished) {
  std::vector<char> buf(chunk);
  while (true) {
    auto [ec, n] = co_await conn.async_read_some(asio::buffer(buf), use_tuple);
    got.append(buf.data(), n);
    if (ec) {
      last = ec;
      break;
    }
  }
  finished = true;
}

TEST(Queues, ControlLeavesBeforeQueuedData) {
  Bed b;
  b.ws->holdWrites = true;
  ASSERT_FALSE(b.s->sendData(frameFor(1, "first")));  // taken by the writer, held
  ASSERT_TRUE(runUntil(b.io, [&] { return b.ws->writesStarted == 1; }));
  ASSERT_FALSE(b.s->sendData(frameFor(1, "second")));
  b.s->sendEnd(1);
  b.s->sendReset(2, "io_error");
  b.ws->release();
  ASSERT_TRUE(runUntil(b.io, [&] { return b.ws->written.size() == 4; }));
  EXPECT_EQ(b.ws->written[0].second, frameFor(1, "first"));
  EXPECT_EQ(b.ws->written[1].second, R"({"type":"reset","conn":2,"code":"io_error"})");
  EXPECT_EQ(b.ws->written[2].second, frameFor(1, "second"));
  EXPECT_TRUE(b.ws->written[2].first);
  EXPECT_EQ(b.ws->written[3].second, R"({"type":"end","conn":1})");
  EXPECT_FALSE(b.ws->written[3].first);
}

// What queued while a write was out leaves in the next write: control messages first, then the
// connections' data in turns, each connection's in the order it was queued.
TEST(Queues, OneWriteCarriesControlFirstThenConnectionsInTurn) {
  Bed b;
  b.ws->holdWrites = true;
  ASSERT_FALSE(b.s->sendData(frameFor(1, "held")));
  ASSERT_TRUE(runUntil(b.io, [&] { return b.ws->writesStarted == 1; }));
  constexpr int kDeep = 100;
  for (int i = 0; i < kDeep; ++i)
    ASSERT_FALSE(b.s->sendData(frameFor(1, bulk("a" + std::to_string(i)))));
  ASSERT_FALSE(b.s->sendData(frameFor(2, bulk("b0"))));
  ASSERT_FALSE(b.s->sendData(frameFor(2, bulk("b1"))));
  b.s->sendEnd(2);
  b.s->sendReset(3, "io_error");
  b.ws->release();
  const std::size_t total = 1 + kDeep + 3 + 1;
  ASSERT_TRUE(runUntil(b.io, [&] { return b.ws->written.size() == total; }));

  // The held write was a batch of one; the next carries the reset and a full batch of data.
  ASSERT_GE(b.ws->batches.size(), 3u);
  EXPECT_EQ(b.ws->batches[0], 1u);
  EXPECT_EQ(b.ws->batches[1], 1 + session::batchFrames);
  EXPECT_EQ(b.ws->written[1].second, R"({"type":"reset","conn":3,"code":"io_error"})");
  // Connection 2 waits behind one frame of connection 1, not behind all of them.
  EXPECT_EQ(b.ws->written[2].second, frameFor(1, bulk("a0")));
  EXPECT_EQ(b.ws->written[3].second, frameFor(2, bulk("b0")));
  EXPECT_EQ(b.ws->written[5].second, frameFor(2, bulk("b1")));
  EXPECT_EQ(b.ws->written[7].second, R"({"type":"end","conn":2})");
  std::vector<std::string> one, two;
  for (std::size_t i = 2; i < b.ws->written.size(); ++i) {
    const auto& m = b.ws->written[i].second;
    if (m.starts_with(std::string("\0\0\0\x01", 4)))
      one.push_back(m.substr(4));
    else
      two.push_back(m);
  }
  ASSERT_EQ(one.size(), std::size_t(kDeep));
  for (int i = 0; i < kDeep; ++i) EXPECT_EQ(one[i], bulk("a" + std::to_string(i)));
  EXPECT_EQ(two, (std::vector<std::string>{frameFor(2, bulk("b0")), frameFor(2, bulk("b1")),
                                           R"({"type":"end","conn":2})"}));
}

// A small frame of a connection with nothing queued goes ahead of the busy connections' turns
// (after control), alternating with them; each connection's frames stay in their order.
TEST(Queues, AQuietConnectionsSmallFrameGoesAheadOfBulkTurns) {
  Bed b;
  b.ws->holdWrites = true;
  ASSERT_FALSE(b.s->sendData(frameFor(1, "held")));
  ASSERT_TRUE(runUntil(b.io, [&] { return b.ws->writesStarted == 1; }));
  constexpr int kDeep = 20;
  for (int i = 0; i < kDeep; ++i) {
    ASSERT_FALSE(b.s->sendData(frameFor(1, bulk("a" + std::to_string(i)))));
    ASSERT_FALSE(b.s->sendData(frameFor(4, bulk("d" + std::to_string(i)))));
  }
  ASSERT_FALSE(b.s->sendData(frameFor(2, "request")));
  ASSERT_FALSE(b.s->sendData(frameFor(2, "more")));
  ASSERT_FALSE(b.s->sendData(frameFor(3, "other")));
  b.s->sendReset(5, "io_error");
  b.ws->release();
  const std::size_t total = 1 + 2 * kDeep + 3 + 1;
  ASSERT_TRUE(runUntil(b.io, [&] { return b.ws->written.size() == total; }));
  EXPECT_EQ(b.ws->written[1].second, R"({"type":"reset","conn":5,"code":"io_error"})");
  EXPECT_EQ(b.ws->written[2].second, frameFor(2, "request"));
  EXPECT_EQ(b.ws->written[3].second, frameFor(1, bulk("a0")));
  EXPECT_EQ(b.ws->written[4].second, frameFor(3, "other"));
  EXPECT_EQ(b.ws->written[5].second, frameFor(4, bulk("d0")));
  // Connection 2's next frame then waits its turn behind those queued when its first went.
  EXPECT_EQ(b.ws->written[6].second, frameFor(2, "more"));
  std::map<char, std::vector<std::string>> per;
  for (std::size_t i = 2; i < b.ws->written.size(); ++i)
    per[b.ws->written[i].second[3]].push_back(b.ws->written[i].second.substr(4));
  ASSERT_EQ(per[1].size(), std::size_t(kDeep));
  ASSERT_EQ(per[4].size(), std::size_t(kDeep));
  for (int i = 0; i < kDeep; ++i) {
    EXPECT_EQ(per[1][i], bulk("a" + std::to_string(i)));
    EXPECT_EQ(per[4][i], bulk("d" + std::to_string(i)));
  }
  EXPECT_EQ(per[2], (std::vector<std::string>{"request", "more"}));
}

TEST(Queues, FullDataQueue) {
  Bed b;
  b.ws->holdWrites = true;
  ASSERT_FALSE(b.s->sendData(frameFor(1, "held")));
  ASSERT_TRUE(runUntil(b.io, [&] { return b.ws->writesStarted == 1; }));
  for (std::size_t i = 0; i < session::dataCapacity; ++i)
    ASSERT_FALSE(b.s->sendData(frameFor(1, "x")));
  // A frame is refused without closing anything.
  auto ec = b.s->sendData(frameFor(1, "over"));
  EXPECT_TRUE(toError(ec).is(tunnel::errBackpressure()));
  EXPECT_EQ(toError(ec).message(), "bridge data queue full");
  EXPECT_FALSE(b.s->done().done());
  // Ends have room of their own, one per connection; past that an end closes the session.
  for (std::uint32_t id = 0; id < maxConnsPerBridge; ++id) b.s->sendEnd(id);
  runReady(b.io);  // whatever these ends set off has run
  EXPECT_FALSE(b.s->done().done());
  EXPECT_FALSE(b.ws->closedWith.has_value());
  b.s->sendEnd(1);
  ASSERT_TRUE(runUntil(b.io, [&] { return b.ws->closedWith.has_value(); }));
  EXPECT_EQ(*b.ws->closedWith, (std::pair<int, std::string>{1001, "data queue full"}));
  EXPECT_TRUE(b.s->done().done());
  EXPECT_TRUE(toError(b.s->sendData(frameFor(1, "late"))).is(errClosedPipe()));
}

TEST(Queues, FullControlQueueClosesTheSession) {
  Bed b;
  b.ws->holdWrites = true;
  for (int i = 0; i < 70; ++i) b.ws->feed(false, R"({"type":"ping","time_sent":1})");
  ASSERT_TRUE(runUntil(b.io, [&] { return b.ws->closedWith.has_value(); }));
  EXPECT_EQ(*b.ws->closedWith, (std::pair<int, std::string>{1001, "control queue full"}));
}

TEST(Queues, WriteTimeoutClosesTheSession) {
  Limits l;
  l.write = 100ms;
  Bed b(l);
  b.ws->holdWrites = true;
  b.s->sendReset(1, "io_error");
  ASSERT_TRUE(runUntil(b.io, [&] { return b.ws->closedWith.has_value(); }));
  EXPECT_TRUE(b.ws->closedWith->second.starts_with("write: ")) << b.ws->closedWith->second;
  EXPECT_TRUE(b.s->done().done());
}

// A transport that sends on a thread of its own after the write returned: a send stuck beyond
// the write limit, or one that fails, closes the session as a write would, with no write of the
// session's own under way.
TEST(Queues, ATransportsOwnSendThatHangsOrFailsClosesTheSession) {
  struct Case {
    const char* name;
    bool hangs;
    const char* reason;
  };
  for (const Case& c :
       {Case{"hangs", true, "write: i/o timeout"}, Case{"fails", false, "write: broken pipe"}}) {
    SCOPED_TRACE(c.name);
    Limits l;
    l.write = 100ms;
    Bed b(l);
    // The session has nothing to write, so only the transport's own sending can end it.
    runReady(b.io);
    ASSERT_TRUE(b.ws->sendFailure) << "the session left no word for a failing send";
    if (c.hangs) {
      b.ws->sending = std::chrono::steady_clock::now();
    } else {
      b.ws->failWrites = asio::error::broken_pipe;
      std::thread sender([&] { b.ws->sendFailure(); });
      sender.join();
    }
    ASSERT_TRUE(runUntil(b.io, [&] { return b.ws->closedWith.has_value(); }));
    EXPECT_EQ(b.ws->closedWith->second, c.reason);
    EXPECT_TRUE(b.s->done().done());
  }
}

// The incoming queue of a connection: bounded, data before an end is handed out first, and a
// reset stops reading at once.
TEST(BridgeConn, IncomingQueue) {
  Bed b;
  auto bc = std::make_shared<bridgeConn>(5, b.s, b.io.get_executor(), "192.0.2.1:1", "x", "");
  for (std::size_t i = 0; i < bridgeConn::incomingCapacity; ++i)
    ASSERT_EQ(bc->offer(frameFor(5, "")), bridgeConn::Offer::taken);
  EXPECT_EQ(bc->offer(frameFor(5, "over")), bridgeConn::Offer::full);

  auto reader = std::make_shared<bridgeConn>(6, b.s, b.io.get_executor(), "192.0.2.1:1", "x", "");
  reader->offer(frameFor(6, "hello "));
  reader->offer(frameFor(6, ""));
  reader->offer(frameFor(6, "world"));
  reader->remoteEnd();
  std::string got;
  boost::system::error_code last;
  bool finished = false;
  // Reads smaller than a payload: the rest waits in the buffer.
  asio::co_spawn(b.io, readToEnd(*reader, 4, got, last, finished), asio::detached);
  ASSERT_TRUE(runUntil(b.io, [&] { return finished; }));
  EXPECT_EQ(got, "hello world");
  EXPECT_EQ(last, asio::error::eof);

  auto reset = std::make_shared<bridgeConn>(7, b.s, b.io.get_executor(), "192.0.2.1:1", "x", "");
  reset->offer(frameFor(7, "dropped"));
  reset->remoteReset();
  EXPECT_EQ(reset->offer(frameFor(7, "late")), bridgeConn::Offer::done);
  finished = false;
  asio::co_spawn(
      b.io,
      [&]() -> asio::awaitable<void> {
        char buf[16];
        auto [ec, n] = co_await reset->async_read_some(asio::buffer(buf), use_tuple);
        last = ec;
        finished = n == 0;
        auto [wec, wn] = co_await reset->async_write_some(asio::buffer("x", 1), use_tuple);
        EXPECT_TRUE(toError(wec).is(errClosedPipe()));
      },
      asio::detached);
  ASSERT_TRUE(runUntil(b.io, [&] { return finished; }));
  EXPECT_TRUE(toError(last).is(errClosedPipe()));
  EXPECT_EQ(reset->LocalAddr(), "bridge");
  EXPECT_EQ(reset->RemoteAddr(), "192.0.2.1:1");
}

// A producer that finds the writer asleep writes by itself: the message is written before the
// call returns, with no turn of the writer's thread.
TEST(DirectWrites, AnIdleWriterLeavesTheWriteToTheProducer) {
  Bed b({}, true);
  runReady(b.io);  // the writer has found nothing and waits
  ASSERT_FALSE(b.s->sendData(frameFor(1, "now")));
  ASSERT_EQ(b.ws->written.size(), 1u);
  EXPECT_EQ(b.ws->written[0].second, frameFor(1, "now"));
  b.s->sendReset(2, "io_error");
  ASSERT_EQ(b.ws->written.size(), 2u);
  EXPECT_EQ(b.ws->written[1].second, R"({"type":"reset","conn":2,"code":"io_error"})");
  EXPECT_EQ(b.ws->directTaken, 2u);
  EXPECT_TRUE(b.ws->batches.empty());  // the writer wrote nothing
}

// Messages queued while a producer writes go out in that producer's next write, everything
// queued meanwhile in one, for a few rounds; after those the writer takes over.
TEST(DirectWrites, WhatQueuesMeanwhileGoesInTheProducersNextWrite) {
  Bed b({}, true);
  runReady(b.io);
  int round = 0;
  b.ws->duringTryWrite = [&] {
    // Two more from other producers during each write: a data frame and a reset.
    ++round;
    ASSERT_FALSE(b.s->sendData(frameFor(2, "r" + std::to_string(round))));
    b.s->sendReset(3, "io_error");
  };
  ASSERT_FALSE(b.s->sendData(frameFor(1, "first")));
  b.ws->duringTryWrite = nullptr;
  // Four writes by the producer (its own message, then two queued during each write), and the
  // two queued during the last are the writer's.
  EXPECT_EQ(b.ws->directTaken, 4u);
  ASSERT_EQ(b.ws->written.size(), 7u);
  EXPECT_EQ(b.ws->written[0].second, frameFor(1, "first"));
  EXPECT_EQ(b.ws->written[1].second, R"({"type":"reset","conn":3,"code":"io_error"})");
  EXPECT_EQ(b.ws->written[2].second, frameFor(2, "r1"));
  EXPECT_TRUE(b.ws->batches.empty());
  ASSERT_TRUE(runUntil(b.io, [&] { return b.ws->written.size() == 9; }));
  EXPECT_EQ(b.ws->batches, (std::vector<std::size_t>{2}));
  EXPECT_EQ(b.ws->written[7].second, R"({"type":"reset","conn":3,"code":"io_error"})");
  EXPECT_EQ(b.ws->written[8].second, frameFor(2, "r4"));
}

// A transport that cannot take a write now (another write is under way) leaves the messages to
// the writer, which sends them with everything queued meanwhile: control messages first, each
// connection's data in the order it was queued.
TEST(DirectWrites, RefusedMessagesKeepTheirOrderBehindControl) {
  Bed b({}, true);
  runReady(b.io);
  b.ws->refuseDirect = true;
  ASSERT_FALSE(b.s->sendData(frameFor(1, "a0")));  // taken from the queue, refused, handed over
  ASSERT_FALSE(b.s->sendData(frameFor(1, "a1")));
  ASSERT_FALSE(b.s->sendData(frameFor(2, "b0")));
  b.s->sendEnd(1);
  b.s->sendReset(3, "io_error");
  EXPECT_TRUE(b.ws->written.empty());
  ASSERT_TRUE(runUntil(b.io, [&] { return b.ws->written.size() == 5; }));
  EXPECT_EQ(b.ws->directTaken, 0u);
  std::vector<std::string> got;
  for (auto& [bin, m] : b.ws->written) got.push_back(m);
  EXPECT_EQ(got[0], R"({"type":"reset","conn":3,"code":"io_error"})");
  std::vector<std::string> one, two;
  for (std::size_t i = 1; i < got.size(); ++i)
    (got[i].find(R"("conn":1)") != std::string::npos || got[i].starts_with(frameFor(1, "")) ? one
                                                                                            : two)
        .push_back(got[i]);
  EXPECT_EQ(one, (std::vector<std::string>{frameFor(1, "a0"), frameFor(1, "a1"),
                                           R"({"type":"end","conn":1})"}));
  EXPECT_EQ(two, (std::vector<std::string>{frameFor(2, "b0")}));
  // One wake of the writer, one write for all of them.
  EXPECT_EQ(b.ws->batches, (std::vector<std::size_t>{5}));

  // Once the writer is asleep again, producers write by themselves.
  b.ws->refuseDirect = false;
  runReady(b.io);
  ASSERT_FALSE(b.s->sendData(frameFor(1, "a2")));
  ASSERT_EQ(b.ws->written.size(), 6u);
  EXPECT_EQ(b.ws->written[5].second, frameFor(1, "a2"));
}

// Bytes that the socket did not take are the writer's to finish, even with nothing else queued,
// and nothing is written by a producer until it has.
TEST(DirectWrites, OwedBytesWakeTheWriter) {
  Bed b({}, true);
  runReady(b.io);
  b.ws->oweDirect = true;
  ASSERT_FALSE(b.s->sendData(frameFor(1, "part")));
  EXPECT_EQ(b.ws->directTaken, 1u);
  EXPECT_TRUE(b.ws->owed);
  b.ws->oweDirect = false;
  ASSERT_FALSE(b.s->sendData(frameFor(1, "next")));  // queued: the writer is due
  EXPECT_EQ(b.ws->directTaken, 1u);
  ASSERT_TRUE(runUntil(b.io, [&] { return !b.ws->owed && b.ws->written.size() == 2; }));
  EXPECT_EQ(b.ws->written[1].second, frameFor(1, "next"));
  EXPECT_EQ(b.ws->batches, (std::vector<std::size_t>{1}));
}

// The writer has been woken, but its turn waits behind other work on the session's thread: the
// ends of many connections, say, each of which sends its reset from there. Nothing is being
// written meanwhile, so those resets go out at once, in order, instead of filling the control
// queue for a writer that cannot run before they are all done.
TEST(DirectWrites, ProducersOnTheWritersThreadWriteWhileItsWakeWaits) {
  Bed b({}, true);
  runReady(b.io);
  // A producer's rounds, with one more queued during each: after the last the writer is woken.
  b.ws->duringTryWrite = [&] { b.s->sendReset(1, "io_error"); };
  b.s->sendReset(1, "io_error");
  b.ws->duringTryWrite = nullptr;
  ASSERT_EQ(b.ws->directTaken, 4u);
  const std::size_t before = b.ws->written.size();
  // Queued on the session's thread ahead of the writer's turn: more than the control queue holds.
  constexpr std::uint32_t n = 2 * session::controlCapacity;
  for (std::uint32_t id = 100; id < 100 + n; ++id)
    asio::post(b.io, [&b, id] { b.s->sendReset(id, "io_error"); });
  ASSERT_TRUE(runUntil(b.io, [&] {
    return b.ws->written.size() == before + 1 + n || b.ws->closedWith.has_value();
  }));
  ASSERT_FALSE(b.ws->closedWith.has_value()) << b.ws->closedWith->second;
  EXPECT_EQ(b.ws->written[before].second, R"({"type":"reset","conn":1,"code":"io_error"})");
  for (std::uint32_t i = 0; i < n; ++i)
    ASSERT_EQ(b.ws->written[before + 1 + i].second,
              format(R"({"type":"reset","conn":%d,"code":"io_error"})", int(100 + i)))
        << i;
}

// The bounds hold however the messages are written: with every direct write refused, a full
// data queue refuses a frame, ends have room of their own, and a full control queue closes.
TEST(DirectWrites, CapacitiesHoldWhileDirectWritesAreRefused) {
  {
    Bed b({}, true);
    runReady(b.io);
    b.ws->holdWrites = true;
    ASSERT_FALSE(b.s->sendData(frameFor(1, "held")));  // refused, then held by the writer
    ASSERT_TRUE(runUntil(b.io, [&] { return b.ws->writesStarted == 1; }));
    for (std::size_t i = 0; i < session::dataCapacity; ++i)
      ASSERT_FALSE(b.s->sendData(frameFor(1, "x")));
    EXPECT_TRUE(toError(b.s->sendData(frameFor(1, "over"))).is(tunnel::errBackpressure()));
    for (std::uint32_t id = 0; id < maxConnsPerBridge; ++id) b.s->sendEnd(id);
    runReady(b.io);
    EXPECT_FALSE(b.s->done().done());
    b.s->sendEnd(1);
    ASSERT_TRUE(runUntil(b.io, [&] { return b.ws->closedWith.has_value(); }));
    EXPECT_EQ(b.ws->closedWith->second, "data queue full");
  }
  {
    Bed b({}, true);
    runReady(b.io);
    b.ws->refuseDirect = true;
    b.ws->holdWrites = true;
    // The first is handed to the writer, as one being written; the queue holds the next ones.
    for (std::size_t i = 0; i < 2 + session::controlCapacity; ++i) b.s->sendReset(1, "io_error");
    ASSERT_TRUE(runUntil(b.io, [&] { return b.ws->closedWith.has_value(); }));
    EXPECT_EQ(b.ws->closedWith->second, "control queue full");
  }
}

// Over a WebSocket that seals ahead, a producer seals the batch it finds and what queues while it
// seals, control first, then sends it itself: a reset queued during the seal of one frame leaves
// before a frame queued earlier that was not yet sealed.
TEST(SealAhead, AControlQueuedWhileDataIsSealedLeavesBeforeLaterData) {
  Bed b({}, true, {}, true);
  runReady(b.io);  // the writer has found nothing and waits
  bool once = false;
  b.ws->duringSeal = [&] {
    if (std::exchange(once, true)) return;
    ASSERT_FALSE(b.s->sendData(frameFor(2, "queued while sealing")));
    b.s->sendReset(3, "io_error");
  };
  ASSERT_FALSE(b.s->sendData(frameFor(1, "first")));
  b.ws->duringSeal = nullptr;
  ASSERT_EQ(b.ws->written.size(), 3u);
  EXPECT_EQ(b.ws->written[0].second, frameFor(1, "first"));
  EXPECT_EQ(b.ws->written[1].second, R"({"type":"reset","conn":3,"code":"io_error"})");
  EXPECT_EQ(b.ws->written[2].second, frameFor(2, "queued while sealing"));
  EXPECT_EQ(b.ws->sealCalls, 2u);
  EXPECT_TRUE(b.ws->batches.empty());  // the writer wrote nothing
}

// While writes are held, batches are sealed only until enough waits for a write; the rest stays
// queued and counts against the data queue, whose bound holds. A reset queued then leaves behind
// what was sealed and ahead of every frame still queued, and each connection's frames keep their
// order.
TEST(SealAhead, LittleIsSealedAheadAndTheQueueBoundHolds) {
  Bed b({}, true, {}, true);
  runReady(b.io);
  b.ws->holdWrites = true;
  const std::string big(16 * 1024, 'x');
  constexpr std::uint32_t kConns = 3;
  std::size_t accepted = 0;
  while (true) {
    auto ec = b.s->sendData(frameFor(accepted % kConns, std::to_string(accepted) + ":" + big));
    if (ec) {
      EXPECT_TRUE(toError(ec).is(tunnel::errBackpressure()));
      break;
    }
    ++accepted;
    ASSERT_LT(accepted, 2 * session::dataCapacity);
  }
  const std::size_t aheadFrames = (session::sealAheadBytes + session::batchBytes) / big.size() + 1;
  EXPECT_GE(accepted, session::dataCapacity);
  EXPECT_LE(accepted, session::dataCapacity + aheadFrames);
  ASSERT_TRUE(runUntil(b.io, [&] { return b.ws->writesStarted == 1; }));  // held
  b.s->sendReset(9, "io_error");
  EXPECT_LE(b.ws->sealedBytes(), session::sealAheadBytes + session::batchBytes + big.size());
  b.ws->release();
  ASSERT_TRUE(runUntil(b.io, [&] { return b.ws->written.size() == accepted + 1; }));
  std::size_t dataBefore = 0;
  bool resetSeen = false;
  std::vector<std::size_t> last(kConns, 0);
  std::vector<bool> any(kConns, false);
  for (const auto& [binary, m] : b.ws->written) {
    if (!binary) {
      EXPECT_EQ(m, R"({"type":"reset","conn":9,"code":"io_error"})");
      resetSeen = true;
      continue;
    }
    if (!resetSeen) dataBefore += m.size();
    const std::uint32_t id = std::uint8_t(m[3]);
    const std::size_t n = std::stoul(m.substr(4, m.find(':') - 4));
    ASSERT_LT(id, kConns);
    EXPECT_EQ(n % kConns, id);
    if (any[id]) {
      EXPECT_GT(n, last[id]) << "connection " << id << " out of order";
    }
    any[id] = true;
    last[id] = n;
  }
  EXPECT_TRUE(resetSeen);
  // Ahead of the reset only what was sealed when it was queued, not the whole queue.
  EXPECT_LE(dataBefore, session::sealAheadBytes + 2 * session::batchBytes);
  EXPECT_LT(dataBefore, (accepted / 2) * big.size());
}

// A lone connection's batch is left to another connection thread while the writer is busy; a
// burst of resets on the session's thread meanwhile does not wait for that thread (here one that
// never runs): each is sealed at once, none fills the control queue, and all leave in order
// once the held write is done.
TEST(SealAhead, ControlNeverWaitsForAThreadAskedToSeal) {
  // The connection thread asked to seal, which never runs; it goes (with what was posted to it)
  // before the bed does.
  auto never = std::make_unique<asio::io_context>();
  Bed b(
      {}, true, [io = never.get()] { return asio::any_io_executor(io->get_executor()); }, true);
  struct Drop {
    std::unique_ptr<asio::io_context>& io;
    ~Drop() { io.reset(); }
  } drop{never};
  runReady(b.io);
  b.ws->holdWrites = true;
  ASSERT_FALSE(b.s->sendData(frameFor(1, "held")));  // sealed, refused, the writer woken
  ASSERT_TRUE(runUntil(b.io, [&] { return b.ws->writesStarted == 1; }));
  EXPECT_EQ(b.ws->sealCalls, 1u);
  ASSERT_FALSE(b.s->sendData(frameFor(1, "asked")));  // left to the other thread
  EXPECT_EQ(b.ws->sealCalls, 1u);
  constexpr std::uint32_t n = 2 * session::controlCapacity;
  for (std::uint32_t id = 100; id < 100 + n; ++id)
    asio::post(b.io, [&b, id] { b.s->sendReset(id, "io_error"); });
  runReady(b.io);
  ASSERT_FALSE(b.ws->closedWith.has_value()) << b.ws->closedWith->second;
  b.ws->release();
  ASSERT_TRUE(runUntil(b.io, [&] { return b.ws->written.size() == 2 + n; }));
  EXPECT_EQ(b.ws->written[0].second, frameFor(1, "held"));
  std::vector<std::string> resets;
  bool asked = false;
  for (std::size_t i = 1; i < b.ws->written.size(); ++i) {
    if (b.ws->written[i].second == frameFor(1, "asked"))
      asked = true;
    else
      resets.push_back(b.ws->written[i].second);
  }
  EXPECT_TRUE(asked);
  ASSERT_EQ(resets.size(), n);
  for (std::uint32_t i = 0; i < n; ++i)
    EXPECT_EQ(resets[i], format(R"({"type":"reset","conn":%d,"code":"io_error"})", int(100 + i)));
}

// Frames held by the reader count against the incoming bound at once, reach the connection in
// one hand-over in the order offered, and an end handed over after them still comes last. Every
// other frame is still in place in a received block, as the reader leaves them; the hand-over
// copies those out and lets their blocks go.
TEST(BridgeConn, FramesHeldForOneHandOver) {
  Bed b;
  auto bc = std::make_shared<bridgeConn>(5, b.s, b.io.get_executor(), "192.0.2.1:1", "x", "");
  std::vector<std::weak_ptr<char[]>> blocks;
  auto held1 = [&](std::size_t i) -> inFrame {
    std::string bytes = frameFor(5, std::to_string(i) + ",");
    if (i % 2 == 0) return frameBuf(std::move(bytes));
    // The frame sits in the middle of its block, as in a read of many frames.
    auto block = std::make_shared<char[]>(bytes.size() + 16);
    std::memcpy(block.get() + 8, bytes.data(), bytes.size());
    blocks.push_back(block);
    return wsframe::InPlace{block, std::string_view(block.get() + 8, bytes.size())};
  };
  std::vector<inFrame> held;
  ASSERT_EQ(bc->offer(frameFor(5, "0,")), bridgeConn::Offer::taken);
  for (std::size_t i = 1; i < bridgeConn::incomingCapacity; ++i)
    ASSERT_EQ(bc->offerLater(held1(i), held), bridgeConn::Offer::taken);
  EXPECT_EQ(bc->offerLater(held1(1), held), bridgeConn::Offer::full);
  EXPECT_EQ(bc->offer(frameFor(5, "over")), bridgeConn::Offer::full);
  EXPECT_EQ(held.size(), bridgeConn::incomingCapacity - 1);
  runReady(b.io);
  EXPECT_EQ(bc->queued(), bridgeConn::incomingCapacity);  // none read yet
  bc->handOver(std::move(held));
  bc->remoteEnd();
  runReady(b.io);
  for (const auto& w : blocks) EXPECT_TRUE(w.expired());
  std::string got, want;
  for (std::size_t i = 0; i < bridgeConn::incomingCapacity; ++i) want += std::to_string(i) + ",";
  boost::system::error_code last;
  bool finished = false;
  asio::co_spawn(b.io, readToEnd(*bc, 64, got, last, finished), asio::detached);
  ASSERT_TRUE(runUntil(b.io, [&] { return finished; }));
  EXPECT_EQ(got, want);
  EXPECT_EQ(last, asio::error::eof);
  EXPECT_EQ(bc->queued(), 0u);
}

// A close that begins while the reader gives a full connection a moment to drain has the
// transport to itself: the transport then reads the server's answer alone, and the reader does
// not come back to read beside it.
TEST(BridgeConn, ACloseDuringADrainWaitReadsAlone) {
  // Never run: the connection on it takes none of its frames.
  auto connIo = std::make_unique<asio::io_context>(1);
  Limits limits;
  limits.closeWait = 2s;  // what ends the close: the fake server never answers it
  Bed b(limits, false, [&] { return asio::any_io_executor(connIo->get_executor()); });
  struct Drop {
    std::unique_ptr<asio::io_context>& io;
    ~Drop() { io.reset(); }  // the connection's work goes before the session's io_context
  } drop{connIo};
  b.ws->closeReads = true;
  b.ws->feed(false, R"({"type":"open","conn":5,"sni":"web.tunnel.test","peer":"192.0.2.1:1"})");
  for (std::size_t i = 0; i <= bridgeConn::incomingCapacity / 2; ++i)
    b.ws->feed(true, frameFor(5, std::to_string(i)));
  // Every message taken and no read under way: the reader waits for the connection.
  ASSERT_TRUE(runUntil(b.io, [&] { return b.ws->toRead.empty() && b.ws->readsUnderway == 0; }));
  bool closed = false;
  asio::co_spawn(
      b.io,
      [&]() -> asio::awaitable<void> {
        co_await b.s->close("shutdown");
        closed = true;
      },
      asio::detached);
  ASSERT_TRUE(runUntil(b.io, [&] { return closed; }));
  EXPECT_TRUE(b.ws->closedWith.has_value());
  EXPECT_TRUE(b.ws->aborted);
  EXPECT_EQ(b.ws->mostReads, 1u) << "a read began while the close was reading";
}

// A connection on a thread of its own: the read waiting for its input goes on in the hand-over
// itself, before work queued on that thread after the hand-over, and sees every frame of it.
TEST(BridgeConn, AHandOverGoesOnWithTheWaitingReadAtOnce) {
  asio::io_context connIo(1);
  Bed b({}, false, [&] { return asio::any_io_executor(connIo.get_executor()); });
  auto bc = std::make_shared<bridgeConn>(5, b.s, connIo.get_executor(), "192.0.2.1:1", "x", "");
  std::vector<std::string> order;
  std::string seen;
  asio::co_spawn(
      connIo,
      [&]() -> asio::awaitable<void> {
        auto [ec, n] = co_await bc->async_wait_input(use_tuple);
        EXPECT_FALSE(ec) << ec.message();
        order.push_back("read");
        char buf[64];
        while (std::size_t got = bc->takeInput(buf, sizeof buf)) seen.append(buf, got);
      },
      asio::detached);
  runReady(connIo);
  ASSERT_TRUE(order.empty());
  // "b," still in place in a received block, the others in frames of their own.
  std::vector<inFrame> held;
  ASSERT_EQ(bc->offerLater(frameBuf(frameFor(5, "a,")), held), bridgeConn::Offer::taken);
  const std::string inPlace = frameFor(5, "b,");
  auto block = std::make_shared<char[]>(inPlace.size());
  std::memcpy(block.get(), inPlace.data(), inPlace.size());
  ASSERT_EQ(
      bc->offerLater(wsframe::InPlace{block, std::string_view(block.get(), inPlace.size())}, held),
      bridgeConn::Offer::taken);
  ASSERT_EQ(bc->offerLater(frameBuf(frameFor(5, "c,")), held), bridgeConn::Offer::taken);
  bc->handOver(std::move(held));
  asio::post(connIo, [&] { order.push_back("queued after"); });
  ASSERT_TRUE(runUntil(connIo, [&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<std::string>{"read", "queued after"}));
  EXPECT_EQ(seen, "a,b,c,");
  EXPECT_EQ(bc->queued(), 0u);
}

TEST(Queues, ResetConnForUnknownIdStillSendsTheReset) {
  Bed b;
  b.s->resetConn(77, "upstream_io_error");
  b.s->endFromServer(78);    // nothing
  b.s->resetFromServer(79);  // nothing
  ASSERT_TRUE(runUntil(b.io, [&] { return b.ws->written.size() == 1; }));
  EXPECT_EQ(b.ws->written[0].second, R"({"type":"reset","conn":77,"code":"upstream_io_error"})");
}

}  // namespace
}  // namespace burrow::bridge
