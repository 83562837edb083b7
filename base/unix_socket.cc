/*
 * Opens a non-blocking Unix stream socket and connects it, retrying while the listener's queue is
 * full. Failures are returned as errors that name the path and, except for the timeout, the call
 * that failed.
 */
#include "base/unix_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace base {

namespace {

Error dialError(std::string_view path, std::string_view op, int err) {
  Error e = ErrnoError(op, err);
  return Error::Wrap(e, "dial unix " + std::string(path));
}

}  // namespace

Result<UniqueFd> DialUnix(std::string_view path, Duration timeout) {
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // The strict limit leaves one zero byte after the copied path as its terminator.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return Fail(dialError(path, "connect", EINVAL));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Fail(dialError(path, "socket", errno));
  // A listener whose queue is full refuses with EAGAIN for now; ask again until timeout.
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Fail(dialError(path, "connect", errno));
    // Checked after an attempt, so a zero timeout still tries once.
    if (std::chrono::steady_clock::now() >= end) {
      return Fail(Error("dial unix " + std::string(path) + ": i/o timeout"));
    }
    ::poll(nullptr, 0, 10);
  }
  // The descriptor stays non-blocking, so callers must expect EAGAIN from reads and writes.
  return fd;
}

}  // namespace base
