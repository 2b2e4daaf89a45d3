/*
 * Checks what the writer keeps in memory, what reaches the file, and when the hook runs. Tests
 * that need a file open it through newUILogWriter in a temporary directory and read it back; the
 * others build a writer with descriptor -1. The last tests put a real Logger in front of the sink,
 * first from one thread and then from four.
 */
#include "internal/desktop/logwriter/logwriter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <thread>

#include "internal/client/config/testing/test_files.h"

namespace burrow::desktop {
namespace {

using config::testfiles::modeOf;
using config::testfiles::readFile;
using config::testfiles::TempDir;
using config::testfiles::writeFile;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

std::string logPath(const TempDir& dir) { return (dir.path() / desktopLogName).string(); }

struct WriteCase {
  // Used as the generated test's name suffix, which googletest requires to be unique and free of
  // spaces and punctuation.
  const char* name;
  std::string input;
  // Expected lines in memory; their number is also the expected count of hook calls.
  std::vector<std::string> stored;
  // Expected file contents, where even an empty entry leaves one line feed.
  std::string file;
};

class WriteTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteTest, StoresAndAppends) {
  const WriteCase& c = GetParam();
  TempDir dir;
  auto writer = newUILogWriter(dir.path().string());
  int hookCalls = 0;
  writer->setOnAppend([&] { ++hookCalls; });
  // The count returned covers the removed line feeds too: "abc\n\n" gives 5.
  EXPECT_EQ(writer->Write(c.input), c.input.size());
  EXPECT_THAT(writer->lines(), ElementsAreArray(c.stored));
  EXPECT_EQ(hookCalls, static_cast<int>(c.stored.size()));
  EXPECT_EQ(readFile(logPath(dir)), c.file);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, WriteTest,
    ::testing::Values(WriteCase{"TwoTrailingLineFeeds", "abc\n\n", {"abc"}, "abc\n"},
                      WriteCase{"OnlyLineFeeds", "\n\n\n", {}, "\n"},
                      WriteCase{"Empty", "", {}, "\n"},
                      WriteCase{"CarriageReturnStays", "abc\r\n", {"abc\r"}, "abc\r\n"},
                      WriteCase{"InnerLineFeedsKeepOneEntry", "a\nb\n", {"a\nb"}, "a\nb\n"},
                      WriteCase{"NoLineFeed", "plain", {"plain"}, "plain\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UILogWriter, The401stLinePushesTheOldestOutButTheFileKeepsAll) {
  TempDir dir;
  auto writer = newUILogWriter(dir.path().string());
  for (int i = 1; i <= 401; ++i) writer->Write("line " + std::to_string(i) + "\n");
  const auto lines = writer->lines();
  ASSERT_EQ(lines.size(), maxLogLines);
  EXPECT_EQ(lines.front(), "line 2");
  EXPECT_EQ(lines.back(), "line 401");
  const std::string file = readFile(logPath(dir));
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 401);
  EXPECT_TRUE(file.starts_with("line 1\nline 2\n"));
}

TEST(UILogWriter, WithoutAFileLoggingStillFillsMemory) {
  TempDir dir;
  // A regular file where the directory should be: neither mkdir nor open can succeed.
  writeFile(dir.path() / "blocker", "x");
  const std::string logDir = (dir.path() / "blocker" / "sub").string();
  auto writer = newUILogWriter(logDir);
  EXPECT_FALSE(writer->hasFile());
  // Eleven characters and the line feed make 12, reported although no file takes them.
  EXPECT_EQ(writer->Write("still shown\n"), 12u);
  EXPECT_THAT(writer->lines(), ElementsAre("still shown"));
  EXPECT_EQ(readFile(dir.path() / "blocker"), "x");
}

TEST(UILogWriter, TextJoinsTheLastLines) {
  auto writer = std::make_shared<UILogWriter>(-1);
  EXPECT_EQ(writer->text(300), "");
  std::string all;
  for (int i = 1; i <= 12; ++i) {
    writer->remember("l" + std::to_string(i));
    all += (i > 1 ? "\n" : "") + ("l" + std::to_string(i));
  }
  const std::string text = writer->text(300);
  EXPECT_EQ(text, all);
  // Twelve lines need eleven separators, with none at the end.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 11);
  EXPECT_EQ(writer->text(3), "l10\nl11\nl12");
  // A limit of 0 puts the start at the end of the queue, so nothing is joined.
  EXPECT_EQ(writer->text(0), "");
}

TEST(UILogWriter, CreatesThePrivateDirectoryAndFile) {
  TempDir dir;
  // Fixes the umask so the modes below do not depend on the environment; 022 takes nothing from
  // 0700 or 0600.
  config::testfiles::ScopedUmask umask(022);
  const auto logDir = dir.path() / "a" / "b";
  auto writer = newUILogWriter(logDir.string());
  ASSERT_TRUE(writer->hasFile());
  EXPECT_EQ(modeOf(logDir), 0700u);
  // The parent was missing as well and gets the same mode.
  EXPECT_EQ(modeOf(dir.path() / "a"), 0700u);
  EXPECT_EQ(modeOf(logDir / desktopLogName), 0600u);
}

TEST(UILogWriter, AnExistingFileIsAppendedTo) {
  TempDir dir;
  // Content from an earlier run must survive, since the file is opened without O_TRUNC.
  writeFile(logPath(dir), "old entry\n");
  auto writer = newUILogWriter(dir.path().string());
  writer->Write("new entry\n");
  EXPECT_EQ(readFile(logPath(dir)), "old entry\nnew entry\n");
  // Appending is by the file's mode, not by a remembered offset: two writers interleave.
  auto second = newUILogWriter(dir.path().string());
  // Each write lands at the current end of the file, even though the other writer has moved it
  // since.
  second->Write("third\n");
  writer->Write("fourth\n");
  EXPECT_EQ(readFile(logPath(dir)), "old entry\nnew entry\nthird\nfourth\n");
}

TEST(UILogWriter, TheHookRunsOutsideTheLockAfterEachLine) {
  auto writer = std::make_shared<UILogWriter>(-1);
  std::vector<std::string> seen;
  // text() takes the writer's lock: calling it here would deadlock if the hook ran under it.
  writer->setOnAppend([&] { seen.push_back(writer->text(1)); });
  writer->remember("one");
  // An empty line is dropped before the hook, so nothing is added to seen.
  writer->remember("");
  writer->remember("two");
  EXPECT_THAT(seen, ElementsAre("one", "two"));
  // Takes a copy, clears the hook and later puts the copy back, the same sequence
  // LogPane::readExistingLog uses.
  auto hook = writer->onAppend();
  writer->setOnAppend(nullptr);
  writer->remember("three");
  EXPECT_EQ(seen.size(), 2u);
  ASSERT_TRUE(hook);
  writer->setOnAppend(hook);
  writer->remember("four");
  EXPECT_THAT(seen, ElementsAre("one", "two", "four"));
}

TEST(UILogWriter, IsTheSinkOfTheLogger) {
  TempDir dir;
  auto writer = newUILogWriter(dir.path().string());
  Logger logger(writer->sink());
  logger.printf("config changed; %s", "reconnecting");
  const auto lines = writer->lines();
  ASSERT_EQ(lines.size(), 1u);
  // "2026/01/02 15:04:05 " then the message.
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  // The size is checked first so that indexing the prefix below stays in range.
  ASSERT_EQ(lines[0].size(), shape.size() + std::string("config changed; reconnecting").size());
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // isdigit has undefined behaviour for negative values, which a plain char may hold.
    const unsigned char c = static_cast<unsigned char>(lines[0][i]);
    EXPECT_TRUE(shape[i] == 'd' ? std::isdigit(c) != 0 : c == shape[i]) << lines[0];
  }
  EXPECT_EQ(lines[0].substr(shape.size()), "config changed; reconnecting");
  EXPECT_EQ(readFile(logPath(dir)), lines[0] + "\n");
}

TEST(UILogWriter, ConcurrentLoggersKeepTheBoundAndEveryFileLine) {
  TempDir dir;
  auto writer = newUILogWriter(dir.path().string());
  // The workers share one Logger, which serialises the sink calls; the writer's mutex alone would
  // not keep memory and file in the same order.
  auto logger = std::make_shared<Logger>(writer->sink());
  std::atomic<int> hookCalls = 0;
  writer->setOnAppend([&] { ++hookCalls; });
  // Four threads with 200 lines each give 800 entries, twice what memory keeps.
  constexpr int threads = 4, perThread = 200;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) logger->printf("t%d n%d", t, i);
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(writer->lines().size(), maxLogLines);
  EXPECT_EQ(hookCalls.load(), threads * perThread);
  const std::string file = readFile(logPath(dir));
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), threads * perThread);
  // The last remembered line is the file's last line.
  EXPECT_TRUE(file.ends_with(writer->lines().back() + "\n"));
}

}  // namespace
}  // namespace burrow::desktop
