/*
 * Checks the logger through sinks that record what they receive: stamp, text and line feed in one
 * call, and whole entries when eight threads print at once.
 */
#include "internal/client/common/logger.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

namespace burrow {
namespace {

TEST(Logger, EachEntryIsOneSinkCallWithDateTimeAndLineFeed) {
  std::vector<std::string> entries;
  Logger log([&](std::string_view e) { entries.emplace_back(e); });
  log.printf("created tunnel %s (%s)", "t1", "abc.example.com");
  log.print("already terminated\n");
  ASSERT_EQ(entries.size(), 2u);
  std::regex stamp(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} created tunnel t1 \(abc\.example\.com\)\n$)");
  EXPECT_TRUE(std::regex_match(entries[0], stamp)) << entries[0];
  EXPECT_TRUE(entries[1].ends_with(" already terminated\n")) << entries[1];
  // The first line feed found is also the last character, so the one already in the message was
  // not doubled.
  EXPECT_EQ(entries[1].find('\n'), entries[1].size() - 1);
}

TEST(Logger, ConcurrentEntriesNeverInterleave) {
  std::string all;
  int calls = 0;
  Logger log([&](std::string_view e) {
    ++calls;  // the logger serialises sink calls, so plain state is safe here
    all += e;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.printf("thread %d line %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads with 200 entries each.
  EXPECT_EQ(calls, 1600);
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread \d line \d+)");
  // Cuts the collected text at its line feeds; two entries mixed together would leave a piece that
  // fails the pattern.
  std::size_t start = 0, lines = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(std::regex_match(all.substr(start, end - start), line));
    start = end + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 1600u);
}

}  // namespace
}  // namespace burrow
