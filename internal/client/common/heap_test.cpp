// Memory left behind by bursts: the reactor's socket states made up front, and a thread's
// allocator cache handed back.
#include "internal/client/common/heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <fstream>
#include <new>
#include <thread>
#include <vector>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include "tests/support/count_allocations.h"

namespace burrow {
namespace {

namespace asio = boost::asio;

// Opens n sockets on io and counts the allocations that takes; closes them after.
std::size_t allocationsToOpen(asio::io_context& io, std::size_t n) {
  std::vector<asio::ip::tcp::socket> socks;
  socks.reserve(n);
  for (std::size_t i = 0; i < n; ++i) socks.emplace_back(io);
  testsupport::allocations = 0;
  testsupport::countAllocations = true;
  for (auto& s : socks) s.open(asio::ip::tcp::v4());
  testsupport::countAllocations = false;
  return testsupport::allocations;
}

TEST(SocketStates, ReservedUpFrontOpeningAllocatesNothing) {
  asio::io_context io(1);
  reserveSocketStates(io, 32);
  EXPECT_EQ(allocationsToOpen(io, 32), 0u);
  // Past the reservation the reactor allocates again (what the reservation saves).
  EXPECT_GT(allocationsToOpen(io, 40), 0u);
  // The pool only grows: the 40 states made just now stay for the next 40.
  EXPECT_EQ(allocationsToOpen(io, 40), 0u);
}

// Takes n blocks of one size.
std::vector<void*> takeBlocks(std::size_t n, std::size_t size) {
  std::vector<void*> v(n);
  for (auto& p : v) p = std::malloc(size);
  return v;
}
void giveBack(const std::vector<void*>& v) {
  for (void* p : v) std::free(p);
}

// Blocks a thread freed stay in its cache, in use as far as the heap can tell, until they are
// taken out and released; then the heap has them free.
TEST(CachedBlocks, TakenAndReleasedBlocksAreTheHeapsAgain) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps its own books";
#endif
  for (std::size_t size : {24u, 200u, 1000u}) {
    SCOPED_TRACE(size);
    constexpr std::size_t n = 5;
    bool cached = false;
    std::size_t inUseBefore = 0, inUseAfter = 0, inUseLeft = 0;
    CachedBlocks blocks;
    std::thread([&] {
      // Once first, so that what a first release sets up (its thread's stack and TLS, kept for
      // the next thread) is not counted.
      blocks.takeFromThisThread();
      blocks.release();
      const auto freed = takeBlocks(n, size);
      giveBack(freed);
      const auto again = takeBlocks(n, size);
      cached = again == std::vector<void*>(freed.rbegin(), freed.rend());
      giveBack(again);
      inUseBefore = mallinfo2().uordblks;
      blocks.takeFromThisThread();
      blocks.release();
      inUseAfter = mallinfo2().uordblks;
      // The cache stays empty: blocks freed after it are its own again.
      giveBack(takeBlocks(n, size));
      inUseLeft = mallinfo2().uordblks;
    }).join();
    EXPECT_EQ(blocks.size(), 0u);
    // An allocator without a per-thread cache has nothing to hand back.
    if (!cached) GTEST_SKIP() << "this allocator does not cache freed blocks per thread";
    EXPECT_LE(inUseAfter + n * size, inUseBefore);
    EXPECT_GT(inUseLeft, inUseAfter);
  }
}

// A thread that freed more blocks of a size than its cache holds: the heap keeps the rest, and
// the first block that the cache cannot give moves up to a cache's worth of them into the cache.
// Taking the cache's blocks takes those too, so that the next block of that size comes from the
// heap (whose free bytes fall), not from the cache (where they would not).
TEST(CachedBlocks, BlocksMovedIntoTheCacheOnTheWayAreTakenToo) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps its own books";
#elif !defined(__GLIBC__)
  GTEST_SKIP() << "glibc's per-thread cache";
#endif
  for (std::size_t size : {24u, 200u, 1000u}) {
    SCOPED_TRACE(size);
    constexpr std::size_t n = 40;
    bool fromHeap = false;
    CachedBlocks blocks;
    std::thread([&] {
      // Free blocks of the size that cannot merge: a block in use between each two.
      std::vector<void*> freed, between;
      for (std::size_t i = 0; i < n; ++i) {
        freed.push_back(std::malloc(size));
        between.push_back(std::malloc(64));
      }
      giveBack(freed);
      blocks.takeFromThisThread();
      const std::size_t before = mallinfo2().fordblks;
      // Kept in a volatile, or the compiler may drop a block that nothing reads.
      void* volatile next = std::malloc(size);
      fromHeap = mallinfo2().fordblks < before;
      std::free(next);
      blocks.release();
      giveBack(between);
    }).join();
    EXPECT_TRUE(fromHeap) << "the cache still held blocks of this size";
  }
}

// The process's address space now, in bytes (0 when it cannot be told).
std::size_t addressSpaceBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Takes a few blocks from this thread, leaves the address space no room for another thread's
// stack, and drops them; exits 0 if that returns and the blocks were freed (blocks of their size
// taken next include them again).
void releaseWithoutRoomForAThread() {
  auto blocks = std::make_unique<CachedBlocks>();
  const auto mine = takeBlocks(5, 200);
  giveBack(mine);
  blocks->takeFromThisThread();
  const std::size_t now = addressSpaceBytes();
  if (now == 0) std::_Exit(3);
  // Room for small allocations, not for a thread's stack.
  const rlimit lim{now + (1 << 20), RLIM_INFINITY};
  if (setrlimit(RLIMIT_AS, &lim) != 0) std::_Exit(4);
  blocks.reset();
#ifdef __GLIBC__
  // Bounded: the cache's worth and then some; blocks still in use would never be among them.
  const auto again = takeBlocks(64, 200);
  if (std::find_first_of(again.begin(), again.end(), mine.begin(), mine.end()) == again.end())
    std::_Exit(5);
#endif
  std::_Exit(0);
}

// When no thread can be started (the address space has no room for another stack), releasing
// the blocks still frees them rather than throwing: the release runs in destructors. Exit codes:
// 3 and 4 the setup failed, 5 the blocks were not freed.
TEST(CachedBlocksDeathTest, ReleasedWithoutRoomForAThread) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory needs the address space";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(releaseWithoutRoomForAThread(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace burrow
