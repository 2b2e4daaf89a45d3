#include "internal/client/common/heap.h"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace burrow {

void reserveSocketStates(boost::asio::io_context& io, std::size_t n) {
  // Opening a socket registers it with the reactor, which takes a state from its pool or
  // allocates one; closing them all leaves n states in the pool.
  std::vector<boost::asio::ip::tcp::socket> socks;
  socks.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    boost::system::error_code ec;
    socks.emplace_back(io).open(boost::asio::ip::tcp::v4(), ec);
    if (ec) break;  // out of descriptors: the pool grows later instead
  }
}

#ifdef __GLIBC__
namespace {

// The bytes the heaps hold free (not counting what threads' caches hold).
std::size_t heapFreeBytes() { return mallinfo2().fordblks; }

// Takes blocks of one size until the calling thread's cache holds none of that size. The cache
// gives its blocks first. The first block that it cannot give comes from the heap, and if the
// heap has more free blocks of that very size, glibc moves up to a cache's worth of them into the
// cache on the way: the heap's free bytes fall by those too, and as many more are taken, from the
// cache, which is then empty.
void takeOneSize(std::size_t request, std::size_t chunk, std::vector<void*>& taken) {
  // Bounds, not targets: a cache holds 7 of a size by default.
  constexpr std::size_t kLooks = 64, kMoved = 64;
  std::size_t before = heapFreeBytes();
  for (std::size_t n = 0; n < kLooks; ++n) {
    taken.push_back(std::malloc(request));
    const std::size_t after = heapFreeBytes();
    if (after < before) {
      const std::size_t left = (before - after) / chunk;
      const std::size_t moved = left > 1 ? std::min(left - 1, kMoved) : 0;
      for (std::size_t i = 0; i < moved; ++i) taken.push_back(std::malloc(request));
      return;
    }
    before = after;
  }
}

}  // namespace
#endif

void CachedBlocks::takeFromThisThread() {
#ifdef __GLIBC__
  // The cache holds up to 7 blocks (by default) of each of 64 sizes, 16 bytes apart, up to about
  // 1 KiB. Several threads taking at once would blur each other's look at the heaps.
  constexpr std::size_t kSizes = 64, kStep = 16;
  static std::mutex oneAtATime;
  std::vector<void*> taken;
  // Room for what is usually taken, so that the vector's own growth rarely blurs a look.
  taken.reserve(kSizes * 24);
  {
    std::lock_guard serial(oneAtATime);
    for (std::size_t size = 1; size <= kSizes; ++size)
      takeOneSize(kStep * size, kStep * size + kStep, taken);
  }
  std::lock_guard lock(mu_);
  blocks_.insert(blocks_.end(), taken.begin(), taken.end());
#endif
}

void CachedBlocks::release() {
  std::vector<void*> blocks;
  {
    std::lock_guard lock(mu_);
    blocks.swap(blocks_);
  }
  if (blocks.empty()) return;
  const auto freeAll = [&blocks] {
    for (void* p : blocks) std::free(p);
  };
  // Freed here they would only fill this thread's cache again.
  std::thread freer;
  try {
    freer = std::thread(freeAll);
  } catch (const std::exception&) {
    // No thread to be had (this runs in destructors too): freed here, some stay in this thread's
    // cache, but none is lost.
    freeAll();
  }
  if (freer.joinable()) freer.join();
  releaseFreePages();
}

std::size_t CachedBlocks::size() const {
  std::lock_guard lock(mu_);
  return blocks_.size();
}

void releaseFreePages() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace burrow
