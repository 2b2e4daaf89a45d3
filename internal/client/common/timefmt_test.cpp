#include "internal/client/common/timefmt.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace burrow {
namespace {

std::int64_t unixNanos(Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

TEST(RFC3339, ParsesZuluOffsetsAndFractions) {
  struct Case {
    const char* text;
    std::int64_t nanos;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-12-21T23:40:50Z", 1797896450LL * 1000000000},
      {"2026-12-22T01:40:50+02:00", 1797896450LL * 1000000000},
      {"2026-12-21T20:10:50-03:30", 1797896450LL * 1000000000},
      {"2026-12-21T23:40:50.5Z", 1797896450LL * 1000000000 + 500000000},
      {"2026-12-21T23:40:50.123456789Z", 1797896450LL * 1000000000 + 123456789},
      {"2024-02-29T12:00:00z", 1709208000LL * 1000000000},
      {"1969-12-31T23:59:59Z", -1000000000},
  };
  for (const auto& c : cases) {
    auto t = parseRFC3339(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().message();
    EXPECT_EQ(unixNanos(*t), c.nanos) << c.text;
  }
}

TEST(RFC3339, RejectsOtherText) {
  for (const char* text : {"", "2026-12-21", "2026-12-21 23:40:50Z", "2026-12-21T23:40:50",
                           "2026-13-01T00:00:00Z", "2023-02-29T00:00:00Z", "2026-12-21T24:00:00Z",
                           "2026-12-21T23:40:50.Z", "2026-12-21T23:40:50+0200",
                           "2026-12-21T23:40:50Zjunk", "not a time", "2026-12-21T23:40:50+24:00"}) {
    EXPECT_FALSE(parseRFC3339(text)) << text;
  }
}

TEST(RFC3339, FormatsUTCWithWholeSeconds) {
  auto t = parseRFC3339("2026-12-22T01:40:50.987+02:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(formatRFC3339(*t), "2026-12-21T23:40:50Z");
  EXPECT_EQ(formatRFC3339(*parseRFC3339(formatRFC3339(*t))), "2026-12-21T23:40:50Z");
}

TEST(LocalTime, UsesTheLocalZone) {
  setenv("TZ", "UTC", 1);
  tzset();
  auto t = parseRFC3339("2026-03-04T05:06:07Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(formatLocal(*t, "%Y/%m/%d %H:%M:%S"), "2026/03/04 05:06:07");
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  EXPECT_EQ(formatLocal(*t, "%H:%M"), "10:36");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace burrow
