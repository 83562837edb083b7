/*
 * The tests run LineReader on real descriptors: temporary files for lines, offsets and limits, a
 * directory for a failing read. readAll collects a whole input as Line records, or returns the
 * first error. Tiny buffers force refills and growth in the middle of a line.
 */
#include "base/lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/io.h"

namespace base {
namespace {

struct Line {
  std::string text;
  bool terminated;
  uint64_t offset;
  bool operator==(const Line&) const = default;
};

// Reads all of input through a LineReader with the given buffer and limit.
Result<std::vector<Line>> readAll(const std::string& input, size_t buffer, size_t max_line = 0) {
  auto tmp = CreateTemp("", "lines-test-*");
  if (!tmp) return Fail(tmp.error());
  (void)Remove(tmp->path);
  // Writing leaves the file position at the end; without the seek the reader would find no input.
  if (auto w = WriteAll(tmp->fd.get(), input); !w) return Fail(w.error());
  ::lseek(tmp->fd.get(), 0, SEEK_SET);
  LineReader r(tmp->fd.get(), buffer, max_line);
  std::vector<Line> lines;
  for (;;) {
    std::string_view line;
    bool terminated = false;
    auto more = r.Next(&line, &terminated);
    if (!more) return Fail(more.error());
    if (!*more) return lines;
    // The text is copied because the next call of Next may overwrite the bytes under the view.
    lines.push_back({std::string(line), terminated, r.offset()});
  }
}

TEST(LineReader, LinesOffsetsAndTheLastLine) {
  std::string longLine(300, 'x');
  struct Case {
    std::string input;
    std::vector<Line> want;
  };
  // In the last case the lines begin at 0, 2, 3 and 3 + 300 + 1 = 304, each newline counting as
  // one byte.
  const Case cases[] = {
      {"", {}},
      {"\n", {{"", true, 0}}},
      {"a\nbc\n", {{"a", true, 0}, {"bc", true, 2}}},
      {"a\nbc", {{"a", true, 0}, {"bc", false, 2}}},
      {"a\n\n" + longLine + "\nz", {{"a", true, 0}, {"", true, 2}, {longLine, true, 3}, {"z", false, 304}}},
  };
  // Buffers smaller than a line make the reader grow and move its buffer.
  for (size_t buffer : {1, 7, 64, 4096}) {
    for (const auto& c : cases) {
      auto got = readAll(c.input, buffer);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want) << "buffer " << buffer << " input " << c.input.size() << " bytes";
    }
  }
}

TEST(LineReader, LongLinesFailPastTheLimit) {
  // Five bytes still fit a limit of 5; the newline is not counted.
  EXPECT_TRUE(readAll("1234\n12345\n", 2, 5));
  auto got = readAll("1234\n123456\n", 2, 5);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kLineTooLong));
  // An unterminated last line obeys the limit too.
  EXPECT_FALSE(readAll("123456", 4, 5));
}

TEST(LineReader, ReadErrorsAreReturned) {
  auto dir = MakeTempDir("", "lines-test-*");
  ASSERT_TRUE(dir);
  // A directory can be opened for reading, but read on it fails with EISDIR.
  auto fd = Open(*dir, O_RDONLY);
  ASSERT_TRUE(fd);
  LineReader r(fd->get());
  std::string_view line;
  auto got = r.Next(&line);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "read: is a directory");
  ASSERT_TRUE(RemoveAll(*dir));
}

}  // namespace
}  // namespace base
