/*
 * Owns one socket descriptor, moves frames over it within a time limit and finds out which user is
 * at the other end.
 */
#include "research/internal/ptyhold/conn.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/io.h"

namespace dovrel::ptyhold {

conn::conn(int fd) : fd_(fd) { ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK); }

conn::~conn() { ::close(fd_); }

void conn::close() {
  // The exchange lets only the first caller shut the socket down; the descriptor itself stays open
  // until the destructor.
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

bool writeFrame(conn& c, char type, std::string_view payload, std::chrono::nanoseconds limit) {
  dovrelapi::HoldFrameLimits limits;
  // Fixed once as a point in time, so the limit covers the whole frame and not each partial write.
  limits.deadline = dovrelapi::HoldFrameLimits::Clock::now() + limit;
  return dovrelapi::WriteHoldFrame(c.fd(), type, payload, limits).has_value();
}

base::Result<dovrelapi::HoldFrame> readFrame(conn& c, const dovrelapi::HoldFrameLimits& limits) {
  return dovrelapi::ReadHoldFrame(c.fd(), limits);
}

base::Result<uid_t> peerUID(const conn& c) {
  int domain = 0;
  socklen_t len = sizeof domain;
  if (::getsockopt(c.fd(), SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) {
    return base::Fail(base::ErrnoError("getsockopt", errno));
  }
  // Peer credentials belong to Unix sockets, so any other kind is refused before they are read.
  if (domain != AF_UNIX) return base::Fail("not a unix connection");
  struct ucred cred {};
  // getsockopt overwrote len with the size of the first answer, so it is set again.
  len = sizeof cred;
  if (::getsockopt(c.fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return base::Fail(base::ErrnoError("getsockopt", errno));
  }
  return cred.uid;
}

base::Status checkPeer(uid_t uid, uid_t want) {
  if (uid == want) return base::Ok();
  return base::Fail(fmt::format("peer uid {} is not the holder's uid {}", uid, want));
}

}  // namespace dovrel::ptyhold
