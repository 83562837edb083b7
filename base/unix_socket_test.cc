/*
 * Takes one socket path through its states in order: listening, closed with the file left behind,
 * and removed. A path too long for the address follows. Each step relies on the state the previous
 * one left on disk.
 */
#include "base/unix_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "base/files.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// The path must fit in sun_path, as no length check is made here.
UniqueFd Listen(const std::string& path) {
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)), 0);
  EXPECT_EQ(::listen(fd.get(), 4), 0);
  return fd;
}

TEST(DialUnix, ListenerLeftoverFileAndNothing) {
  auto dir = MakeTempDir("", "unix-socket-test-*");
  ASSERT_TRUE(dir);
  const std::string path = *dir + "/s";
  {
    UniqueFd listener = Listen(path);
    // Connecting succeeds without an accept, because the kernel queues the connection in the
    // listen backlog.
    auto c = DialUnix(path, 1s);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_TRUE(c->valid());
  }
  // The listener is closed but its file stays: refused.
  auto refused = DialUnix(path, 1s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "dial unix " + path + ": connect: connection refused");
  // With the file gone the error changes from refused to not found.
  ASSERT_TRUE(Remove(path));
  auto missing = DialUnix(path, 1s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "dial unix " + path + ": connect: no such file or directory");
  EXPECT_TRUE(missing.error().Is(kNotExist));
  auto too_long = DialUnix("/" + std::string(200, 'x'), 1s);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "dial unix /" + std::string(200, 'x') + ": connect: invalid argument");
  ASSERT_TRUE(RemoveAll(*dir));
}

}  // namespace
}  // namespace base
