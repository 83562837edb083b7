#include "research/internal/ptyhold/conn.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "base/io.h"
#include "research/internal/dovrelapi/hold_frame.h"

namespace dovrel::ptyhold {
namespace {

base::Status setTimeout(int fd, int opt, std::chrono::milliseconds d) {
  struct timeval tv {};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv) != 0) {
    return base::Fail(base::ErrnoError("setsockopt", errno));
  }
  return base::Ok();
}

}  // namespace

conn::~conn() { ::close(fd_); }

void conn::close() {
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

base::Status conn::setReadTimeout(std::chrono::milliseconds d) { return setTimeout(fd_, SO_RCVTIMEO, d); }

base::Status conn::setWriteTimeout(std::chrono::milliseconds d) { return setTimeout(fd_, SO_SNDTIMEO, d); }

bool writeFrame(conn& c, char type, std::string_view payload) {
  return dovrelapi::WriteHoldFrame(c.fd(), type, payload).has_value();
}

base::Result<uid_t> peerUID(const conn& c) {
  int domain = 0;
  socklen_t len = sizeof domain;
  if (::getsockopt(c.fd(), SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) {
    return base::Fail(base::ErrnoError("getsockopt", errno));
  }
  if (domain != AF_UNIX) return base::Fail("not a unix connection");
  struct ucred cred {};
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
