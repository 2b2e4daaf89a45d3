// The server's control messages on arbitrary text. A message that decodes encodes to a text
// that decodes to the same message, and a close reason always fits a close frame.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "internal/client/bridge/wire.h"

namespace {

bool same(const burrow::bridge::serverControl& a, const burrow::bridge::serverControl& b) {
  return a.Type == b.Type && a.Session == b.Session && a.Routes == b.Routes &&
         a.HeartbeatMs == b.HeartbeatMs && a.IdleTimeoutMs == b.IdleTimeoutMs && a.Conn == b.Conn &&
         a.Peer == b.Peer && a.SNI == b.SNI && a.ALPN == b.ALPN && a.Code == b.Code &&
         a.TimeSent == b.TimeSent && a.Reason == b.Reason;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = burrow::bridge::decodeControl(text);
  if (m) {
    auto again = burrow::bridge::decodeControl(burrow::bridge::encodeControl(*m));
    BURROW_FUZZ_CHECK(again.has_value());
    BURROW_FUZZ_CHECK(same(*m, *again));
  } else {
    BURROW_FUZZ_CHECK(!m.error().message().empty());
  }
  auto reason = burrow::bridge::closeReason(text);
  BURROW_FUZZ_CHECK(reason.size() <= 123);
  BURROW_FUZZ_CHECK(text.starts_with(reason));
  return 0;
}
