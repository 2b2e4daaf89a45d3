// Items of many senders taken in turns: one item of each sender that has something waiting per
// turn, each sender's items in the order they came. So a sender with a deep queue holds back
// another's next item by at most one item. An item pushed as quick (small, say) by a sender that
// had nothing waiting goes ahead of the turns: a short request of a quiet sender need not wait
// for one item of every busy one. Quick turns and ordinary ones alternate while both wait, so
// that busy senders still move on however many quiet ones there are; after its quick turn a
// sender with more waiting joins the ordinary turns. Not thread-safe.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

namespace devserver {

template <class Sender, class T>
class RoundRobin {
 public:
  void push(const Sender& s, T item, bool quick = false) {
    auto& lane = lanes_[s];
    if (lane.items.empty()) (quick ? quick_ : turns_).push_back(s);
    lane.items.push_back(std::move(item));
    ++size_;
  }

  // The next item in turn; empty when nothing waits.
  std::optional<std::pair<Sender, T>> pop() {
    if (turns_.empty() && quick_.empty()) return std::nullopt;
    const bool quick = !quick_.empty() && (turns_.empty() || !lastQuick_);
    auto& from = quick ? quick_ : turns_;
    Sender s = std::move(from.front());
    from.pop_front();
    // Only while quick ones keep waiting: one that comes later need not wait for a turn.
    lastQuick_ = quick && !quick_.empty();
    auto it = lanes_.find(s);
    auto& lane = it->second;
    std::pair<Sender, T> out{s, std::move(lane.items.front())};
    lane.items.pop_front();
    --size_;
    if (!lane.items.empty()) {
      turns_.push_back(std::move(s));
    } else if (lane.finished) {
      lanes_.erase(it);
    }
    return out;
  }

  // The sender sends no more: its lane goes once what it holds has been taken. A lane stays
  // otherwise (empty), so that a steady sender allocates nothing per item.
  void finish(const Sender& s) {
    auto it = lanes_.find(s);
    if (it == lanes_.end()) return;
    if (it->second.items.empty()) {
      lanes_.erase(it);
    } else {
      it->second.finished = true;
    }
  }

  // Takes the sender's waiting items out of turn (for its reset), in order.
  std::deque<T> drop(const Sender& s) {
    auto it = lanes_.find(s);
    if (it == lanes_.end()) return {};
    auto items = std::move(it->second.items);
    lanes_.erase(it);
    size_ -= items.size();
    if (!items.empty()) {
      for (auto* q : {&turns_, &quick_}) {
        if (auto t = std::find(q->begin(), q->end(), s); t != q->end()) {
          q->erase(t);
          break;
        }
      }
    }
    return items;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t waiting(const Sender& s) const {
    auto it = lanes_.find(s);
    return it == lanes_.end() ? 0 : it->second.items.size();
  }
  std::size_t lanes() const { return lanes_.size(); }

 private:
  struct Lane {
    std::deque<T> items;
    bool finished = false;
  };
  std::unordered_map<Sender, Lane> lanes_;
  // Senders with something waiting, each once in one of the two, in turn order.
  std::deque<Sender> turns_;
  std::deque<Sender> quick_;
  bool lastQuick_ = false;  // the last item taken was a quick one, and more wait
  std::size_t size_ = 0;
};

}  // namespace devserver
