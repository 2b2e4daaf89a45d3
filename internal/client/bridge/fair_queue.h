// The session's outgoing data messages: each connection's in the order they were queued, the
// connections served in turn, so that a short answer on one stream does not wait behind
// megabytes that other streams queued before it. A quick message (small) of a connection that
// had nothing queued goes ahead of the turns, alternating with them while both wait, so that it
// need not wait for one message of every busy connection either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "internal/client/bridge/frames.h"

namespace burrow::bridge {

template <class T>
class fairQueue {
 public:
  // Lanes of connections that have gone quiet are kept for reuse up to this many; past it the
  // empty ones are dropped.
  static constexpr std::size_t kKeptLanes = 512;

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Connections with messages queued.
  std::size_t queuedConns() const { return turns_.size() + quick_.size(); }

  void push(std::uint32_t conn, T v, bool quick = false) {
    if (lanes_.size() >= kKeptLanes && !lanes_.contains(conn)) sweep();
    lane& l = lanes_[conn];
    if (l.q.empty()) (quick ? quick_ : turns_).push_back(conn);
    l.q.push_back(std::move(v));
    ++count_;
  }

  // The next message of the connection whose turn it is; the queue must not be empty.
  T pop() {
    const bool quick = !quick_.empty() && (turns_.empty() || !lastQuick_);
    auto& from = quick ? quick_ : turns_;
    std::uint32_t conn = from.front();
    from.pop_front();
    // Only while quick ones keep waiting: one that comes later need not wait for a turn.
    lastQuick_ = quick && !quick_.empty();
    lane& l = lanes_.find(conn)->second;
    T v = std::move(l.q.front());
    l.q.pop_front();
    if (!l.q.empty()) turns_.push_back(conn);
    --count_;
    return v;
  }

  void clear() {
    lanes_.clear();
    turns_.clear();
    quick_.clear();
    count_ = 0;
  }

  // Drops the lanes of connections with nothing queued, and with nothing queued at all the
  // tables' own room too: after a burst of connections they would keep small blocks scattered
  // through the memory the burst used, which then cannot go back.
  void dropQuietLanes() {
    if (count_ > 0) return sweep();
    lanes_ = decltype(lanes_)();
    turns_ = decltype(turns_)();
    quick_ = decltype(quick_)();
  }
  std::size_t lanes() const { return lanes_.size(); }

 private:
  struct lane {
    ring<T> q;
  };

  void sweep() {
    std::erase_if(lanes_, [](const auto& entry) { return entry.second.q.empty(); });
  }

  std::unordered_map<std::uint32_t, lane> lanes_;
  ring<std::uint32_t> turns_;  // connections with messages queued, next turn first
  ring<std::uint32_t> quick_;  // the same for quick messages of connections that had none
  bool lastQuick_ = false;     // the last message taken was a quick one, and more wait
  std::size_t count_ = 0;
};

}  // namespace burrow::bridge
