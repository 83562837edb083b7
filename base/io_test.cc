/*
 * Checks the descriptor helpers against real pipes, files, FIFOs and links. The first two tests
 * need no files of their own: one feeds ReadFull from a pipe, the other compares error texts,
 * codes and payloads. The IoFiles tests work in a temporary directory made before and removed
 * after each of them, and check that the readers refuse what is no regular file and stop at their
 * limit.
 */
#include "base/io.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.h"

namespace base {
namespace {

TEST(Io, ReadFullTellsCleanEndFromCutInput) {
  struct Case {
    std::string written;
    size_t want;
    std::string code;  // empty: success
  };
  // The second row leaves "d" unread in the pipe, since ReadFull takes just the bytes asked for.
  // The last two differ in whether anything came before the end.
  const Case cases[] = {
      {"abc", 3, ""},
      {"abcd", 3, ""},
      {"", 3, std::string(kEOF)},
      {"ab", 3, std::string(kUnexpectedEOF)},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd r(fds[0]), w(fds[1]);
    ASSERT_TRUE(WriteAll(w.get(), c.written));
    // Must come before ReadFull: while the write end is open, the pipe reports no end of input and
    // the short rows would block for ever.
    w.reset();
    char buf[8] = {};
    auto s = ReadFull(r.get(), buf, c.want);
    if (c.code.empty()) {
      ASSERT_TRUE(s);
      EXPECT_EQ(std::string(buf, c.want), c.written.substr(0, c.want));
    } else {
      ASSERT_FALSE(s) << c.written;
      EXPECT_TRUE(s.error().Is(c.code));
    }
  }
}

TEST(Io, SystemErrorsReadLikePathErrors) {
  auto missing = Open("/nonexistent/x", O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open /nonexistent/x: no such file or directory");
  EXPECT_TRUE(missing.error().Is(kNotExist));
  ASSERT_NE(missing.error().As<Errno>(), nullptr);
  EXPECT_EQ(missing.error().As<Errno>()->value, ENOENT);

  // O_EXCL makes the call fail because the path is already there, so nothing is created and no
  // set-up is needed.
  auto exists = Open("/", O_RDONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_FALSE(exists);
  EXPECT_TRUE(exists.error().Is(kExist));

  EXPECT_EQ(ErrnoError("connect", ECONNREFUSED).message(), "connect: connection refused");
  EXPECT_EQ(ErrnoText(EIO), "input/output error");
}

class IoFiles : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = *MakeTempDir("", "io-test-*"); }
  void TearDown() override { ASSERT_TRUE(RemoveAll(dir_)); }
  std::string dir_;
};

TEST_F(IoFiles, ReadFileLimitedAndRegularOnly) {
  std::string file = dir_ + "/f";
  ASSERT_TRUE(WriteFileAtomic(file, "0123456789", 0644));
  EXPECT_EQ(*ReadFileLimited(file, 4), "0123");
  EXPECT_EQ(*ReadFileLimited(file, 100), "0123456789");
  EXPECT_EQ(*ReadRegularFile(file), "0123456789");

  // A FIFO with no writer would block a plain open or read for ever.
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = ReadRegularFile(fifo);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read " + fifo + ": not a regular file");
  EXPECT_TRUE(ReadRegularFile(dir_ + "/none").error().Is(kNotExist));
  EXPECT_FALSE(OpenRegular(fifo));
  EXPECT_FALSE(OpenRegular(dir_));

  // The descriptor reads blocking, as any file's would.
  auto fd = OpenRegular(file);
  ASSERT_TRUE(fd);
  // OpenRegularAt opens with O_NONBLOCK and has to clear it again before returning.
  EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
}

// Files that others write may be anything: each kind must come back at once, refused or capped.
TEST_F(IoFiles, ReadersTakeRegularFilesOnlyAndBounded) {
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/small", "0123456789", 0644));
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/big", std::string(100, 'x'), 0644));
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  // Reading this device never ends, so the row passes only if the type of the link's target is
  // checked before any read.
  ASSERT_EQ(::symlink("/dev/zero", (dir_ + "/zero").c_str()), 0);
  // Lies outside dir_, so TearDown does not remove it; the last line of the test does.
  std::string outside = *MakeTempDir("", "io-outside-*");
  ASSERT_TRUE(WriteFileAtomic(outside + "/secret", "secret", 0600));
  ASSERT_EQ(::symlink((outside + "/secret").c_str(), (dir_ + "/link").c_str()), 0);

  struct Case {
    std::string name;
    Links links;
    std::string whole;    // ReadRegularFile(path, 16): the bytes, or "!" + the error's text
    std::string limited;  // ReadFileLimited(path, 16): likewise
  };
  const std::string d = dir_ + "/";
  // "small" shows that kRefuse still lets ordinary files through. "big" separates the two readers:
  // one fails above 16 bytes, the other returns the first 16. "link" gives opposite results under
  // the two Links values.
  const Case cases[] = {
      {"small", Links::kRefuse, "0123456789", "0123456789"},
      {"big", Links::kFollow, "!read " + d + "big: file larger than 16 bytes", std::string(16, 'x')},
      {"fifo", Links::kFollow, "!read " + d + "fifo: not a regular file", "!read " + d + "fifo: not a regular file"},
      {"zero", Links::kFollow, "!read " + d + "zero: not a regular file", "!read " + d + "zero: not a regular file"},
      {"link", Links::kFollow, "secret", "secret"},
      {"link", Links::kRefuse, "!open " + d + "link: too many levels of symbolic links",
       "!open " + d + "link: too many levels of symbolic links"},
      {"", Links::kFollow, "!read " + dir_ + ": not a regular file", "!read " + dir_ + ": not a regular file"},
  };
  // The "!" lets one string column hold either the expected bytes or the expected error.
  auto text = [](const Result<std::string>& r) { return r ? *r : "!" + r.error().message(); };
  for (const Case& c : cases) {
    // The empty name stands for the directory itself, without the trailing slash that d would add
    // to the error text.
    std::string path = c.name.empty() ? dir_ : d + c.name;
    EXPECT_EQ(text(ReadRegularFile(path, 16, c.links)), c.whole) << c.name;
    EXPECT_EQ(text(ReadFileLimited(path, 16, c.links)), c.limited) << c.name;
  }
  EXPECT_TRUE(ReadRegularFile(d + "big", 16).error().Is(kTooLarge));
  EXPECT_TRUE(ReadRegularFile(d + "fifo").error().Is(kNotRegular));
  // A file of exactly max bytes is still accepted; 101 are asked for and 100 arrive.
  EXPECT_EQ(*ReadRegularFile(d + "big", 100), std::string(100, 'x'));
  ASSERT_TRUE(RemoveAll(outside));
}

}  // namespace
}  // namespace base
