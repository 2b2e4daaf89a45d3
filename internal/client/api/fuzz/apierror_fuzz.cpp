// The API's error answers on arbitrary bodies, status codes and Retry-After values, and the
// answer decoders on the same body. The record keeps its clipping bounds and its text is one line.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "internal/client/api/request.h"

namespace api = burrow::api;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Two bytes of status, one byte of Retry-After length (255: absent), the header, the body.
  if (size < 3) return 0;
  const int status = ((data[0] << 8) | data[1]) % 1000;
  std::string_view rest(reinterpret_cast<const char*>(data) + 3, size - 3);
  std::optional<std::string_view> retryAfter;
  if (data[2] != 255) {
    retryAfter = rest.substr(0, data[2]);
    rest.remove_prefix(retryAfter->size());
  }
  std::string_view body = rest;

  api::APIError e = api::parseAPIError(status, body, retryAfter);
  constexpr std::size_t kEllipsis = 3;  // "…"
  BURROW_FUZZ_CHECK(e.Status == status);
  BURROW_FUZZ_CHECK(e.Tag.size() <= 100 + kEllipsis);
  BURROW_FUZZ_CHECK(e.Message.size() <= 300 + kEllipsis);
  if (!retryAfter) BURROW_FUZZ_CHECK(e.RetryAfter.count() == 0);
  // Whatever the header said, the wait it leads to is positive and at most 8 s.
  auto wait = api::backoff(0, e.RetryAfter, [](std::int64_t max) { return max; });
  BURROW_FUZZ_CHECK(wait.count() > 0 && wait <= std::chrono::seconds(8));
  std::string text = e.Error();
  BURROW_FUZZ_CHECK(!text.empty());
  BURROW_FUZZ_CHECK(text.find('\n') == std::string::npos && text.find('\r') == std::string::npos);
  BURROW_FUZZ_CHECK(e.toError().message() == text);

  if (auto tagged = api::decodeErrorBody(body)) {
    BURROW_FUZZ_CHECK(tagged->first.empty() || !e.Tag.empty());
  }
  (void)api::decodeTunnel(body);
  (void)api::decodeCreateAnswer(body);
  (void)api::decodeCertificate(body);
  return 0;
}
