// Counts the allocations of the thread that asks, so that a test can tell whether a step
// allocates. It replaces the global operator new: include it in exactly one source file of a
// test program.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace burrow::testsupport {
inline thread_local bool countAllocations = false;
inline thread_local std::size_t allocations = 0;
}  // namespace burrow::testsupport

void* operator new(std::size_t n) {
  if (burrow::testsupport::countAllocations) ++burrow::testsupport::allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
