// Items of many senders taken in turns: one item of each sender that has something waiting per
// turn, each sender's items in the order they came. So a sender with a deep queue holds back
// another's next item by at most one item. Not thread-safe.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

namespace devserver {

template <class Sender, class T>
class RoundRobin {
 public:
  void push(const Sender& s, T item) {
    auto& lane = lanes_[s];
    if (lane.items.empty()) turns_.push_back(s);
    lane.items.push_back(std::move(item));
    ++size_;
  }

  // The next item in turn; empty when nothing waits.
  std::optional<std::pair<Sender, T>> pop() {
    if (turns_.empty()) return std::nullopt;
    Sender s = std::move(turns_.front());
    turns_.pop_front();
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
      for (auto t = turns_.begin(); t != turns_.end(); ++t) {
        if (*t == s) {
          turns_.erase(t);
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
  // Senders with something waiting, each once, in turn order.
  std::deque<Sender> turns_;
  std::size_t size_ = 0;
};

}  // namespace devserver
