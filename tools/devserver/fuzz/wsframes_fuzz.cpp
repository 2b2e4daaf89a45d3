// The local tunnel server's WebSocket frame reader on arbitrary client bytes. Whatever the
// bytes, it reports the same events whether they arrive at once or in pieces, with data frames
// copied out or left in place as slices (some held to the end, so that reads move on to other
// buffers), never a message over its limit, and once failed it stays failed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tools/devserver/ws_frames.h"

namespace {

using devserver::wsframe::Reader;
using devserver::wsframe::Slice;
using Kind = Reader::Event::Kind;

constexpr std::size_t limit = 4096;

struct Seen {
  Kind kind;
  bool binary;
  std::uint16_t code;
  std::string data;
  bool operator==(const Seen&) const = default;
};

// Feeds in pieces of the given size (0: all at once) and collects the events.
std::vector<Seen> run(std::string_view in, std::size_t piece, bool slices) {
  Reader r(limit, 1 << 16);
  std::vector<Seen> out;
  boost::beast::flat_buffer msg;
  Slice slice;
  std::vector<Slice> held;
  std::size_t at = 0;
  bool failed = false;
  while (at < in.size() && !failed) {
    std::size_t n = piece == 0 ? in.size() - at : std::min(piece, in.size() - at);
    n = std::min(n, r.spaceSize());
    BURROW_FUZZ_CHECK(n > 0);
    std::memcpy(r.space(), in.data() + at, n);
    r.commit(n);
    at += n;
    for (;;) {
      auto e = r.next(msg, slices ? &slice : nullptr);
      if (e.kind == Kind::needMore) break;
      if (e.kind == Kind::message && e.sliced) {
        BURROW_FUZZ_CHECK(slices && slice && e.binary && msg.size() == 0);
        BURROW_FUZZ_CHECK(slice.size() <= limit);
        out.push_back({e.kind, e.binary, 0,
                       std::string(reinterpret_cast<const char*>(slice.data()), slice.size())});
        if (out.size() % 2 == 0) held.push_back(std::move(slice));
        slice.release();
        continue;
      }
      if (e.kind == Kind::message) {
        BURROW_FUZZ_CHECK(msg.size() <= limit);
        out.push_back({e.kind, e.binary, 0,
                       std::string(static_cast<const char*>(msg.data().data()), msg.size())});
        msg.clear();
        continue;
      }
      out.push_back({e.kind, false, e.code, e.text});
      if (e.kind == Kind::fail) {
        BURROW_FUZZ_CHECK(e.code == 1002 || e.code == 1009);
        BURROW_FUZZ_CHECK(r.next(msg).kind == Kind::fail);
        failed = true;
        break;
      }
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece size; the rest are the client's bytes.
  const std::size_t piece = 1 + data[0] % 37;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto whole = run(in, 0, false);
  BURROW_FUZZ_CHECK(whole == run(in, piece, false));
  BURROW_FUZZ_CHECK(whole == run(in, piece, true));
  BURROW_FUZZ_CHECK(whole == run(in, 0, true));
  return 0;
}
