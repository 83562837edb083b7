/*
 * Holds the reason phrases, two helpers that write small complete answers, the in-memory recorder,
 * and the socket I/O of a taken-over connection. The helpers set their headers before WriteHeader,
 * since later changes no longer count. Conn gives blocking calls on a non-blocking socket: Read
 * and Write try the system call first, wait in WaitReady only when it would block, and then try
 * again. The deadlines sit behind a mutex, so another thread can move them during a wait.
 */
#include "base/http/response.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/http/blocking_internal.h"
#include "base/http/recorder.h"

namespace base::http {

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
  }
  // Callers must cope with an empty phrase; Redirect would then write a link without text.
  return {};
}

void PlainError(ResponseWriter& w, std::string_view text, int status) {
  Headers& h = w.header();
  // A length the handler declared for its intended body would not fit the error text.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  (void)w.Write(body);
}

namespace {

// Escapes both kinds of quote as well, because Redirect puts the result inside a quoted attribute.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

void Redirect(ResponseWriter& w, std::string_view method, std::string_view location, int status) {
  Headers& h = w.header();
  // Has to be read before the Content-Type is set below. A caller that chose its own type is taken
  // to write its own body, so none is added here.
  bool had_type = h.Has("Content-Type");
  h.Set("Location", location);
  if (!had_type && (method == "GET" || method == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(status);
  // HEAD gets the same Content-Type as GET but no body.
  if (!had_type && method == "GET") {
    std::string body = "<a href=\"" + HTMLEscape(location) + "\">" + std::string(StatusText(status)) +
                       "</a>.\n\n";
    (void)w.Write(body);
  }
}

// ---- ResponseRecorder ----

void ResponseRecorder::WriteHeader(int status) {
  if (wrote_) return;
  wrote_ = true;
  status_ = status;
  // Copies the headers, so that changes made after the status do not show up in what headers()
  // returns.
  sent_headers_ = headers_;
}

Status ResponseRecorder::Write(std::string_view data) {
  if (!wrote_) WriteHeader(200);
  body_.append(data);
  return Ok();
}

Status ResponseRecorder::Flush() {
  // Flushing sends the header, so it fixes the status at 200 just as a first Write does.
  if (!wrote_) WriteHeader(200);
  ++flushes_;
  return Ok();
}

Result<std::unique_ptr<Conn>> ResponseRecorder::Hijack() {
  return Fail("http: a recorded answer has no connection to take over");
}

// ---- Conn ----

struct Conn::Deadlines {
  // Guards both times below; it is held only to copy or set one, never during a wait.
  std::mutex mu;
  std::optional<Clock::time_point> read;
  std::optional<Clock::time_point> write;
};

namespace {

using internal::TimeoutError;

Error ErrnoError(std::string_view op, int err) {
  return Error(std::string(op) + ": " + std::strerror(err));
}

// Waits until fd is ready for events or the deadline passes. Deadlines are looked up again at
// least once a second so that a deadline moved during the wait takes effect.
template <typename GetDeadline>
Status WaitReady(int fd, short events, GetDeadline get_deadline) {
  internal::EnterBlocking();
  for (;;) {
    // Applies without a deadline too, so that one set during the wait is noticed within about a
    // second.
    int timeout_ms = 1000;
    if (auto d = get_deadline()) {
      // The cast drops fractions, so less than one millisecond left counts as expired. Adding 1
      // below keeps poll from waking just before the deadline: 250.7 ms left becomes 250 and waits
      // 251, while 5000 is capped at 1000 and looked up again.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Conn::Clock::now());
      if (left.count() <= 0) return Fail(TimeoutError());
      timeout_ms = static_cast<int>(std::min<int64_t>(left.count() + 1, 1000));
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno != EINTR) return Fail(ErrnoError("poll", errno));
    // Also reached on a hang-up or socket error, which the caller's next recv or send then
    // reports. A timeout or an interrupted poll goes round the loop again.
    if (n > 0) return Ok();
  }
}

}  // namespace

Conn::Conn(int fd, std::string pending, std::string remote_addr)
    : fd_(fd),
      pending_(std::move(pending)),
      remote_addr_(std::move(remote_addr)),
      deadlines_(std::make_unique<Deadlines>()) {
  // Without O_NONBLOCK, recv and send would block in the kernel, where the deadlines are not
  // looked at.
  int flags = ::fcntl(fd_, F_GETFL, 0);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> Conn::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  // Bytes read before the take-over come first in the stream. They are returned without touching
  // the socket, even when fewer than n, so a caller must accept short reads.
  if (!pending_.empty()) {
    size_t k = std::min(n, pending_.size());
    std::memcpy(buf, pending_.data(), k);
    pending_.erase(0, k);
    return k;
  }
  for (;;) {
    ssize_t got = ::recv(fd_, buf, n, 0);
    // A result of 0 means that the peer has finished sending, and is passed on as the end of the
    // stream.
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(ErrnoError("read", errno));
    auto s = WaitReady(fd_, POLLIN, [this] {
      std::lock_guard<std::mutex> lock(deadlines_->mu);
      return deadlines_->read;
    });
    if (!s) return Fail(s.error());
  }
}

Status Conn::Write(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that would end the process. A send may take only part of data; the loop goes on with the
    // rest, so after an error some bytes may already have gone out.
    ssize_t put = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (put >= 0) {
      data.remove_prefix(static_cast<size_t>(put));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(ErrnoError("write", errno));
    auto s = WaitReady(fd_, POLLOUT, [this] {
      std::lock_guard<std::mutex> lock(deadlines_->mu);
      return deadlines_->write;
    });
    if (!s) return s;
  }
  return Ok();
}

void Conn::SetReadDeadline(std::optional<Clock::time_point> t) {
  std::lock_guard<std::mutex> lock(deadlines_->mu);
  deadlines_->read = t;
}

void Conn::SetWriteDeadline(std::optional<Clock::time_point> t) {
  std::lock_guard<std::mutex> lock(deadlines_->mu);
  deadlines_->write = t;
}

void Conn::CloseWrite() { ::shutdown(fd_, SHUT_WR); }

// Leaves the descriptor open on purpose: a thread waiting in poll wakes up, and the number cannot
// be reused for another file while that thread still holds it. The destructor closes it, so no
// Read or Write may still be running then.
void Conn::Close() { ::shutdown(fd_, SHUT_RDWR); }

}  // namespace base::http
