// Helpers for this package's tests: a raw TCP client and listener for exact bytes on the wire.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"

namespace base::http {
namespace internal {
std::chrono::nanoseconds SetBlockedAfterForTest(std::chrono::nanoseconds d);
}  // namespace internal

namespace testing {

// A one-shot signal between a handler and the test; waits are bounded.
struct Event {
  base::Context ctx = base::Context::Background();
  // Cancels through a copy: the waiting test may destroy the event while Cancel still runs.
  void Set() {
    base::Context c = ctx;
    c.Cancel();
  }
  bool Wait() { return ctx.WaitFor(std::chrono::seconds(10)); }
  bool IsSet() const { return ctx.Done(); }
};

// Returns the number of threads of this process.
inline int ThreadsNow() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// While it lives, a handler that is only waiting for a CPU (on a loaded machine) is not taken for
// blocked: loops are handed to other threads only where a handler waits in one of the layer's
// own calls, so a test can count the threads that its requests make the server start.
class QuietMonitor {
 public:
  QuietMonitor() : before_(internal::SetBlockedAfterForTest(std::chrono::hours(1))) {}
  ~QuietMonitor() { internal::SetBlockedAfterForTest(before_); }
  QuietMonitor(const QuietMonitor&) = delete;
  QuietMonitor& operator=(const QuietMonitor&) = delete;

 private:
  std::chrono::nanoseconds before_;
};

// Connects to addr ("127.0.0.1:port") from the local address source ("127.0.0.2"): another
// peer of the server. Returns the socket, or -1.
inline int ConnectFrom(const std::string& source, const std::string& addr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A blocking loopback TCP connection; every read gives up after 10 s.
class RawConn {
 public:
  // Connects to "127.0.0.1:port"; a receive buffer of rcvbuf bytes when it is not zero (a client
  // that stops reading then holds up its server's answers sooner).
  explicit RawConn(std::string_view addr, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(std::string(addr.substr(addr.rfind(':') + 1)))));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  // Takes over a connected socket (one a RawListener accepted).
  explicit RawConn(int fd) : fd_(fd), ok_(fd >= 0) {
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConn() { ::close(fd_); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool ok() const { return ok_; }
  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Reads until the peer closes (or the read times out).
  // Sends data until the peer refuses it; returns how much the kernel took.
  size_t SendTaken(std::string_view data) {
    size_t taken = 0;
    while (taken < data.size()) {
      ssize_t n = ::send(fd_, data.data() + taken, data.size() - taken, MSG_NOSIGNAL);
      if (n <= 0) break;
      taken += static_cast<size_t>(n);
    }
    return taken;
  }
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        eof_ = n == 0;
        return out;
      }
      out.append(buf, static_cast<size_t>(n));
    }
  }
  // Returns true iff the last ReadAll ended because the peer closed (not a read timeout).
  bool eof() const { return eof_; }
  // Reads n bytes (fewer when the peer closes or a read times out).
  std::string ReadN(size_t n) {
    std::string out;
    char buf[64 * 1024];
    while (out.size() < n) {
      ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  // Reads until text has arrived (or the peer closes or the read times out).
  std::string ReadUntil(std::string_view text) {
    std::string out;
    char c;
    while (out.find(text) == std::string::npos) {
      if (::recv(fd_, &c, 1, 0) <= 0) break;
      out.push_back(c);
    }
    return out;
  }
  // Reads until text has arrived n times (or the peer closes or a read times out); returns what
  // was read.
  std::string ReadCount(std::string_view text, size_t n) {
    std::string out;
    size_t seen = 0, from = 0;
    char buf[64 * 1024];
    while (seen < n) {
      ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
      for (size_t p = out.find(text, from); p != std::string::npos; p = out.find(text, from)) {
        ++seen;
        from = p + text.size();
      }
    }
    return out;
  }
  void Close() { ::shutdown(fd_, SHUT_RDWR); }
  // Ends the sending side; the peer reads the end of the stream.
  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }
  // Returns true iff bytes (or the end of the stream) wait to be read, without waiting.
  bool Readable() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  bool eof_ = false;
};

// A loopback TCP listener whose connections the test serves by hand.
class RawListener {
 public:
  RawListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd_, 1024) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
      addr_ = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    }
  }
  ~RawListener() { ::close(fd_); }
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  // Returns "127.0.0.1:port", or "" when the listener could not be set up.
  const std::string& addr() const { return addr_; }
  // Accepts the next connection, waiting at most 10 s; its fd is -1 when none came.
  std::unique_ptr<RawConn> Accept() {
    pollfd p{fd_, POLLIN, 0};
    int fd = ::poll(&p, 1, 10000) == 1 ? ::accept(fd_, nullptr, nullptr) : -1;
    return std::make_unique<RawConn>(fd);
  }

 private:
  int fd_ = -1;
  std::string addr_;
};

}  // namespace testing
}  // namespace base::http
