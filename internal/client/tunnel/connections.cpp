#include "internal/client/tunnel/connections.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>

namespace burrow::tunnel {

// The record's text fields are written under the registry's lock; bytes and state are atomics
// that the record's copies ignore until a snapshot or the finish reads them.
struct ConnectionRegistry::Entry {
  ConnectionRecord rec;
  std::atomic<std::uint64_t> up{0};
  std::atomic<std::uint64_t> down{0};
  std::atomic<ConnState> state{ConnState::handshake};
  bool finished = false;  // under the lock

  ConnectionRecord copy() const {
    ConnectionRecord r = rec;
    r.BytesUp = up.load(std::memory_order_relaxed);
    r.BytesDown = down.load(std::memory_order_relaxed);
    r.State = state.load(std::memory_order_relaxed);
    return r;
  }
};

namespace {

// Room every history slot gets up front, enough for the longest value of each kind that the
// bridge meets (a DNS name, a route label, an IPv6 address with port, a cipher or reset code),
// so that filling a slot copies into it and allocates nothing.
constexpr std::size_t kSlotName = 253, kSlotRoute = 63, kSlotAddress = 64, kSlotWord = 63;
constexpr std::size_t kKeptBuckets = 16;

// Copies from into a slot, keeping the slot's buffers when they have room.
void assignInto(ConnectionRecord& slot, const ConnectionRecord& from) {
  slot.Serial = from.Serial;
  slot.ID = from.ID;
  slot.Visitor.assign(from.Visitor);
  slot.Route.assign(from.Route);
  slot.SNI.assign(from.SNI);
  slot.ALPN.assign(from.ALPN);
  slot.TLSVersion.assign(from.TLSVersion);
  slot.Cipher.assign(from.Cipher);
  slot.BytesUp = from.BytesUp;
  slot.BytesDown = from.BytesDown;
  slot.Started = from.Started;
  slot.Finished = from.Finished;
  slot.State = from.State;
  slot.Ended.assign(from.Ended);
  slot.ResetByServer = from.ResetByServer;
}

}  // namespace

struct ConnectionRegistry::Shared {
  // The history is allocated whole here: records finished later, on whichever thread served
  // them, would otherwise leave small blocks of their own scattered through heaps that a burst
  // of connections grew, and each keeps its page from going back after the burst.
  Shared(const Clock* c, std::size_t h) : clock(c ? c : &systemClock()), history(h), ring(h) {
    for (auto& slot : ring) {
      slot.Visitor.reserve(kSlotAddress);
      slot.Route.reserve(kSlotRoute);
      slot.SNI.reserve(kSlotName);
      slot.ALPN.reserve(kSlotWord);
      slot.TLSVersion.reserve(kSlotWord);
      slot.Cipher.reserve(kSlotWord);
      slot.Ended.reserve(kSlotWord);
    }
  }
  const Clock* const clock;
  const std::size_t history;

  mutable std::mutex mu;  // guards everything below and the entries' text fields
  std::uint64_t serial = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<Entry>> live;
  // The finished connections: a ring of history slots, the oldest at head once it is full.
  std::vector<ConnectionRecord> ring;
  std::size_t head = 0, kept = 0;
  // Counters of every route; bytes of finished connections only, live ones are added on a copy.
  std::map<std::string, RouteCounters> routes;

