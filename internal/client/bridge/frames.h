// Buffers of the bridge's data path: frames and copy buffers come from a bounded pool and go
// back to it when dropped, so that relaying allocates nothing per frame once it runs; a small
// ring replaces the queues' deques, which allocate as they move.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace burrow::bridge {

class framePool;

// Room that an outgoing frame keeps in front of its bytes, so that the bridge's WebSocket header
// can be put right before them (the longest a client writes).
inline constexpr std::size_t frameHeadRoom = 14;

// The bytes of one frame (or a copy buffer). One taken from a pool goes back to it when it is
// destroyed or assigned over; one made from a string is simply freed. The frame may begin past
// the front of its storage (front()): the bytes before it are room for a header.
class frameBuf {
 public:
  frameBuf() = default;
  // Unpooled: control messages, and frames that tests build.
  frameBuf(std::string bytes) : bytes_(std::move(bytes)) {}  // NOLINT: implicit on purpose
  frameBuf(frameBuf&& o) noexcept
      : bytes_(std::move(o.bytes_)),
        pool_(std::exchange(o.pool_, {})),
        front_(std::exchange(o.front_, 0)) {}
  frameBuf& operator=(frameBuf&& o) noexcept {
    if (this != &o) {
      release();
      bytes_ = std::move(o.bytes_);
      pool_ = std::exchange(o.pool_, nullptr);
      front_ = std::exchange(o.front_, 0);
    }
    return *this;
  }
  frameBuf(const frameBuf&) = delete;
  frameBuf& operator=(const frameBuf&) = delete;
  ~frameBuf() { release(); }

  // The whole storage, room included.
  std::string& bytes() { return bytes_; }
  const std::string& bytes() const { return bytes_; }
  // The frame: the storage from front() on.
  const char* data() const { return bytes_.data() + front_; }
  char* data() { return bytes_.data() + front_; }
  std::size_t size() const { return bytes_.size() - front_; }
  bool empty() const { return bytes_.size() == front_; }
  bool pooled() const { return pool_ != nullptr; }
  // Where the frame begins in bytes(); at most bytes().size().
  std::size_t front() const { return front_; }
  void setFront(std::size_t at) { front_ = at; }
  // Gives the buffer back now (to its pool, if any) and leaves this one empty.
  void release();

 private:
  friend class framePool;
  frameBuf(std::string bytes, framePool* pool) : bytes_(std::move(bytes)), pool_(pool) {}

  std::string bytes_;
  framePool* pool_ = nullptr;
  std::size_t front_ = 0;
};

// A bounded free list of buffers of one capacity. Taking and giving back are safe from any
// thread. The pool must outlive every buffer taken from it: the session owns it, and whatever
// holds a frame holds the session.
class framePool {
 public:
  // Keeps at most maxIdle buffers between uses; a buffer given back beyond that is freed.
  framePool(std::size_t maxIdle, std::size_t capacity);
  framePool(const framePool&) = delete;
  framePool& operator=(const framePool&) = delete;

  // A buffer of at least capacity() bytes of room, and frameHeadRoom more for a header in front;
  // its contents are left from its last use, so the taker sets its size.
  frameBuf take();
  // Frees every idle buffer (for when the bridge has nothing to carry for a while).
  void trim();

  std::size_t capacity() const { return capacity_; }
  std::size_t idle() const;
  // Buffers allocated since the pool was made.
  std::size_t allocated() const;

 private:
  friend class frameBuf;
  void give(std::string&& bytes);

  const std::size_t maxIdle_;
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::vector<std::string> idle_;  // room for maxIdle_ reserved up front
  std::size_t allocated_ = 0;
};

// A FIFO on one growing array: push and pop move no memory once it has grown to the queue's
// size.
template <class T>
class ring {
 public:
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  T& front() { return slots_[head_]; }
  void push_back(T v) {
    if (count_ == slots_.size()) grow();
    slots_[(head_ + count_) % slots_.size()] = std::move(v);
    ++count_;
  }
  void pop_front() {
    slots_[head_] = T();
    head_ = (head_ + 1) % slots_.size();
    --count_;
  }
  void clear() {
    while (!empty()) pop_front();
    head_ = 0;
  }

 private:
  void grow() {
    std::vector<T> next(slots_.empty() ? 4 : 2 * slots_.size());
    for (std::size_t i = 0; i < count_; ++i)
      next[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_ = std::move(next);
    head_ = 0;
  }

  std::vector<T> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace burrow::bridge
