// Memory that a burst of connections would leave behind. After a burst the heaps hold mostly
// free memory, but a page goes back to the system only when nothing on it is still in use: a
// few small blocks that outlive the burst, scattered through it, keep megabytes resident.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <mutex>
#include <vector>

namespace burrow {

// Makes io's reactor allocate its state for n sockets now. The reactor keeps the state of a
// closed socket for the next one and never frees it, so state first made for a burst of
// connections would stay behind among the burst's freed memory.
void reserveSocketStates(boost::asio::io_context& io, std::size_t n);

// Blocks taken out of threads' allocator caches. glibc keeps a few freed blocks of each small
// size for each thread, which a trim does not touch: a thread that served a burst keeps
// hundreds of them, each holding its page. Thread-safe.
class CachedBlocks {
 public:
  CachedBlocks() = default;
  CachedBlocks(const CachedBlocks&) = delete;
  CachedBlocks& operator=(const CachedBlocks&) = delete;
  ~CachedBlocks() { release(); }

  // Empties the calling thread's cache into this set (nothing where the allocator has none).
  void takeFromThisThread();
  // Frees every block taken, on a short-lived thread of its own: its cache, and with it every
  // block, goes back to the heaps when it ends (on the calling thread when no thread can be
  // started). Then returns the heaps' free pages. Never throws.
  void release();
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::vector<void*> blocks_;
};

// Returns the free pages of every heap to the system (malloc_trim with glibc).
void releaseFreePages();

}  // namespace burrow
