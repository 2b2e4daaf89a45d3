// The connection registry: records, the bounded history, per-route counters, and snapshots taken
// while other threads count.
#include "internal/client/tunnel/connections.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "tests/support/clocks.h"
#include "tests/support/count_allocations.h"

namespace burrow::tunnel {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RouteCounters; inside the unnamed namespace below it would not be found, and a failed comparison
// would fall back to a generic dump.
void PrintTo(const RouteCounters& c, std::ostream* os) {
  *os << "{conns " << c.Connections << ", up " << c.BytesUp << ", down " << c.BytesDown
      << ", errors " << c.Errors << "}";
}

namespace {

using namespace std::chrono_literals;

using testsupport::ManualClock;

TEST(ConnectionRegistry, LiveRecordCarriesWhatServingLearnt) {
  ManualClock clock;
  ConnectionRegistry reg(&clock);
  // The manual clock moves only through advance(), so this reading can be compared exactly with
  // Started, and with Finished once 3s are added.
  const Time opened = clock.now();
  auto t = reg.open(7, "203.0.113.9:51000", "web", "web.example.test");
  auto snap = reg.Snapshot();
  ASSERT_EQ(snap.Live.size(), 1u);
  EXPECT_EQ(snap.Live[0].State, ConnState::handshake);
  EXPECT_EQ(snap.Live[0].ALPN, "");

  t->handshakeDone("http/1.1", "TLSv1.3", "TLS_AES_128_GCM_SHA256");
  EXPECT_EQ(reg.Snapshot().Live[0].State, ConnState::dialing);
  t->setState(ConnState::open);
  t->addUp(100);
  t->addUp(23);
  t->addDown(4096);
  clock.advance(3s);

  snap = reg.Snapshot();
  ASSERT_EQ(snap.Live.size(), 1u);
  const ConnectionRecord& r = snap.Live[0];
  EXPECT_EQ(r.ID, 7u);
  EXPECT_EQ(r.Serial, 1u);
  EXPECT_EQ(r.Visitor, "203.0.113.9:51000");
  EXPECT_EQ(r.Route, "web");
  EXPECT_EQ(r.SNI, "web.example.test");
  EXPECT_EQ(r.ALPN, "http/1.1");
  EXPECT_EQ(r.TLSVersion, "TLSv1.3");
  EXPECT_EQ(r.Cipher, "TLS_AES_128_GCM_SHA256");
  EXPECT_EQ(r.BytesUp, 123u);
  EXPECT_EQ(r.BytesDown, 4096u);
  EXPECT_EQ(r.Started, opened);
  EXPECT_EQ(r.Finished, Time{});
  EXPECT_EQ(r.State, ConnState::open);
  EXPECT_TRUE(r.live());
  EXPECT_EQ(r.Ended, "");
  EXPECT_TRUE(snap.Finished.empty());
  // The route's totals already include a connection that is still live. The same four numbers are
  // expected again after finish(), so moving the record must neither lose its bytes nor count them
  // twice.
  EXPECT_EQ(snap.Routes["web"], (RouteCounters{1, 123, 4096, 0}));

  t->finish();
  snap = reg.Snapshot();
  EXPECT_TRUE(snap.Live.empty());
  ASSERT_EQ(snap.Finished.size(), 1u);
  EXPECT_EQ(snap.Finished[0].State, ConnState::closed);
  EXPECT_EQ(snap.Finished[0].Ended, "end");
  EXPECT_EQ(snap.Finished[0].Finished, opened + 3s);
  EXPECT_EQ(snap.Finished[0].BytesUp, 123u);
  EXPECT_EQ(snap.Routes["web"], (RouteCounters{1, 123, 4096, 0}));
  // Finished stays finished: nothing after it changes the record.
  t->setState(ConnState::open);
  // Whole records are compared afterwards, so a late state, reset code or second finish that
  // altered even one field of the finished record would show.
  t->noteReset("io_error");
  t->finish();
  EXPECT_EQ(reg.Snapshot().Finished, snap.Finished);
}

TEST(ConnectionRegistry, HowConnectionsEnd) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, bool>> resets;  // code, by the server
    std::string ended;
    bool byServer;
  };
  // Each case lists the resets in the order they are noted. An empty code from the server has to
  // come out as "reset", because an empty Ended means that no reset has been noted yet.
  const Case cases[] = {
      {"clean", {}, "end", false},
      {"reset sent", {{"upstream_connect_failed", false}}, "upstream_connect_failed", false},
      {"first reset wins",
       {{"upstream_io_error", false}, {"io_error", false}},
       "upstream_io_error",
       false},
      {"reset received, answered",
       {{"visitor_gone", true}, {"io_error", false}},
       "visitor_gone",
       true},
      {"reset received without code", {{"", true}}, "reset", true},
  };
  // One registry serves all the cases, so its error counter runs on from case to case and is
  // compared with a running total, not with 0 or 1.
  ConnectionRegistry reg;
  std::uint64_t errors = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = reg.open(1, "v", "r", "s");
    for (const auto& [code, byServer] : c.resets) t->noteReset(code, byServer);
    // A reset shows while the connection is still being torn down.
    EXPECT_EQ(reg.Snapshot().Live.back().Ended, c.resets.empty() ? "" : c.ended);
    t->finish();
    const auto snap = reg.Snapshot();
    EXPECT_EQ(snap.Finished.back().Ended, c.ended);
    EXPECT_EQ(snap.Finished.back().ResetByServer, c.byServer);
    EXPECT_EQ(snap.Finished.back().reset(), c.ended != "end");
    // A connection adds at most one error however many resets it noted: the total goes 0, 1, 2, 3,
    // 4 over the five cases, although two of them note two resets.
    if (c.ended != "end") ++errors;
    EXPECT_EQ(snap.Routes.at("r").Errors, errors);
  }
}

