/*
 * Builds a route name from ten random bytes written as lower-case base32, or gives the fixed name
 * "route" when the random source is empty or reports failure.
 */
#include <sys/random.h>

#include <array>
#include <cerrno>

#include "internal/desktop/dialogs/dialogs.h"

namespace burrow::desktop {
namespace {

bool systemRandom(std::span<unsigned char> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    filled += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string base32Lower(std::span<const unsigned char> bytes) {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(alphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // Leftover bits are padded with zeros on the right: a single 0xFF gives 31 and then 111 padded
  // to 28, so "74".
  if (bits > 0) out.push_back(alphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

std::string randomRouteName(const RandomSource& source) {
  // Ten bytes are 80 bits, exactly sixteen characters with nothing to pad.
  std::array<unsigned char, 10> bytes{};
  if (!source || !source(bytes)) return "route";
  return base32Lower(bytes);
}

std::string randomRouteName() { return randomRouteName(systemRandom); }

}  // namespace burrow::desktop
