#include "internal/client/bridge/frames.h"

namespace burrow::bridge {

void frameBuf::release() {
  if (auto* pool = std::exchange(pool_, nullptr)) pool->give(std::move(bytes_));
  bytes_ = std::string();
  front_ = 0;
}

framePool::framePool(std::size_t maxIdle, std::size_t capacity)
    : maxIdle_(maxIdle), capacity_(capacity) {
  idle_.reserve(maxIdle_);
}

frameBuf framePool::take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      std::string s = std::move(idle_.back());
      idle_.pop_back();
      return frameBuf(std::move(s), this);
    }
    ++allocated_;
  }
  std::string s;
  s.reserve(capacity_ + frameHeadRoom);
  return frameBuf(std::move(s), this);
}

void framePool::give(std::string&& bytes) {
  // A buffer that lost its room (moved from) or grew far beyond it is not worth keeping.
  if (bytes.capacity() < capacity_ + frameHeadRoom || bytes.capacity() > 2 * capacity_) return;
  // The bytes stay as they are: whoever takes the buffer sets its size, and growing it back
  // to a size it had costs no fill.
  std::string keep = std::move(bytes);
  std::lock_guard lock(mu_);
  if (idle_.size() < maxIdle_) idle_.push_back(std::move(keep));
  // Otherwise keep dies here, after the lock.
}

void framePool::trim() {
  std::vector<std::string> drop;
  {
    std::lock_guard lock(mu_);
    drop = std::move(idle_);
    idle_ = std::vector<std::string>();
    idle_.reserve(maxIdle_);
  }
}

std::size_t framePool::idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

std::size_t framePool::allocated() const {
  std::lock_guard lock(mu_);
  return allocated_;
}

}  // namespace burrow::bridge