TEST(ConnectionRegistry, DroppedTrackerFinishesItsConnection) {
  ConnectionRegistry reg;
  {
    // No finish() here: leaving the inner block destroys the tracker, and its destructor has to
    // move the record, with the 5 bytes, to the finished ones.
    auto t = reg.open(3, "v", "r", "s");
    t->addDown(5);
  }
  auto snap = reg.Snapshot();
  EXPECT_TRUE(snap.Live.empty());
  ASSERT_EQ(snap.Finished.size(), 1u);
  EXPECT_EQ(snap.Finished[0].BytesDown, 5u);
}

TEST(ConnectionRegistry, KeepsTheLastHundredFinished) {
  ConnectionRegistry reg;
  ASSERT_EQ(finishedHistory, 100u);
  auto live = reg.open(0, "v", "keep", "s");  // live connections are never dropped
  for (std::uint32_t i = 1; i <= 250; ++i) {
    auto t = reg.open(i, "v", i % 2 ? "odd" : "even", "s");
    t->addUp(i);
    // The multiples of ten up to 250 are 25 ids, all even, so the "even" route ends with 25 errors
    // and "odd" with none.
    if (i % 10 == 0) t->noteReset("idle_timeout");
    t->finish();
  }
  const auto snap = reg.Snapshot();
  EXPECT_EQ(snap.Opened, 251u);
  ASSERT_EQ(snap.Live.size(), 1u);
  EXPECT_EQ(snap.Live[0].Route, "keep");
  ASSERT_EQ(snap.Finished.size(), 100u);
  // Of 250 finished connections the last 100 stay: 250 - 100 + 1 = 151 is the oldest id left.
  EXPECT_EQ(snap.Finished.front().ID, 151u);  // oldest first
  EXPECT_EQ(snap.Finished.back().ID, 250u);
  for (std::size_t i = 1; i < snap.Finished.size(); ++i)
    EXPECT_LT(snap.Finished[i - 1].Serial, snap.Finished[i].Serial);

  // The counters cover every connection, also those the history has dropped.
  std::uint64_t oddBytes = 0, evenBytes = 0;
  // The conditional picks which sum to add to. Odd ids give 15625 bytes and even ones 15750,
  // including the 150 connections no longer in the history.
  for (std::uint64_t i = 1; i <= 250; ++i) (i % 2 ? oddBytes : evenBytes) += i;
  EXPECT_EQ(snap.Routes.at("odd"), (RouteCounters{125, oddBytes, 0, 0}));
  EXPECT_EQ(snap.Routes.at("even"), (RouteCounters{125, evenBytes, 0, 25}));
  EXPECT_EQ(snap.Routes.at("keep"), (RouteCounters{1, 0, 0, 0}));
}

