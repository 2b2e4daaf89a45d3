// A WebSocket frame as the tunnel server sends it: unmasked, with the shortest length form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace burrow::bridge::testing {

inline std::string serverFrame(unsigned first, std::string_view payload) {
  std::string f(1, static_cast<char>(first));
  const std::size_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(n));
  } else if (n <= 0xffff) {
    f += {char(126), static_cast<char>(n >> 8), static_cast<char>(n)};
  } else {
    f.push_back(char(127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>(std::uint64_t(n) >> (8 * i)));
  }
  return f.append(payload);
}

}  // namespace burrow::bridge::testing
