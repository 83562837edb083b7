#include "testkit/slowlink/slowlink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/files.h"
#include "testkit/rawconn/rawconn.h"

namespace testkit::slowlink {
namespace {

// Socket buffers of the relay's own ends: small, so that what the link has not carried yet
// waits with the sender, and a sender sees its bytes acknowledged as the link carries them: a
// receiver that reads slowly reopens its window only once half its buffer is free, so over a
// large buffer the acknowledgements would come in steps of seconds, which no real link shows.
constexpr int kBuffer = 8 << 10;
constexpr int kSegment = 1400;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Sends all of data; false once the peer is gone (never raising SIGPIPE).
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Small buffers, and segments of a real link's size rather than loopback's 64 KiB.
void linkLike(int fd) {
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kBuffer, sizeof kBuffer);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kBuffer, sizeof kBuffer);
  ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &kSegment, sizeof kSegment);
}

}  // namespace

base::Result<std::unique_ptr<Link>> Link::Start(const Options& options) {
  std::unique_ptr<Link> link(new Link(options));
  const size_t colon = options.listen.rfind(':');
  if (colon == std::string::npos) return base::Fail("slowlink: no port in " + options.listen);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(options.listen.c_str() + colon + 1)));
  if (::inet_pton(AF_INET, options.listen.substr(0, colon).c_str(), &sa.sin_addr) != 1) {
    return base::Fail("slowlink: not an IPv4 address: " + options.listen);
  }
  link->listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!link->listener_.valid()) return base::Fail(std::string("slowlink: socket: ") + std::strerror(errno));
  const int one = 1;
  ::setsockopt(link->listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  linkLike(link->listener_.get());  // accepted sockets inherit them
  socklen_t len = sizeof sa;
  if (::bind(link->listener_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(link->listener_.get(), 128) != 0 ||
      ::getsockname(link->listener_.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return base::Fail("slowlink: listen on " + options.listen + ": " + std::strerror(errno));
  }
  char host[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &sa.sin_addr, host, sizeof host);
  link->addr_ = std::string(host) + ":" + std::to_string(ntohs(sa.sin_port));
  link->acceptor_ = std::thread([l = link.get()] { l->Accept(); });
  return link;
}

Link::~Link() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // Wakes the acceptor and every pump from its read.
    ::shutdown(listener_.get(), SHUT_RDWR);
    for (base::UniqueFd& fd : conns_) ::shutdown(fd.get(), SHUT_RDWR);
  }
  stopped_cv_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
}

void Link::Accept() {
  for (;;) {
    int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listener was shut down
    }
    base::UniqueFd client(fd);
    base::Result<base::UniqueFd> upstream = rawconn::Dial(upstream_, {.rcvbuf = kBuffer});
    if (!upstream) continue;  // the client sees its connection close
    linkLike(upstream->get());
    std::lock_guard lock(mu_);
    if (stopped_) return;
    const int c = client.get(), u = upstream->get();
    conns_.push_back(std::move(client));
    conns_.push_back(std::move(*upstream));
    threads_.emplace_back([this, c, u] { Pump(c, u, up_); });
    threads_.emplace_back([this, c, u] { Pump(u, c, down_); });
  }
}

void Link::Pump(int from, int to, Direction& d) {
  std::vector<char> buf(16 << 10);
  for (;;) {
    // Pieces of about a fiftieth of a second at the rate (4 KiB at most), so that the pace is even.
    const int64_t rate = rate_.load();
    const size_t piece = rate > 0 ? std::clamp<size_t>(static_cast<size_t>(rate / 50), 1 << 10, 4 << 10) : buf.size();
    const ssize_t n = ::read(from, buf.data(), piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!Pace(d, static_cast<size_t>(n))) break;
    if (!sendAll(to, std::string_view(buf.data(), static_cast<size_t>(n)))) break;
    d.carried += n;
  }
  // The other side learns of the end; the reverse direction goes on until it ends too.
  ::shutdown(to, SHUT_WR);
  ::shutdown(from, SHUT_RD);
}

bool Link::Pace(Direction& d, size_t n) {
  const int64_t rate = rate_.load();
  if (rate <= 0) return true;
  int64_t until;
  {
    std::lock_guard lock(d.mu);
    const int64_t start = std::max(d.free_at_ns, nowNs());
    d.free_at_ns = start + static_cast<int64_t>(n) * 1'000'000'000 / rate;
    until = d.free_at_ns;
  }
  std::unique_lock lock(mu_);
  stopped_cv_.wait_for(lock, std::chrono::nanoseconds(std::max<int64_t>(0, until - nowNs())), [&] { return stopped_; });
  return !stopped_;
}

base::Status WriteNoise(const std::string& path, size_t size) {
  std::string bytes(size, '\0');
  uint64_t x = 88172645463325252ull;  // xorshift64
  for (size_t i = 0; i < size; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(bytes.data() + i, &x, std::min<size_t>(8, size - i));
  }
  return base::WriteFileAtomic(path, bytes, 0644);
}

}  // namespace testkit::slowlink
