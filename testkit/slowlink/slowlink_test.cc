#include "testkit/slowlink/slowlink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/io.h"
#include "testkit/rawconn/rawconn.h"

namespace testkit::slowlink {
namespace {

using namespace std::chrono_literals;

// Reads from fd until the peer ends.
std::string readAll(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// An upstream that answers each connection with what it sent, once its sender is done.
TEST(Link, CarriesBothWaysAtItsPaceAndCounts) {
  base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  std::thread echo([&] {
    base::UniqueFd c(::accept(listener.get(), nullptr, nullptr));
    const std::string got = readAll(c.get());
    (void)base::WriteAll(c.get(), got);
  });

  auto link = Link::Start({.upstream = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port)), .rate = 100'000});
  ASSERT_TRUE(link) << link.error().message();
  auto conn = rawconn::Dial((*link)->addr());
  ASSERT_TRUE(conn) << conn.error().message();
  std::string sent(60'000, 'x');
  for (size_t i = 0; i < sent.size(); i += 7) sent[i] = static_cast<char>('a' + i % 26);
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(base::WriteAll(conn->get(), sent));
  ::shutdown(conn->get(), SHUT_WR);
  EXPECT_EQ(readAll(conn->get()), sent);
  // 60 kB up and 60 kB back at 100 kB/s each way: the link takes more than a second.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1s);
  echo.join();
  EXPECT_EQ((*link)->up(), 60'000);
  EXPECT_EQ((*link)->down(), 60'000);
}

}  // namespace
}  // namespace testkit::slowlink
