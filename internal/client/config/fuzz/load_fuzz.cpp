// Load on arbitrary file contents. A configuration that loads must survive its own encoding:
// writing it and loading it again gives the same record, and normalising is idempotent.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "internal/client/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static burrow::fuzz::ScratchFile file("config.json");
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto cfg = burrow::config::Load(file.write(bytes));
  if (!cfg) {
    BURROW_FUZZ_CHECK(!cfg.error().message().empty());
    return 0;
  }
  std::string encoded = burrow::config::Encode(**cfg);
  auto again = burrow::config::Load(file.write(encoded));
  BURROW_FUZZ_CHECK(again.has_value());
  BURROW_FUZZ_CHECK(**again == **cfg);
  BURROW_FUZZ_CHECK(burrow::config::Encode(**again) == encoded);
  return 0;
}
