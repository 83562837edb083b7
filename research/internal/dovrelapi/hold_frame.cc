#include "research/internal/dovrelapi/hold_frame.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/io.h"
#include "base/strings.h"

namespace dovrel::dovrelapi {
namespace {

using Clock = HoldFrameLimits::Clock;

// A payload's first step; later steps double what has arrived.
constexpr size_t kReadStep = 4096;

base::Error unexpectedEOF() { return base::Error("unexpected EOF", std::string(base::kUnexpectedEOF)); }

base::Error timedOut(std::string_view op) {
  return base::Error(std::string(op) + " holder frame: i/o timeout", std::string(base::kDeadlineExceeded));
}

// The deadline in force: the frame's own, tightened by the per-frame limit once the frame began.
std::optional<Clock::time_point> deadlineOf(const HoldFrameLimits& limits, std::optional<Clock::time_point> began) {
  std::optional<Clock::time_point> d = limits.deadline;
  if (began && limits.frame > Clock::duration::zero()) {
    const Clock::time_point f = *began + limits.frame;
    if (!d || f < *d) d = f;
  }
  return d;
}

// Waits until fd is ready for events or the deadline passes (false then). Errors and hang-ups
// count as ready: the following read or write reports them.
base::Result<bool> waitReady(int fd, short events, std::optional<Clock::time_point> deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return false;
      timeout = static_cast<int>(std::min<int64_t>(left.count(), INT_MAX));
    }
    struct pollfd p {fd, events, 0};
    const int r = ::poll(&p, 1, timeout);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return base::Fail(base::ErrnoError("poll", errno));
  }
}

// Reads into buf up to n bytes: what one read gives, waiting for it within the limits. Returns 0 at
// the end of the stream.
base::Result<size_t> readSome(int fd, char* buf, size_t n, std::optional<Clock::time_point> deadline) {
  for (;;) {
    const ssize_t r = ::read(fd, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(base::ErrnoError("read", errno));
    auto ready = waitReady(fd, POLLIN, deadline);
    if (!ready) return base::Fail(ready.error());
    if (!*ready) return base::Fail(timedOut("read"));
  }
}

}  // namespace

const base::Error& ErrHoldFrameTooLarge() {
  // Never destroyed: a relay on an event loop may still meet it while the process exits.
  static const base::Error* err = new base::Error("holder frame too large", std::string(kHoldFrameTooLarge));
  return *err;
}

std::string HoldFrameHeader(char type, size_t n) {
  const auto len = static_cast<uint32_t>(n);
  return std::string{type, static_cast<char>(len >> 24), static_cast<char>(len >> 16), static_cast<char>(len >> 8),
                     static_cast<char>(len)};
}

base::Status WriteHoldFrame(int fd, char type, std::string_view payload, const HoldFrameLimits& limits) {
  if (payload.size() > kMaxHoldFramePayload) return base::Fail(ErrHoldFrameTooLarge());
  const std::string header = HoldFrameHeader(type, payload.size());
  const size_t total = header.size() + payload.size();
  size_t done = 0;
  std::optional<Clock::time_point> began;
  while (done < total) {
    struct iovec iov[2];
    int n = 0;
    if (done < header.size()) {
      iov[n++] = {const_cast<char*>(header.data()) + done, header.size() - done};
    }
    const size_t pdone = done > header.size() ? done - header.size() : 0;
    if (pdone < payload.size()) iov[n++] = {const_cast<char*>(payload.data()) + pdone, payload.size() - pdone};
    // A peer that closed its end is an error for this call, not SIGPIPE for the whole process:
    // the holder closes connections at once when it is full.
    struct msghdr msg {};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(n);
    ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (w < 0 && errno == ENOTSOCK) w = ::writev(fd, iov, n);
    if (w > 0) {
      if (!began) began = Clock::now();
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(base::ErrnoError("write", errno));
    auto ready = waitReady(fd, POLLOUT, deadlineOf(limits, began));
    if (!ready) return base::Fail(ready.error());
    if (!*ready) return base::Fail(timedOut("write"));
  }
  return base::Ok();
}

base::Result<HoldFrame> ReadHoldFrame(int fd, const HoldFrameLimits& limits) {
  unsigned char hdr[kHoldFrameHeader];
  size_t got = 0;
  std::optional<Clock::time_point> began;
  while (got < sizeof hdr) {
    auto n = readSome(fd, reinterpret_cast<char*>(hdr) + got, sizeof hdr - got, deadlineOf(limits, began));
    if (!n) return base::Fail(n.error());
    // An end before the first byte stays a plain end of stream; inside the header it is not.
    if (*n == 0) return base::Fail(got == 0 ? base::Error("EOF", std::string(base::kEOF)) : unexpectedEOF());
    if (!began) began = Clock::now();
    got += *n;
  }
  if (hdr[0] != kHoldFrameJSON && hdr[0] != kHoldFrameData) {
    return base::Fail("holder frame: unknown type " + base::QuoteRune(hdr[0]));
  }
  const uint32_t n = (uint32_t{hdr[1]} << 24) | (uint32_t{hdr[2]} << 16) | (uint32_t{hdr[3]} << 8) | hdr[4];
  if (n > kMaxHoldFramePayload) return base::Fail(ErrHoldFrameTooLarge());
  HoldFrame f;
  f.type = static_cast<char>(hdr[0]);
  // The payload grows with what has arrived (at most doubling it), never to the announced size
  // up front.
  size_t have = 0;
  while (have < n) {
    const size_t step = std::min<size_t>(n - have, std::max(kReadStep, have));
    if (f.payload.size() < have + step) f.payload.resize(have + step);
    auto r = readSome(fd, f.payload.data() + have, step, deadlineOf(limits, began));
    if (!r) return base::Fail(r.error());
    if (*r == 0) return base::Fail(unexpectedEOF());
    have += *r;
  }
  return f;
}

}  // namespace dovrel::dovrelapi
