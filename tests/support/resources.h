// What this test process holds: open descriptors and resident memory, for tests that check
// that nothing is left behind.
#pragma once

#include <cstddef>

namespace burrow::testsupport {

// Open file descriptors of this process.
std::size_t openFDs();
// Resident memory of this process in bytes.
std::size_t residentBytes();

}  // namespace burrow::testsupport
