/*
 * Opens an IPv4 TCP connection with socket options set by the caller. Dial parses the target
 * before it makes a socket, applies the options, binds the source address if one is given, and
 * connects last. The descriptor is owned throughout, so an early return closes it.
 */
#include "testkit/rawconn/rawconn.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdlib>
#include <cstring>

namespace testkit::rawconn {

namespace {

base::Result<sockaddr_in> parseAddr(const std::string& host, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return base::Fail("not an IPv4 address: " + host);
  return sa;
}

}  // namespace

base::Result<base::UniqueFd> Dial(const std::string& addr, const Options& o) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return base::Fail("no port in " + addr);
  base::Result<sockaddr_in> to = parseAddr(addr.substr(0, colon), std::atoi(addr.c_str() + colon + 1));
  if (!to) return base::Fail(to.error());
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (o.nonblocking ? SOCK_NONBLOCK : 0), 0));
  if (fd.get() < 0) return base::Fail(std::string("socket: ") + std::strerror(errno));
  // Set before the connect, because TCP settles its window scaling in the handshake.
  if (o.rcvbuf > 0) ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &o.rcvbuf, sizeof o.rcvbuf);
  // The count is used as whole seconds. Without it the socket keeps its default of no receive time
  // limit.
  if (o.read_wait.count() > 0) {
    timeval tv{static_cast<time_t>(o.read_wait.count()), 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  if (!o.from.empty()) {
    base::Result<sockaddr_in> me = parseAddr(o.from, 0);
    if (!me) return base::Fail(me.error());
    // The port is chosen at the connect, for the whole address pair: many connections from one
    // source address do not each need a port of their own.
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*me), sizeof *me) != 0) {
      return base::Fail("bind " + o.from + ": " + std::strerror(errno));
    }
  }
  // A nonblocking connect normally reports EINPROGRESS, which counts as success here. The caller
  // then gets a descriptor that may still be connecting, and must wait until it is writable and
  // check SO_ERROR for the outcome.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*to), sizeof *to) != 0 &&
      !(o.nonblocking && errno == EINPROGRESS)) {
    return base::Fail("connect " + addr + ": " + std::strerror(errno));
  }
  return fd;
}

}  // namespace testkit::rawconn