// The history is allocated when the registry is made: finishing connections copies into its
// slots, also once it wraps around and for values as long as the bridge ever meets.
TEST(ConnectionRegistry, FinishingAllocatesNothing) {
  ManualClock clock;
  // With room for 4 and 10 connections finishing, the history wraps twice, so both first use and
  // reuse of a slot fall into the counted stretch.
  ConnectionRegistry reg(&clock, 4);
  // Three labels of 63 characters, one of 61 and three dots make 253, the longest host name DNS
  // allows in text form.
  const std::string longName = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                               std::string(63, 'c') + "." + std::string(61, 'd');
  ASSERT_EQ(longName.size(), 253u);
  // The trackers are held here so that all ten connections are opened first and nothing but
  // finishing happens while allocations are counted.
  std::vector<std::unique_ptr<ConnectionRegistry::Tracker>> ts;
  for (std::uint32_t i = 0; i < 10; ++i) {
    auto t =
        reg.open(i, "[2001:db8:ffff:ffff:ffff:ffff:ffff:" + std::to_string(1000 + i) + "]:65535",
                 std::string(63, 'r'), i % 2 ? longName : "web.tunnel-0123456789.example.test");
    t->handshakeDone("http/1.1", "TLSv1.3", "TLS_CHACHA20_POLY1305_SHA256");
    t->addUp(i);
    // Ids 0, 3, 6 and 9 are reset, the odd ones among them (3 and 9) by the server. In the four
    // records kept, 6 and 9 therefore show the code and 7 and 8 show "end".
    if (i % 3 == 0) t->noteReset("upstream_connect_failed", i % 2);
    ts.push_back(std::move(t));
  }
  clock.advance(5s);
  // Counting covers just the finish() loop. Opening and taking a snapshot build strings and
  // vectors, and the assertion itself may allocate, so they stay outside.
  testsupport::countAllocations = true;
  for (auto& t : ts) t->finish();
  testsupport::countAllocations = false;
  EXPECT_EQ(testsupport::allocations, 0u);

  const auto snap = reg.Snapshot();
  EXPECT_TRUE(snap.Live.empty());
  ASSERT_EQ(snap.Finished.size(), 4u);
  for (std::size_t k = 0; k < 4; ++k) {
    const auto& r = snap.Finished[k];
    const std::uint32_t i = 6 + static_cast<std::uint32_t>(k);  // the last four, oldest first
    EXPECT_EQ(r.ID, i);
    // Serials start at 1 while the ids here start at 0, hence the offset of one.
    EXPECT_EQ(r.Serial, i + 1u);
    EXPECT_EQ(r.Visitor,
              "[2001:db8:ffff:ffff:ffff:ffff:ffff:" + std::to_string(1000 + i) + "]:65535");
    EXPECT_EQ(r.Route, std::string(63, 'r'));
    EXPECT_EQ(r.SNI, i % 2 ? longName : "web.tunnel-0123456789.example.test");
    EXPECT_EQ(r.ALPN, "http/1.1");
    EXPECT_EQ(r.TLSVersion, "TLSv1.3");
    EXPECT_EQ(r.Cipher, "TLS_CHACHA20_POLY1305_SHA256");
    EXPECT_EQ(r.BytesUp, i);
    EXPECT_EQ(r.Finished - r.Started, 5s);
    EXPECT_EQ(r.State, ConnState::closed);
    EXPECT_EQ(r.Ended, i % 3 == 0 ? "upstream_connect_failed" : "end");
    EXPECT_EQ(r.ResetByServer, i % 3 == 0 && i % 2 == 1);
  }
}

// A value longer than a slot's room is still kept whole (the slot grows).
TEST(ConnectionRegistry, LongerValuesThanTheRoomAreKeptWhole) {
  // Room for two and three connections: the third displaces the first, so an oversized value is
  // also written over an earlier oversized one. The number appended to Visitor tells which records
  // remained.
  ConnectionRegistry reg(&systemClock(), 2);
  const std::string huge(1000, 'x');
  for (std::uint32_t i = 0; i < 3; ++i) {
    auto t = reg.open(i, huge + std::to_string(i), "r", huge);
    t->handshakeDone(huge, "TLSv1.2", huge);
    t->noteReset(huge);
    t->finish();
  }
  const auto snap = reg.Snapshot();
  ASSERT_EQ(snap.Finished.size(), 2u);
  EXPECT_EQ(snap.Finished[0].Visitor, huge + "1");
  EXPECT_EQ(snap.Finished[1].Visitor, huge + "2");
  for (const auto& r : snap.Finished) {
    EXPECT_EQ(r.SNI, huge);
    EXPECT_EQ(r.ALPN, huge);
    EXPECT_EQ(r.Cipher, huge);
    EXPECT_EQ(r.Ended, huge);
  }
}

