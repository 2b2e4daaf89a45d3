#include "cmd/burrow-desktop/flags.h"

#include <gtest/gtest.h>

#include <vector>

namespace burrow::desktop {
namespace {

constexpr const char* usage =
    "Usage of burrow-desktop:\n"
    "  -autostart\n"
    "    \tstart the tunnel service when the app launches\n";

struct FlagCase {
  std::vector<std::string_view> args;
  bool run;
  bool autostart;
  int exitCode;
  std::string out;
  std::string err;
};

TEST(ParseFlags, Table) {
  const std::string u = usage;
  const std::vector<FlagCase> cases = {
      {{}, true, false, 0, "", ""},
      {{"-autostart"}, true, true, 0, "", ""},
      {{"--autostart"}, true, true, 0, "", ""},
      {{"-autostart=true"}, true, true, 0, "", ""},
      {{"--autostart=false"}, true, false, 0, "", ""},
      {{"-autostart", "-autostart=false"}, true, false, 0, "", ""},
      // Arguments after the flags are ignored, flags among them too.
      {{"-autostart", "extra", "-bogus"}, true, true, 0, "", ""},
      {{"--", "-bogus"}, true, false, 0, "", ""},
      {{"-"}, true, false, 0, "", ""},
      {{"-h"}, false, false, 0, u, ""},
      {{"-help"}, false, false, 0, u, ""},
      {{"--help"}, false, false, 0, u, ""},
      {{"-autostart", "-h"}, false, true, 0, u, ""},
      {{"-bogus"}, false, false, 2, "", "flag provided but not defined: -bogus\n" + u},
      {{"--bogus=1"}, false, false, 2, "", "flag provided but not defined: -bogus\n" + u},
      {{"-autostart=maybe"},
       false,
       false,
       2,
       "",
       "invalid boolean value \"maybe\" for -autostart: parse error\n" + u},
      {{"---autostart"}, false, false, 2, "", "bad flag syntax: ---autostart\n" + u},
      {{"-=x"}, false, false, 2, "", "bad flag syntax: -=x\n" + u},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (auto a : c.args) joined += std::string(a) + " ";
    SCOPED_TRACE(joined);
    auto r = ParseFlags("/usr/bin/burrow-desktop", c.args);
    EXPECT_EQ(r.run, c.run);
    EXPECT_EQ(r.flags.autostart, c.autostart);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace burrow::desktop
