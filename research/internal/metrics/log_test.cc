#include "research/internal/metrics/log.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace dovrel::metrics {
namespace {

TEST(StripTerminalTest, LeavesWhatATerminalShows) {
  struct {
    std::string in, want;
  } cases[] = {
      {"\x1b[1;31mRuntimeError\x1b[0m: boom", "RuntimeError: boom"},
      {"\x1b]0;title\x07" "done", "done"},
      // A string command ends at its first terminator, not at a later BEL.
      {"\x1b]0;t\x1b\\ Killed\x07", " Killed"},
      {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x07!", "link!"},
      {"\x1b(B\x1b" "7ok\x1b" "8", "ok"},
      {"epoch 1 10%\repoch 1 90%\r", "epoch 1 90%"},
      {"Killed\r\x1b[0m  \r", "Killed"},
      // Cut off by the end of the line: the rest of the line goes with it.
      {"loss 0.5\x1b[3", "loss 0.5"},
      {"done\x1b]0;tit", "done"},
      {"done\x1b", "done"},
      // A byte that cannot be in a control sequence ends it and stays.
      {"a\x1b[1é", "aé"},
      {"a\tb\x01\x7f" "c", "a\tbc"},
      {"one\r1\ntwo\x1b]0;x\nthree", "1\ntwo\nthree"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripTerminal(c.in), c.want) << c.in;
}

TEST(LogTailTest, LastCleanLinesOfTheLastEightKiB) {
  const std::string dir = testing::TempDir() + "/logtail";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/output.log";
  EXPECT_EQ(LogTail(path, 1), "");
  std::ofstream(path) << std::string(10000, 'x') << "\nfirst\n  \nlast  \r\n\x1b[0m\n\n";
  EXPECT_EQ(LogTail(path, 1), "last");
  EXPECT_EQ(LogTail(path, 2), "first\nlast");
  // Only the cut end of one long line is left; escapes do not count against the 300 characters.
  std::ofstream(path) << std::string(9000, 'y') << "\x1b[0m";
  EXPECT_EQ(LogTail(path, 1), "…" + std::string(300, 'y'));
  std::ofstream(path) << std::string(8000, ' ') << "\n";
  EXPECT_EQ(LogTail(path, 1), "");
  // A FIFO would wait for a writer: it is no log.
  const std::string fifo = dir + "/fifo.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_EQ(LogTail(fifo, 3), "");
}

}  // namespace
}  // namespace dovrel::metrics
