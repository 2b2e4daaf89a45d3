// The official client's route file on arbitrary contents, and the same bytes as one route value.
// A file yields at most one route per line; an inline table always names its target.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "internal/client/import/import.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static burrow::fuzz::ScratchFile file("routes.toml");
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto routes = burrow::importer::readOfficialRoutes(file.write(bytes));
  if (routes) {
    auto lines = static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')) + 1;
    BURROW_FUZZ_CHECK(routes->size() <= lines);
  } else {
    BURROW_FUZZ_CHECK(!routes.error().message().empty());
  }
  auto value = burrow::importer::parseRouteValue(bytes);
  if (value && bytes.starts_with('{')) BURROW_FUZZ_CHECK(!value->Target.empty());
  return 0;
}
