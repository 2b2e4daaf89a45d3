// The bridge's WebSocket frame decoder on arbitrary server bytes. The first byte picks a read
// size: fed in pieces of that size or all at once, the bytes give the same events, no message
// exceeds the limit, and after an error nothing more comes out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "internal/client/bridge/ws_frame.h"

namespace {

using burrow::bridge::wsframe::Decoder;
constexpr std::size_t kLimit = 4096;

struct Seen {
  Decoder::Kind kind;
  std::string bytes;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> decode(std::string_view wire, std::size_t step) {
  Decoder d(512);
  d.setLimit(kLimit);
  std::vector<Seen> seen;
  std::string out;
  std::size_t at = 0;
  while (true) {
    auto ev = d.next(out);
    if (ev.kind == Decoder::Kind::none) {
      if (at >= wire.size()) break;
      auto room = d.prepare();
      BURROW_FUZZ_CHECK(!room.empty());
      std::size_t n = std::min({step, room.size(), wire.size() - at});
      std::copy_n(wire.data() + at, n, room.data());
      d.commit(n);
      at += n;
      continue;
    }
    if (ev.kind == Decoder::Kind::error) {
      BURROW_FUZZ_CHECK(ev.ec.failed());
      BURROW_FUZZ_CHECK(ev.closeCode >= 1002 && ev.closeCode <= 1009);
      seen.push_back({ev.kind, {}});
      std::string rest;
      BURROW_FUZZ_CHECK(d.next(rest).kind == Decoder::Kind::none);
      break;
    }
    if (ev.kind == Decoder::Kind::text || ev.kind == Decoder::Kind::binary) {
      BURROW_FUZZ_CHECK(out.size() <= kLimit);
      seen.push_back({ev.kind, out});
      out.clear();
    } else {
      BURROW_FUZZ_CHECK(d.control().size() <= burrow::bridge::wsframe::maxControl);
      seen.push_back({ev.kind, std::string(d.control())});
    }
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t step = 1 + data[0] % 64;
  std::string_view wire(reinterpret_cast<const char*>(data) + 1, size - 1);
  BURROW_FUZZ_CHECK(decode(wire, step) == decode(wire, wire.size() + 1));
  return 0;
}
