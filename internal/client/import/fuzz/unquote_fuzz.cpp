// Quoted-string unquoting on arbitrary text. Only an invalid UTF-8 byte grows (into the three
// bytes of U+FFFD), so the result is at most three times the quoted body; and a double-quoted
// form of the result with hex escapes reads back as the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "internal/client/import/import.h"

namespace {

// s in double quotes, with every byte outside printable ASCII and every quote or backslash as a
// \xNN escape.
std::string quoteHex(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = burrow::importer::unquote(text);
  if (!got) return 0;
  BURROW_FUZZ_CHECK(text.size() >= 2);
  BURROW_FUZZ_CHECK(got->size() <= 3 * (text.size() - 2));
  auto back = burrow::importer::unquote(quoteHex(*got));
  BURROW_FUZZ_CHECK(back.has_value() && *back == *got);
  return 0;
}
