// Live and recently finished bridged connections, and per-route counters, as the window shows
// them. Free of Asio and Qt: the bridge reports into a ConnectionRegistry from the run's thread,
// the owner takes a Snapshot from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/client/common/clock.h"

namespace burrow::tunnel {

// Where serving a connection has got to.
enum class ConnState : std::uint8_t { handshake, dialing, open, closing, closed };

constexpr std::string_view stateName(ConnState s) {
  switch (s) {
    case ConnState::handshake:
      return "handshake";
    case ConnState::dialing:
      return "dialing";
    case ConnState::open:
      return "open";
    case ConnState::closing:
      return "closing";
    case ConnState::closed:
      return "closed";
  }
  return "closed";
}

struct ConnectionRecord {
  std::uint64_t Serial = 0;  // unique per registry, in the order of opening
  std::uint32_t ID = 0;      // the bridge's connection id; the server reuses ids
  std::string Visitor;       // the visitor's address as the server reported it (host:port)
  std::string Route;
  std::string SNI;
  std::string ALPN;        // negotiated with the visitor; empty before the handshake or when none
  std::string TLSVersion;  // "TLSv1.3" and the like, once the handshake is done
  std::string Cipher;
  std::uint64_t BytesUp = 0;    // visitor to target
  std::uint64_t BytesDown = 0;  // target to visitor
  Time Started{};
  Time Finished{};  // zero while live
  ConnState State = ConnState::handshake;
  // "end" for a connection that ended without a reset, else the first reset code sent or
  // received; empty while live.
  std::string Ended;
  bool ResetByServer = false;  // Ended is the code of a reset the server sent

  bool live() const { return State != ConnState::closed; }
  bool reset() const { return !Ended.empty() && Ended != "end"; }
  bool operator==(const ConnectionRecord&) const = default;
};

struct RouteCounters {
  std::uint64_t Connections = 0;  // accepted opens
  std::uint64_t BytesUp = 0;
  std::uint64_t BytesDown = 0;
  std::uint64_t Errors = 0;  // connections that ended with a reset
  bool operator==(const RouteCounters&) const = default;
};

struct ConnectionsSnapshot {
  std::vector<ConnectionRecord> Live;      // in the order of opening
  std::vector<ConnectionRecord> Finished;  // the most recent, oldest first
  std::map<std::string, RouteCounters> Routes;
  std::uint64_t Opened = 0;  // every connection the registry has seen
  bool operator==(const ConnectionsSnapshot&) const = default;
};

// How many finished connections a registry keeps.
inline constexpr std::size_t finishedHistory = 100;

// Thread-safe. Opening and finishing a connection take a short lock; byte counts are relaxed
// atomics, so the copy loops never lock.
class ConnectionRegistry {
  struct Shared;
  struct Entry;

 public:
  // One connection's handle, used by its serving task. Finishes the connection when it goes,
  // if nobody did before.
  class Tracker {
   public:
    Tracker(std::shared_ptr<Shared> shared, std::shared_ptr<Entry> entry);
    ~Tracker();
    Tracker(const Tracker&) = delete;
    Tracker& operator=(const Tracker&) = delete;

    void addUp(std::uint64_t n);
    void addDown(std::uint64_t n);
    void setState(ConnState s);
    // What the handshake settled; the state moves on to dialing.
    void handshakeDone(std::string alpn, std::string version, std::string cipher);
    // The first reset decides how the connection ended; later ones change nothing.
    void noteReset(std::string_view code, bool byServer = false);
    // Moves the connection to the finished ones; once.
    void finish();
    std::uint64_t serial() const;

   private:
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Entry> entry_;
  };

  explicit ConnectionRegistry(const Clock* clock = &systemClock(),
                              std::size_t history = finishedHistory);
  ~ConnectionRegistry();
  ConnectionRegistry(const ConnectionRegistry&) = delete;
  ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

  // A new live connection in the handshake state, started now by the registry's clock.
  std::unique_ptr<Tracker> open(std::uint32_t id, std::string visitor, std::string route,
                                std::string sni);
  // A copy of everything; live byte counts as of the moment of the copy.
  ConnectionsSnapshot Snapshot() const;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace burrow::tunnel
