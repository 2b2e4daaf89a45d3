// The local tunnel server's ClientHello reader on arbitrary first bytes of a connection. A
// complete hello is judged on its own bytes: more bytes after it change nothing. A name it
// reports is lower case.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "tools/devserver/clienthello.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = devserver::parseClientHello(in);
  switch (r.status) {
    case devserver::HelloStatus::invalid:
      BURROW_FUZZ_CHECK(!r.error.empty());
      break;
    case devserver::HelloStatus::needMore:
      break;
    case devserver::HelloStatus::ok: {
      for (char c : r.hello.sni) BURROW_FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
      auto longer = devserver::parseClientHello(std::string(in) + "\x17\x03\x03\x00\x05hello");
      BURROW_FUZZ_CHECK(longer.status == devserver::HelloStatus::ok);
      BURROW_FUZZ_CHECK(longer.hello.sni == r.hello.sni && longer.hello.alpn == r.hello.alpn);
      break;
    }
  }
  return 0;
}
