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
  EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
}

}  // namespace
}  // namespace base