TEST(ConnectionRegistry, LiveRowsInTheOrderOfOpening) {
  ConnectionRegistry reg;
  std::vector<std::unique_ptr<ConnectionRegistry::Tracker>> ts;
  // The ids are out of order and 9 comes twice, so a registry that sorted or keyed its live rows
  // by id would fail. Serials are 1 to 4; finishing the second leaves 1, 3 and 4.
  for (std::uint32_t id : {9u, 3u, 9u, 1u}) ts.push_back(reg.open(id, "v", "r", "s"));
  ts[1]->finish();
  const auto snap = reg.Snapshot();
  ASSERT_EQ(snap.Live.size(), 3u);
  EXPECT_EQ(snap.Live[0].ID, 9u);
  EXPECT_EQ(snap.Live[1].ID, 9u);  // a reused id is another connection
  EXPECT_EQ(snap.Live[2].ID, 1u);
  EXPECT_LT(snap.Live[0].Serial, snap.Live[1].Serial);
}

// Copy loops count while a reader takes snapshots; every count arrives and no snapshot goes
// backwards (run under the thread sanitizer too).
TEST(ConnectionRegistry, SnapshotsWhileCounting) {
  ConnectionRegistry reg;
  constexpr int kThreads = 4, kConns = 32, kChunks = 500;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> workers;
  for (int w = 0; w < kThreads; ++w) {
    // The worker number is captured by value, since the loop changes w while the threads already
    // run; everything else is shared by reference and outlives them through the join below.
    workers.emplace_back([&, w] {
      for (int c = 0; c < kConns; ++c) {
        auto t =
            reg.open(static_cast<std::uint32_t>(w * 1000 + c), "v", "r" + std::to_string(w), "s");
        t->handshakeDone("http/1.1", "TLSv1.3", "x");
        t->setState(ConnState::open);
        for (int i = 0; i < kChunks; ++i) {
          t->addUp(3);
          t->addDown(5);
        }
        t->setState(ConnState::closing);
        // Connections 0, 4, ... 28 of each worker are reset: 8 of 32, the kConns / 4 expected at
        // the end.
        if (c % 4 == 0) t->noteReset("io_error");
        t->finish();
      }
      --running;
    });
  }
  std::map<std::string, RouteCounters> last;
  int snapshots = 0;
  // The second condition guarantees ten snapshots even when the workers finish before the reader
  // gets going.
  while (running.load() > 0 || snapshots < 10) {
    const auto snap = reg.Snapshot();
    ++snapshots;
    for (const auto& [route, c] : snap.Routes) {
      // A route seen for the first time starts from zero counters. Later totals may not fall,
      // which would happen if a connection were missing from the sum while it moves from live to
      // finished.
      auto& prev = last[route];
      EXPECT_GE(c.BytesUp, prev.BytesUp);
      EXPECT_GE(c.BytesDown, prev.BytesDown);
      EXPECT_GE(c.Connections, prev.Connections);
      prev = c;
    }
    // Each worker finishes its connection before opening the next, so at most one per thread is
    // live at any moment.
    EXPECT_LE(snap.Live.size(), static_cast<std::size_t>(kThreads));
  }
  // Joining first makes the exact totals below valid: after it, no thread can still be counting.
  for (auto& t : workers) t.join();
  const auto snap = reg.Snapshot();
  EXPECT_TRUE(snap.Live.empty());
  // 4 workers with 32 connections each finish 128, more than the history holds, so it must be
  // exactly full.
  EXPECT_EQ(snap.Finished.size(), finishedHistory);
  for (int w = 0; w < kThreads; ++w) {
    // Each worker has its own route, so a lost count can be traced to a thread: 3 * 500 * 32 =
    // 48000 bytes up, 80000 down and 8 errors.
    EXPECT_EQ(
        snap.Routes.at("r" + std::to_string(w)),
        (RouteCounters{kConns, 3ull * kChunks * kConns, 5ull * kChunks * kConns, kConns / 4}));
  }
}

}  // namespace
}  // namespace burrow::tunnel