  ConnectionRecord& nextSlot() {
    if (kept < history) return ring[(head + kept++) % history];
    ConnectionRecord& slot = ring[head];
    head = (head + 1) % history;
    return slot;
  }
};

ConnectionRegistry::ConnectionRegistry(const Clock* clock, std::size_t history)
    : shared_(std::make_shared<Shared>(clock, history)) {}

ConnectionRegistry::~ConnectionRegistry() = default;

std::unique_ptr<ConnectionRegistry::Tracker> ConnectionRegistry::open(std::uint32_t id,
                                                                      std::string visitor,
                                                                      std::string route,
                                                                      std::string sni) {
  auto e = std::make_shared<Entry>();
  e->rec.ID = id;
  e->rec.Visitor = std::move(visitor);
  e->rec.Route = std::move(route);
  e->rec.SNI = std::move(sni);
  e->rec.Started = shared_->clock->now();
  {
    std::lock_guard lock(shared_->mu);
    e->rec.Serial = ++shared_->serial;
    ++shared_->routes[e->rec.Route].Connections;
    shared_->live.emplace(e->rec.Serial, e);
  }
  return std::make_unique<Tracker>(shared_, std::move(e));
}

ConnectionsSnapshot ConnectionRegistry::Snapshot() const {
  ConnectionsSnapshot snap;
  {
    std::lock_guard lock(shared_->mu);
    snap.Opened = shared_->serial;
    snap.Routes = shared_->routes;
    snap.Live.reserve(shared_->live.size());
    for (const auto& [serial, e] : shared_->live) snap.Live.push_back(e->copy());
    snap.Finished.reserve(shared_->kept);
    for (std::size_t i = 0; i < shared_->kept; ++i)
      snap.Finished.push_back(shared_->ring[(shared_->head + i) % shared_->history]);
  }
  std::sort(
      snap.Live.begin(), snap.Live.end(),
      [](const ConnectionRecord& a, const ConnectionRecord& b) { return a.Serial < b.Serial; });
  for (const auto& r : snap.Live) {
    auto& c = snap.Routes[r.Route];
    c.BytesUp += r.BytesUp;
    c.BytesDown += r.BytesDown;
  }
  return snap;
}

// Tracker

ConnectionRegistry::Tracker::Tracker(std::shared_ptr<Shared> shared, std::shared_ptr<Entry> entry)
    : shared_(std::move(shared)), entry_(std::move(entry)) {}

ConnectionRegistry::Tracker::~Tracker() { finish(); }

void ConnectionRegistry::Tracker::addUp(std::uint64_t n) {
  entry_->up.fetch_add(n, std::memory_order_relaxed);
}

void ConnectionRegistry::Tracker::addDown(std::uint64_t n) {
  entry_->down.fetch_add(n, std::memory_order_relaxed);
}

void ConnectionRegistry::Tracker::setState(ConnState s) {
  // A finished connection stays closed.
  ConnState cur = entry_->state.load(std::memory_order_relaxed);
  while (cur != ConnState::closed &&
         !entry_->state.compare_exchange_weak(cur, s, std::memory_order_relaxed)) {
  }
}

void ConnectionRegistry::Tracker::handshakeDone(std::string alpn, std::string version,
                                                std::string cipher) {
  {
    std::lock_guard lock(shared_->mu);
    if (entry_->finished) return;
    entry_->rec.ALPN = std::move(alpn);
    entry_->rec.TLSVersion = std::move(version);
    entry_->rec.Cipher = std::move(cipher);
  }
  setState(ConnState::dialing);
}

void ConnectionRegistry::Tracker::noteReset(std::string_view code, bool byServer) {
  std::lock_guard lock(shared_->mu);
  if (entry_->finished || !entry_->rec.Ended.empty()) return;
  entry_->rec.Ended = code.empty() ? std::string("reset") : std::string(code);
  entry_->rec.ResetByServer = byServer;
}

void ConnectionRegistry::Tracker::finish() {
  const Time now = shared_->clock->now();
  std::lock_guard lock(shared_->mu);
  if (entry_->finished) return;
  entry_->finished = true;
  entry_->state.store(ConnState::closed, std::memory_order_relaxed);
  // Filled in place, so that finishing allocates nothing.
  ConnectionRecord& r = entry_->rec;
  r.BytesUp = entry_->up.load(std::memory_order_relaxed);
  r.BytesDown = entry_->down.load(std::memory_order_relaxed);
  r.State = ConnState::closed;
  r.Finished = now;
  if (r.Ended.empty()) r.Ended = "end";
  auto& c = shared_->routes[r.Route];
  c.BytesUp += r.BytesUp;
  c.BytesDown += r.BytesDown;
  if (r.reset()) ++c.Errors;
  if (shared_->history > 0) assignInto(shared_->nextSlot(), r);
  shared_->live.erase(r.Serial);
  // The table's buckets, grown by a burst, go once nothing is live rather than staying behind
  // among the burst's freed memory.
  if (shared_->live.empty() && shared_->live.bucket_count() > kKeptBuckets)
    shared_->live = decltype(shared_->live)();
}

std::uint64_t ConnectionRegistry::Tracker::serial() const { return entry_->rec.Serial; }

}  // namespace burrow::tunnel
