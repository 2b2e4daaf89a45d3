#include "internal/client/tunnel/connections.h"

#include <algorithm>
#include <atomic>
#include <deque>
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

struct ConnectionRegistry::Shared {
  Shared(const Clock* c, std::size_t h) : clock(c ? c : &systemClock()), history(h) {}
  const Clock* const clock;
  const std::size_t history;

  mutable std::mutex mu;  // guards everything below and the entries' text fields
  std::uint64_t serial = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<Entry>> live;
  std::deque<ConnectionRecord> finished;
  // Counters of every route; bytes of finished connections only, live ones are added on a copy.
  std::map<std::string, RouteCounters> routes;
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
    snap.Finished.assign(shared_->finished.begin(), shared_->finished.end());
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
  ConnectionRecord r = entry_->copy();
  r.Finished = now;
  if (r.Ended.empty()) r.Ended = "end";
  auto& c = shared_->routes[r.Route];
  c.BytesUp += r.BytesUp;
  c.BytesDown += r.BytesDown;
  if (r.reset()) ++c.Errors;
  shared_->live.erase(r.Serial);
  if (shared_->history == 0) return;
  if (shared_->finished.size() >= shared_->history) shared_->finished.pop_front();
  shared_->finished.push_back(std::move(r));
}

std::uint64_t ConnectionRegistry::Tracker::serial() const { return entry_->rec.Serial; }

}  // namespace burrow::tunnel
