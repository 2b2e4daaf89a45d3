/*
 * Reads Linux's /proc for the calling process, giving snapshots to compare before and after.
 */
#include "tests/support/resources.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace burrow::testsupport {

std::size_t openFDs() {
  std::size_t n = 0;
  // The iterator's own open descriptor is counted too, in every call alike.
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

std::size_t residentBytes() {
  std::ifstream f("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  f >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace burrow::testsupport
