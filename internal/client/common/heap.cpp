#include "internal/client/common/heap.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstdlib>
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

void CachedBlocks::takeFromThisThread() {
#ifdef __GLIBC__
  // The cache holds up to 7 blocks (by default) of each of 64 sizes, 16 bytes apart, up to about
  // 1 KiB; taking more than that of every size empties it. The ones beyond come from the heap
  // and go back with the rest.
  constexpr std::size_t kSizes = 64, kEach = 8, kStep = 16;
  std::vector<void*> taken;
  taken.reserve(kSizes * kEach);
  for (std::size_t size = 1; size <= kSizes; ++size)
    for (std::size_t i = 0; i < kEach; ++i) taken.push_back(std::malloc(kStep * size));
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
  // Freed here they would only fill this thread's cache again.
  std::thread([&blocks] {
    for (void* p : blocks) std::free(p);
  }).join();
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
