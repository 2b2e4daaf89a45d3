// burrow-desktop: the desktop client's entry. Reads the command line and hands over to the
// window's start-up; returns when the window has been closed.
#include <cstdio>
#include <string_view>
#include <vector>

#include "cmd/burrow-desktop/flags.h"
#include "internal/desktop/app/run.h"

namespace {

constexpr const char* version = "0.2.1";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto parsed = burrow::desktop::ParseFlags(argc > 0 ? argv[0] : "burrow-desktop", args);
  if (!parsed.run) {
    std::fputs(parsed.out.c_str(), stdout);
    std::fputs(parsed.err.c_str(), stderr);
    return parsed.exitCode;
  }
  return burrow::desktop::Run(version, parsed.flags.autostart);
}
