#include "base/http/proxy.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/http/io_internal.h"
#include "base/http/wire_internal.h"
#include "base/strings.h"
#include "base/url.h"

namespace base::http {

namespace {

using Clock = std::chrono::steady_clock;

// The time of the event at hand (internal::EventNowNs), on the steady clock.
Clock::time_point eventNow() { return Clock::time_point(std::chrono::nanoseconds(internal::EventNowNs())); }

// Size of one piece read from either side.
constexpr size_t kPiece = 64 * 1024;
// Size of the first read of an answer.
constexpr size_t kFirstPiece = 16 * 1024;
// The error code of a read on the loop that found nothing arrived yet.
constexpr std::string_view kWouldBlock = "would_block";
// How long a kept upstream connection stays idle before a read watches it for the upstream's
// close: one taken again sooner (as under load) costs no read, and a close is still seen soon.
constexpr auto kWatchIdleAfter = std::chrono::milliseconds(50);
// A kept connection taken again within this counts as quiet as a new one: a close of its
// upstream's that came unseen in so short a while is no likelier than one that crosses the request
// on its way, and the request that reaches a closed socket is answered with a reset either way.
constexpr auto kQuietReuse = std::chrono::milliseconds(1);
// Largest answer head (status line and header fields) taken from the upstream.
constexpr size_t kMaxHead = 1 << 20;

// True for the fields that describe one connection, not the message: never passed on. Looked
// up by length first, as every field of every message passes here.
bool hopByHop(std::string_view k) {
  switch (k.size()) {
    case 2: return EqualFold(k, "Te");
    case 7: return EqualFold(k, "Trailer") || EqualFold(k, "Upgrade");
    case 10: return EqualFold(k, "Connection") || EqualFold(k, "Keep-Alive");
    case 16: return EqualFold(k, "Proxy-Connection");
    case 17: return EqualFold(k, "Transfer-Encoding");
    case 18: return EqualFold(k, "Proxy-Authenticate");
    case 19: return EqualFold(k, "Proxy-Authorization");
    default: return false;
  }
}

// True when the field named k describes one connection (hop-by-hop, or named in the message's
// Connection field: named), or is one of skip: it is not passed on.
bool notPassedOn(std::string_view k, std::initializer_list<std::string_view> skip, const std::vector<std::string>& named) {
  if (hopByHop(k)) return true;
  for (auto n : skip) {
    if (EqualFold(k, n)) return true;
  }
  for (const auto& n : named) {
    if (EqualFold(k, n)) return true;
  }
  return false;
}

// Copies h without the hop-by-hop fields, those named in Connection, and skip.
Headers endToEnd(const Headers& h, std::initializer_list<std::string_view> skip) {
  auto named = internal::HeaderTokens(h, "Connection");
  Headers out;
  out.Reserve(h.size() + 4);  // with room for the few a proxy adds (Host, the forwarded ones)
  for (const auto& [k, v] : h) {
    if (!notPassedOn(k, skip, named)) out.Add(k, v);
  }
  return out;
}

// As endToEnd, in place: for a message that is not needed whole afterwards.
void keepEndToEnd(Headers& h, std::initializer_list<std::string_view> skip) {
  auto named = internal::HeaderTokens(h, "Connection");
  h.DelIf([&](std::string_view k) { return notPassedOn(k, skip, named); });
}

Error errnoError(std::string_view op, int err) { return Error(std::string(op) + ": " + std::strerror(err)); }

// Waits until fd is ready for events or the deadline passes.
Status waitReady(int fd, short events, Clock::time_point deadline) {
  internal::EnterBlocking();
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Fail("i/o timeout", std::string(kDeadlineExceeded));
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
    if (n < 0 && errno != EINTR) return Fail(errnoError("poll", errno));
    if (n > 0) return Ok();
  }
}

// Connects fd (non-blocking) to addr within the deadline.
Status connectWithin(int fd, const sockaddr* addr, socklen_t len, Clock::time_point deadline) {
  if (::connect(fd, addr, len) == 0) return Ok();
  if (errno != EINPROGRESS && errno != EAGAIN) return Fail(Error(std::strerror(errno)));
  if (auto s = waitReady(fd, POLLOUT, deadline); !s) return s;
  int err = 0;
  socklen_t n = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &n);
  if (err != 0) return Fail(Error(std::strerror(err)));
  return Ok();
}

// The same socket as a Conn's, registered with one event loop, for the waits of suspended
// handlers; it gives the socket back (never closes it) when it goes.
using watchSocket = std::shared_ptr<internal::Socket>;

watchSocket makeWatch(const internal::net::any_io_executor& ex, int family, int fd) {
  watchSocket w(new internal::Socket(ex), [](internal::Socket* s) {
    internal::ErrorCode ec;
    (void)s->release(ec);
    delete s;
  });
  internal::ErrorCode ec;
  w->assign(internal::net::generic::stream_protocol(family, 0), fd, ec);
  if (ec) return nullptr;
  return w;
}

// Identifies the event loop of an executor.
const void* loopOf(const internal::net::any_io_executor& ex) {
  return &internal::net::query(ex, internal::net::execution::context);
}

}  // namespace

// Named, not unnamed: ReverseProxy::Impl, a member of a class other files see, keeps them.
namespace proxy_internal {
// An upstream connection with what has been read from it and not used yet.
struct upstream {
  upstream() = default;
  upstream(upstream&&) = default;
  // The watch goes first: a read it has pending may still land in buf until it is cancelled.
  ~upstream() { watch.reset(); }
  // The watch lets go of the socket before the old Conn closes it: a descriptor number may be
  // taken again at once, and must not be unregistered under its new owner.
  upstream& operator=(upstream&& o) noexcept {
    if (this == &o) return *this;
    watch.reset();
    conn = std::move(o.conn);
    family = o.family;
    watch = std::move(o.watch);
    buf = std::move(o.buf);
    pos = o.pos;
    reused = o.reused;
    keptAt = o.keptAt;
    readBefore = o.readBefore;
    nonblocking = o.nonblocking;
    id = o.id;
    watched = o.watched;
    quiet = o.quiet;
    return *this;
  }

  std::unique_ptr<Conn> conn;
  int family = AF_UNSPEC;  // of the socket, for its watch
  // Set once a suspended handler waited on this connection; destroyed (released) before conn.
  watchSocket watch;
  std::string buf;
  size_t pos = 0;
  bool reused = false;
  Clock::time_point keptAt{};  // when it went idle
  bool readBefore = false;     // a read of this exchange has been made room for
  bool nonblocking = false;    // Fill takes only what has arrived (a relay on the loop)
  uint64_t id = 0;             // while idle: its number, for the watch that drops it
  bool watched = false;        // while idle: a read for the upstream's close is pending
  // New, or kept only a moment ago: nothing can have come that a wait for readiness would miss.
  bool quiet = true;

  size_t buffered() const { return buf.size() - pos; }
  // Makes room for the next read at the end of buf, without filling it (the read does), and
  // returns its size: a small first read (most answers are short), full pieces after that.
  size_t Room() {
    if (pos > 0 && pos == buf.size()) {
      buf.clear();
      pos = 0;
    }
    // Told by the reads done, not by the buffer: the buffer is emptied after every piece
    // relayed, so its look would make every read of a long answer a small one.
    const size_t want = readBefore ? kPiece : kFirstPiece;
    readBefore = true;
    // The size is set from here, not from the count the callback gets: a library that passes
    // the grown capacity there would leave unread bytes inside the buffer.
    const size_t size = buf.size() + want;
    buf.resize_and_overwrite(size, [size](char*, size_t) { return size; });
    return want;
  }
  // Reads more bytes; false at the end of the stream. A nonblocking one takes only what has
  // arrived, and fails with kWouldBlock when nothing has.
  Result<bool> Fill() {
    const size_t want = Room();
    const size_t old = buf.size() - want;
    if (nonblocking) {
      ssize_t got;
      do {
        got = ::recv(conn->fd(), buf.data() + old, want, 0);  // the socket is non-blocking
      } while (got < 0 && errno == EINTR);
      if (got < 0) {
        const int err = errno;
        buf.resize(old);
        if (err == EAGAIN || err == EWOULDBLOCK) return Fail("nothing has arrived", std::string(kWouldBlock));
        return Fail(errnoError("read", err));
      }
      buf.resize(old + static_cast<size_t>(got));
      return got > 0;
    }
    auto n = conn->Read(buf.data() + old, want);
    buf.resize(old + (n ? *n : 0));
    if (!n) return Fail(n.error());
    return *n > 0;
  }
  // Returns the next line without its CRLF, reading as needed. The view lies in buf: it is
  // valid until the next read.
  Result<std::string_view> Line(size_t limit) {
    for (;;) {
      size_t eol = buf.find("\r\n", pos);
      if (eol != std::string::npos) {
        std::string_view line(buf.data() + pos, eol - pos);
        pos = eol + 2;
        return line;
      }
      if (buffered() > limit) return Fail("line too long");
      auto more = Fill();
      if (!more) return Fail(more.error());
      if (!*more) return Fail("unexpected EOF", std::string(kUnexpectedEOF));
    }
  }
};
}  // namespace proxy_internal

namespace {

using proxy_internal::upstream;

// How the answer body ends.
enum class Framing { kNone, kLength, kChunked, kClose };

// Reads an answer body piece by piece.
class bodyReader {
 public:
  // length is the declared length of a kLength body; a chunked body starts before its first
  // chunk head.
  bodyReader(upstream& up, Framing framing, int64_t length)
      : up_(up), framing_(framing), left_(framing == Framing::kChunked ? 0 : length) {
    done_ = framing == Framing::kNone || (framing == Framing::kLength && length == 0);
  }

  bool done() const { return done_; }

  // Returns the next piece; empty once the body has ended (done()).
  Result<std::string_view> Next() {
    while (!done_) {
      if (framing_ == Framing::kChunked && left_ == 0) {
        if (auto s = chunkHead(); !s) return Fail(s.error());
        continue;
      }
      if (up_.buffered() == 0) {
        auto more = up_.Fill();
        if (!more) return Fail(more.error());
        if (!*more) {
          if (framing_ == Framing::kClose) {
            done_ = true;
            break;
          }
          return Fail("unexpected EOF in the answer body", std::string(kUnexpectedEOF));
        }
      }
      size_t n = up_.buffered();
      if (framing_ != Framing::kClose) n = std::min<size_t>(n, static_cast<size_t>(left_));
      std::string_view piece(up_.buf.data() + up_.pos, n);
      up_.pos += n;
      if (framing_ != Framing::kClose) left_ -= static_cast<int64_t>(n);
      if (framing_ == Framing::kLength && left_ == 0) done_ = true;
      if (framing_ == Framing::kChunked && left_ == 0) {
        // The chunk's CRLF, and the next chunk head when it is at hand, so that the end of
        // the body is known as soon as it has arrived.
        pendingCRLF_ = true;
        if (auto s = tryAhead(); !s) return Fail(s.error());
      }
      return piece;
    }
    return std::string_view();
  }

 private:
  // Reads the CRLF after a chunk (if owed), then a chunk-size line, and the trailer at the end.
  Status chunkHead() {
    if (trailer_) return trailer();
    if (pendingCRLF_) {
      auto crlf = up_.Line(2);
      if (!crlf) return Fail(crlf.error());
      if (!crlf->empty()) return Fail("malformed chunk end");
      pendingCRLF_ = false;
    }
    auto line = up_.Line(4096);
    if (!line) return Fail(line.error());
    std::string_view size(*line);
    if (size_t semi = size.find(';'); semi != std::string_view::npos) size = size.substr(0, semi);
    while (!size.empty() && (size.back() == ' ' || size.back() == '\t')) size.remove_suffix(1);
    if (size.empty() || size.size() > 15) return Fail("malformed chunk size");
    int64_t n = 0;
    for (char c : size) {
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return Fail("malformed chunk size");
      n = n * 16 + d;
    }
    if (n == 0) {
      trailer_ = true;
      return trailer();
    }
    left_ = n;
    return Ok();
  }

  // Reads the trailer fields after the last chunk (dropped), up to the blank line that ends
  // the body. A read that finds nothing yet leaves the lines taken so far taken: the next call
  // goes on from there.
  Status trailer() {
    for (;;) {
      auto t = up_.Line(kMaxHead);
      if (!t) return Fail(t.error());
      if (t->empty()) break;
    }
    done_ = true;
    return Ok();
  }

  // Reads the next chunk head when its bytes are already buffered.
  Status tryAhead() {
    size_t from = up_.pos + 2;
    if (up_.buffered() < 2 || up_.buf.find("\r\n", from) == std::string::npos) return Ok();
    if (up_.buf.compare(up_.pos, 2, "\r\n") != 0) return Fail("malformed chunk end");
    // A last chunk's trailer may not be complete yet; only take it when the blank line is here.
    std::string_view rest(up_.buf.data() + from, up_.buf.size() - from);
    if (rest.starts_with("0\r\n") || rest.starts_with("0;")) {
      if (rest.find("\r\n\r\n") == std::string_view::npos) return Ok();
    }
    return chunkHead();
  }

  upstream& up_;
  Framing framing_;
  int64_t left_;
  bool done_ = false;
  bool pendingCRLF_ = false;
  bool trailer_ = false;  // the last chunk has been read; its trailer follows
};

struct answerHead {
  int status = 0;
  bool http11 = true;
  Headers headers;
};

// Parses the answer head that starts at up's read position.
Result<answerHead> readHead(upstream& up) {
  answerHead h;
  auto status = up.Line(kMaxHead);
  if (!status) return Fail(status.error());
  std::string_view line = *status;
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ') {
    return Fail("malformed HTTP status line " + base::Quote(std::string(line.substr(0, 64))));
  }
  h.http11 = line[7] == '1';
  int code = 0;
  for (size_t i = 9; i < 12; i++) {
    if (line[i] < '0' || line[i] > '9') return Fail("malformed HTTP status code");
    code = code * 10 + (line[i] - '0');
  }
  h.status = code;
  h.headers.Reserve(8);  // room for most answers' fields: no regrowth while they are added
  size_t total = line.size();
  for (;;) {
    auto f = up.Line(kMaxHead);
    if (!f) return Fail(f.error());
    total += f->size();
    if (total > kMaxHead) return Fail("answer header too large");
    if (f->empty()) break;
    size_t colon = f->find(':');
    if (colon == std::string_view::npos || colon == 0) return Fail("malformed header field");
    std::string_view v(f->data() + colon + 1, f->size() - colon - 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    h.headers.Add(f->substr(0, colon), v);
  }
  return h;
}

// Joins the two connections byte for byte until both directions have ended; a failure on
// either side ends both.
void splice(Conn& client, Conn& up) {
  auto pump = [](Conn& from, Conn& to) {
    std::string buf(kPiece, '\0');
    for (;;) {
      auto n = from.Read(buf.data(), buf.size());
      if (!n || *n == 0) {
        if (n) {
          to.CloseWrite();
        } else {
          from.Close();
          to.Close();
        }
        return;
      }
      if (!to.Write(std::string_view(buf.data(), *n))) {
        from.Close();
        to.Close();
        return;
      }
    }
  };
  std::thread down([&] { pump(up, client); });
  pump(client, up);
  down.join();
}

// A held body up to this size goes up in one write with the head (copied once); a longer one
// follows the head in a write of its own, uncopied.
constexpr size_t kJoinedBody = 64 * 1024;

// One request on its way through the proxy, shared with the wait of a suspended handler.
struct exchange {
  ProxyRequest out;
  std::string head;          // the request head as it goes up, with a short held body
  std::string body;          // a long held body, sent after head
  int64_t length = 0;        // the request body's length; -1: chunked
  bool upgrade = false;      // the client asks for a protocol switch
  bool held = false;         // the body (if any) is part of head
  bool bodyStarted = false;  // body bytes went up: the request is not sent again
  std::optional<Error> sendError;  // a request that failed to go up while its answer was awaited
  const void* loop = nullptr;  // the event loop of the client's connection, when it can suspend
  upstream up;
  std::mutex currentMu;
  Conn* current = nullptr;  // the connection in up, for the context's callback
  // Last: destroyed first, waiting for a callback that is running.
  base::Context::Registration reg;

  // Makes next the connection in use; one already ended context closes it at once.
  void use(upstream next, const base::Context& ctx) {
    std::lock_guard<std::mutex> lock(currentMu);
    up = std::move(next);
    current = up.conn.get();
    if (ctx.Done()) current->Close();
  }
};

// The host of an address as the server writes a peer's ("ip:port", "[ip6]:port"); empty for
// anything else (a Unix socket's "@"). Read in place: it is every proxied request's.
std::string_view hostOf(std::string_view addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return {};
  std::string_view host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  for (char c : host) {
    if (c == ':' || c == '[' || c == ']') return {};
  }
  return host;
}

}  // namespace

void SetForwardedHeaders(const Request& in, ProxyRequest& out, bool tls) {
  out.headers.DelIf([](std::string_view k) {
    switch (k.size()) {
      case 9: return EqualFold(k, "Forwarded");
      case 15: return EqualFold(k, "X-Forwarded-For");
      case 16: return EqualFold(k, "X-Forwarded-Host");
      case 17: return EqualFold(k, "X-Forwarded-Proto");
      default: return false;
    }
  });
  if (std::string_view host = hostOf(in.remote_addr()); !host.empty()) out.headers.Add("X-Forwarded-For", host);
  out.headers.Add("X-Forwarded-Host", in.host());
  out.headers.Add("X-Forwarded-Proto", tls ? "https" : "http");
}

struct ReverseProxy::Impl : std::enable_shared_from_this<ReverseProxy::Impl> {
  ProxyOptions opts;
  // Idle connections by the event loop their watch is registered with, newest last: a request
  // takes one of its own loop's first, so that its wait needs no new registration and its answer
  // no other thread. Each loop's list has a lock and a length of its own, on a cache line of its
  // own, and holds at most its loop's share of max_idle: the loops keep and take connections at
  // once without waiting for each other, and with no count common to all of them, whose every
  // change would move a cache line between their CPUs.
  struct alignas(64) idleList {
    std::mutex mu;
    std::vector<upstream> list;
    std::atomic<size_t> count{0};  // list.size(), set under mu, read without it
    uint64_t nextId = 0;  // numbers the list's connections, for the watch that drops one
  };
  std::once_flag listsMade;
  std::unique_ptr<idleList[]> idle;  // one per loop, and a last one for no loop (never filled)
  size_t lists = 0;
  size_t perList = 1;  // the most one list holds: its loop's share of max_idle
  std::atomic<bool> watching{false};  // WatchIdle runs every kWatchIdleAfter

  // Returns the list of the loop (an io_context; null: none).
  idleList& listOf(const void* loop) {
    std::call_once(listsMade, [this] {
      lists = internal::LoopCount() + 1;
      idle = std::make_unique<idleList[]>(lists);
      perList = std::max<size_t>(1, opts.max_idle / (lists - 1));
    });
    size_t i = loop == nullptr ? lists - 1
                               : internal::LoopIndex(*static_cast<const internal::net::execution_context*>(loop));
    return idle[std::min(i, lists - 1)];
  }

  // Takes the newest idle connection of loop's list, else of any other; false when none is idle.
  bool takeIdle(const void* loop, upstream& up) {
    idleList& own = listOf(loop);
    for (size_t k = 0; k <= lists; ++k) {
      idleList& l = k == 0 ? own : idle[k - 1];
      if ((k > 0 && &l == &own) || l.count.load(std::memory_order_relaxed) == 0) continue;
      std::lock_guard<std::mutex> lock(l.mu);
      if (l.list.empty()) continue;
      up = std::move(l.list.back());
      l.list.pop_back();
      l.count.store(l.list.size(), std::memory_order_relaxed);
      return true;
    }
    return false;
  }

  // Returns a kept connection (one of loop's first), or a new one. check: the kept one is
  // looked at first and passed over when closed; without it a closed one shows when its answer
  // is read, for a request that can then be sent again.
  Result<upstream> Connect(const void* loop, bool check) {
    for (;;) {
      upstream up;
      if (!takeIdle(loop, up)) break;
      // Its watch for the upstream's close ends here (a close found by now shows below, or to
      // the request, which is then sent again).
      if (up.watched) {
        internal::ErrorCode ignored;
        up.watch->cancel(ignored);
        up.watched = false;
      }
      up.buf.clear();  // the watch's byte
      const auto idleFor = eventNow() - up.keptAt;
      if (idleFor > opts.idle_timeout) continue;
      // Its close, had the upstream closed it meanwhile, may have gone unseen: unwatched while
      // kept (kWatchIdleAfter), and between the watch and this request.
      up.quiet = idleFor < kQuietReuse;
      // A kept connection has nothing to say; readable means closed (or broken).
      pollfd p{up.conn->fd(), POLLIN, 0};
      if (check && ::poll(&p, 1, 0) != 0) continue;
      up.reused = true;
      return up;
    }
    return Dial();
  }

  Result<upstream> Dial() {
    auto deadline = Clock::now() + opts.dial_timeout;
    upstream up;
    if (!opts.unix_socket.empty()) {
      const std::string what = "dial unix " + opts.unix_socket;
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      if (opts.unix_socket.size() >= sizeof sa.sun_path) return Fail(what + ": path too long");
      std::memcpy(sa.sun_path, opts.unix_socket.data(), opts.unix_socket.size());
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) return Fail(what + ": " + std::strerror(errno));
      up.conn = std::make_unique<Conn>(fd, "", "@");
      up.family = AF_UNIX;
      if (auto s = connectWithin(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa, deadline); !s) {
        return Fail(Error::Wrap(s.error(), what));
      }
      return up;
    }
    const std::string what = "dial tcp " + opts.target;
    auto hp = SplitHostPort(opts.target);
    if (!hp) return Fail(Error::Wrap(hp.error(), what));
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &res); rc != 0) {
      return Fail(what + ": lookup " + hp->host + ": " + ::gai_strerror(rc));
    }
    Error last("no address");
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        last = errnoError("socket", errno);
        continue;
      }
      auto conn = std::make_unique<Conn>(fd, "", opts.target);
      auto s = connectWithin(fd, ai->ai_addr, ai->ai_addrlen, deadline);
      if (!s) {
        last = s.error();
        continue;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      up.conn = std::move(conn);
      up.family = ai->ai_family;
      break;
    }
    ::freeaddrinfo(res);
    if (!up.conn) return Fail(Error::Wrap(last, what));
    return up;
  }

  // Keeps a connection whose exchange ended cleanly. Once it has been idle for a moment
  // (kWatchIdleAfter), a loop watches it: when the upstream closes it (its idle timeout), it is
  // closed and dropped then, so that none stays half closed (CLOSE-WAIT) until a request would
  // have found it so. Most kept connections are taken again before that, and cost no watch.
  void Keep(upstream& up) {
    if (up.buffered() != 0 || opts.max_idle == 0) return;  // bytes past the answer: not in step
    upstream kept;
    kept.conn = std::move(up.conn);
    kept.family = up.family;
    kept.watch = std::move(up.watch);
    kept.keptAt = eventNow();
    // A small buffer goes along for the next answer (a large one is not kept idle). It holds the
    // watch's byte, so it must live on the heap, where a move of the record leaves it.
    if (up.buf.capacity() <= kFirstPiece) kept.buf = std::move(up.buf);
    kept.buf.reserve(kFirstPiece);
    kept.buf.assign(1, '\0');
    if (!kept.watch) kept.watch = makeWatch(internal::Io().get_executor(), kept.family, kept.conn->fd());
    if (!kept.watch) return;
    idleList& own = listOf(loopOf(kept.watch->get_executor()));
    upstream dropped;  // closed outside the lock
    {
      std::lock_guard<std::mutex> lock(own.mu);
      if (own.list.size() >= perList) {
        // The loop's share is full: its oldest goes.
        dropped = std::move(own.list.front());
        own.list.erase(own.list.begin());
      }
      kept.id = ++own.nextId;
      own.list.push_back(std::move(kept));
      own.count.store(own.list.size(), std::memory_order_relaxed);
    }
    // A round of WatchIdle that has just found nothing to wait for lets this go first, then looks
    // at the lists once more: either it sees the connection kept here, or this starts a round.
    if (!watching.load() && !watching.exchange(true)) {
      internal::Every(kWatchIdleAfter, [weak = weak_from_this()] {
        auto self = weak.lock();
        return self && self->WatchIdle();
      });
    }
  }

  // Starts the watch of every connection idle for kWatchIdleAfter: a look, then a read of one byte
  // into its buffer, not a wait for readiness (which re-arms the socket with the system). A byte
  // read makes the connection go as a close does: an upstream that speaks unasked is out of step.
  // Returns false once no connection waits for its watch (Keep starts the next round).
  bool WatchIdle() {
    if (watchRound()) return true;
    watching.store(false);
    // A connection kept while this round looked, whose keeper saw it still running.
    return watchRound() && !watching.exchange(true);
  }

  // One look of WatchIdle over every list; true while a connection waits for its watch.
  bool watchRound() {
    const auto due = Clock::now() - kWatchIdleAfter;
    bool waiting = false;
    std::vector<uint64_t> ended;
    for (size_t i = 0; i < lists; ++i) {
      {
        std::lock_guard<std::mutex> lock(idle[i].mu);
        for (upstream& up : idle[i].list) {
          if (up.watched) continue;
          if (up.keptAt > due) {
            waiting = true;
            continue;
          }
          up.watched = true;
          // A look first: the read that took its last answer may have taken the report of an end
          // that came with it, and the watch would wait for another.
          if (internal::Peek(up.conn->fd()) != internal::Peeked::kNothing) {
            ended.push_back(up.id);
            continue;
          }
          // Under the lock, while it is listed: its completion (on its loop, at once perhaps)
          // finds it listed, and no request takes it before its read began.
          up.watch->async_read_some(internal::net::buffer(up.buf.data(), 1),
                                    [weak = weak_from_this(), i, id = up.id](internal::ErrorCode ec, size_t) {
                                      if (ec == internal::net::error::operation_aborted) return;
                                      if (auto self = weak.lock()) self->DropIdle(i, id);
                                    });
        }
      }
      for (uint64_t id : ended) DropIdle(i, id);
      ended.clear();
    }
    return waiting;
  }

  // Drops the idle connection numbered id, of list i, if it is still there.
  void DropIdle(size_t i, uint64_t id) {
    upstream dropped;  // closed outside the lock
    std::lock_guard<std::mutex> lock(idle[i].mu);
    auto& list = idle[i].list;
    for (auto e = list.begin(); e != list.end(); ++e) {
      if (e->id != id) continue;
      dropped = std::move(*e);
      list.erase(e);
      idle[i].count.store(list.size(), std::memory_order_relaxed);
      return;
    }
  }

  void Fail502(const Request& r, ResponseWriter& w, const Error& err) {
    if (opts.on_error) {
      opts.on_error(r, w, err);
    } else {
      PlainError(w, "Bad Gateway", 502);
    }
  }

  void Serve(Request& r, ResponseWriter& w);
  // Sends the request (unless sent) and reads the answer head, replacing a kept connection that
  // turns out closed once; then relays the answer.
  void Run(const std::shared_ptr<exchange>& x, Request& r, ResponseWriter& w, int attempt, bool sent);
  // Suspends the handler until the upstream has answered (or closed); called before the
  // request goes up. False when it cannot be suspended and should wait on its thread.
  bool AwaitAnswer(const std::shared_ptr<exchange>& x, ResponseWriter& w, int attempt);
  void Relay(const std::shared_ptr<exchange>& x, Request& r, ResponseWriter& w, answerHead& answer);
};

namespace {

// True when the whole answer body is at hand already, read with its head: it goes out at once,
// with nothing to wait for.
bool bodyAtHand(const upstream& up, Framing framing, int64_t declared) {
  std::string_view rest(up.buf.data() + up.pos, up.buffered());
  switch (framing) {
    case Framing::kNone:
      return true;
    case Framing::kLength:
      return static_cast<int64_t>(rest.size()) >= declared;
    case Framing::kChunked:
      return rest == "0\r\n\r\n" || rest.ends_with("\r\n0\r\n\r\n");
    case Framing::kClose:
      break;
  }
  return false;
}

// An answer body relayed on the loops (AsyncBody): the waits for either side hold no thread.
// While the client takes a piece, the next one is read from the upstream (once this client has
// taken anything at all), so that the upstream sees its answer taken at the client's pace, not
// in the bursts in which the client's window opens; it would otherwise wait for the relay as long
// as the client's slowest step and the relay's own together, and judge a client above the least
// pace too slow. What a relay holds meanwhile: its two connections, the piece going out and at
// most one piece read ahead.
struct bodyRelay : std::enable_shared_from_this<bodyRelay> {
  bodyRelay(std::shared_ptr<ReverseProxy::Impl> impl, std::shared_ptr<exchange> x, bodyReader reader, bool reusable,
            internal::net::any_io_executor ex)
      : impl(std::move(impl)), x(std::move(x)), reader(reader), reusable(reusable), ex(std::move(ex)) {}

  void Start(std::shared_ptr<AsyncBody> body) {
    std::lock_guard<std::mutex> lock(mu);
    out = std::move(body);
    x->up.nonblocking = true;
    Pump();
  }

 private:
  // Relays what has come from the upstream, until the client or the upstream must be waited
  // for. Caller holds mu, as every step does: the client's and the upstream's completions may
  // run on two loops.
  void Pump() {
    for (;;) {
      if (ended) return;
      if (sending) {
        ReadAhead();
        return;
      }
      if (reading) return;  // its completion goes on
      if (upFailed) {
        Finish(false);
        return;
      }
      auto piece = reader.Next();
      if (!piece) {
        if (piece.error().Is(kWouldBlock)) {
          Await();
        } else {
          Finish(false);
        }
        return;
      }
      if (!piece->empty()) {
        auto sent = out->Send(*piece, [self = shared_from_this()](bool ok) { self->Sent(ok); });
        if (sent == AsyncBody::Sent::kFailed) {
          Finish(false);
          return;
        }
        if (sent == AsyncBody::Sent::kLater) {
          // The piece stays where it lies until the client has taken it; what was read past it
          // moves to a buffer of its own, which reads ahead meanwhile.
          upstream& up = x->up;
          sending = true;
          // Never a string's inline storage, whose bytes a swap would move under the piece.
          spare.reserve(kFirstPiece);
          spare.assign(up.buf.data() + up.pos, up.buffered());
          std::swap(up.buf, spare);
          up.pos = 0;
          continue;
        }
      }
      if (reader.done()) {
        Finish(true);
        return;
      }
    }
  }

  void Sent(bool ok) {
    std::lock_guard<std::mutex> lock(mu);
    sending = false;
    if (ended) return;
    if (!ok) {
      Finish(false);
      return;
    }
    progressed = true;
    spare.clear();
    if (reading && x->up.watch) {
      // A read ahead may wait for bytes that never come (the answer is all here): the relay
      // looks for itself now, and the wait's completion goes on.
      internal::ErrorCode ignored;
      x->up.watch->cancel(ignored);
      return;
    }
    Pump();
  }

  // While a piece goes out: reads the upstream's next piece (one at most), once the client has
  // shown that it reads.
  void ReadAhead() {
    upstream& up = x->up;
    if (!progressed || reading || upFailed || upEnded || up.buffered() != 0) return;
    auto more = up.Fill();
    if (more && *more) {
      ReadAhead();
      return;
    }
    if (more) {
      upEnded = true;  // the next read sees the end again
    } else if (more.error().Is(kWouldBlock)) {
      Await();
    } else {
      upFailed = true;
    }
  }

  // Waits for the upstream's next bytes on the loop (a read is tried at once, so no readiness
  // can be missed).
  void Await() {
    upstream& up = x->up;
    if (!up.watch) {
      up.watch = makeWatch(ex, up.family, up.conn->fd());
      if (!up.watch) {
        Finish(false);
        return;
      }
    }
    const size_t want = up.Room();
    const size_t old = up.buf.size() - want;
    reading = true;
    // Fill found nothing just now: the read tries at once only when the upstream's socket has
    // shown bytes since.
    internal::ReadAvailable(*up.watch, internal::net::buffer(up.buf.data() + old, want),
                              [self = shared_from_this(), old](internal::ErrorCode ec, size_t n) {
                                std::lock_guard<std::mutex> lock(self->mu);
                                self->reading = false;
                                if (self->ended) return;
                                self->x->up.buf.resize(old + n);
                                // The end shows to the next read again; a failure would not.
                                if (ec == internal::net::error::eof) {
                                  self->upEnded = true;
                                } else if (ec && ec != internal::net::error::operation_aborted) {
                                  self->upFailed = true;
                                }
                                self->Pump();
                              });
  }

  // Ends the answer: whole (the upstream connection is kept when it may carry another) or
  // failed (the client's connection is dropped, the upstream's closed).
  void Finish(bool ok) {
    ended = true;
    x->reg = {};  // the context ends with the answer: the kept connection must stay open
    x->up.nonblocking = false;
    if (ok) {
      if (reusable) impl->Keep(x->up);
      out->End();
    } else {
      if (x->up.conn) x->up.conn->Close();  // a read still pending returns
      out->Fail();
    }
    out.reset();
  }

  std::mutex mu;
  std::shared_ptr<ReverseProxy::Impl> impl;
  std::shared_ptr<exchange> x;
  bodyReader reader;
  const bool reusable;
  internal::net::any_io_executor ex;  // the client connection's loop, for the upstream's waits
  std::shared_ptr<AsyncBody> out;
  std::string spare;  // holds the piece going out, or nothing
  bool sending = false;     // a piece is going out
  bool reading = false;     // a read of the upstream is pending
  bool progressed = false;  // the client has taken a piece it was waited for
  bool upEnded = false;     // the upstream's end of stream has been read ahead
  bool upFailed = false;    // a read ahead failed
  bool ended = false;
};

}  // namespace



void ReverseProxy::Impl::Serve(Request& r, ResponseWriter& w) {
  // The place a long answer will take among its caller's relays is taken before the upstream is
  // asked (and given back at the end when the answer came whole): a caller whose relays are all
  // held by clients that do not read is refused at once, and its new requests cost the upstream
  // nothing.
  if (!w.ReserveDetachedBody()) {
    w.header().Set("Retry-After", "1");
    PlainError(w, "too many answers in progress for this caller", 503);
    return;
  }
  auto x = std::make_shared<exchange>();
  x->upgrade = r.headers().Has("Upgrade") && internal::HasHeaderToken(r.headers(), "Connection", "upgrade");

  ProxyRequest& out = x->out;
  out.method = r.method();
  out.raw_path = r.raw_path().empty() ? "/" : r.raw_path();
  out.raw_query = r.raw_query();
  out.headers = endToEnd(r.headers(), {"Content-Length", "Expect", "Host"});
  out.headers.Add("Host", r.host());
  if (opts.rewrite) opts.rewrite(r, out);

  // Host first, as clients write it.
  using namespace std::string_view_literals;
  std::string_view host = ""sv;
  for (const auto& [k, v] : out.headers) {
    if (EqualFold(k, "Host"sv)) {
      host = v;
      break;
    }
  }
  x->length = r.content_length();
  char digits[24];
  std::string_view length;  // the Content-Length that goes up, if any
  if (x->length > 0 || (x->length == 0 && r.headers().Has("Content-Length"))) {
    length = std::string_view(digits, static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, x->length).ptr - digits));
  }
  const std::string upgrade = x->upgrade ? r.Header("Upgrade") : std::string();

  // Sized once and written in place: a request's many small pieces cost a copy each, with no
  // temporary strings and no check of room per piece.
  size_t need = out.method.size() + out.raw_path.size() + out.raw_query.size() + host.size() + upgrade.size() + 128;
  for (const auto& [k, v] : out.headers) need += k.size() + v.size() + 4;
  std::string& head = x->head;
  head.resize(need);
  char* p = head.data();
  auto put = [&p](std::string_view piece) {
    std::memcpy(p, piece.data(), piece.size());
    p += piece.size();
  };
  put(out.method);
  put(" "sv);
  put(out.raw_path);
  if (!out.raw_query.empty()) {
    put("?"sv);
    put(out.raw_query);
  }
  put(" HTTP/1.1\r\nHost: "sv);
  put(host);
  put("\r\n"sv);
  for (const auto& [k, v] : out.headers) {
    if (k.size() == 4 && EqualFold(k, "Host"sv)) continue;
    put(k);
    put(": "sv);
    put(v);
    put("\r\n"sv);
  }
  if (!length.empty()) {
    put("Content-Length: "sv);
    put(length);
    put("\r\n"sv);
  } else if (x->length < 0) {
    put("Transfer-Encoding: chunked\r\n"sv);
  }
  if (x->upgrade) {
    put("Connection: Upgrade\r\nUpgrade: "sv);
    put(upgrade);
    put("\r\n"sv);
  }
  put("\r\n"sv);
  head.resize(static_cast<size_t>(p - head.data()));

  // A short body is taken whole first: it goes up with the head in one write, and the wait for
  // the answer can then hold no thread.
  if (!x->upgrade && x->length >= 0 && static_cast<uint64_t>(x->length) <= opts.max_held_body) {
    if (x->length > 0) {
      auto body = r.ReadBody(static_cast<size_t>(x->length) + 1);
      if (!body) {
        // The client broke off its request: nothing sensible can be answered.
        w.Abort();
        return;
      }
      if (body->size() <= kJoinedBody) {
        head += *body;
      } else {
        x->body = std::move(*body);
      }
    }
    x->held = true;
    if (auto* s = w.suspendable()) x->loop = loopOf(s->executor());
  }

  // The client going away ends the exchange: blocked upstream calls return, and so does the
  // wait of a suspended one.
  exchange* raw = x.get();
  x->reg = r.context().OnDone([raw] {
    std::lock_guard<std::mutex> lock(raw->currentMu);
    if (raw->current != nullptr) raw->current->Close();
  });
  Run(x, r, w, 0, false);
}

void ReverseProxy::Impl::Run(const std::shared_ptr<exchange>& x, Request& r, ResponseWriter& w, int attempt,
                             bool sent) {
  // Every pass of the loop sets it (attempt is 0 or 1 here); no error is built ahead.
  std::optional<Result<answerHead>> answer;
  for (; attempt < 2; attempt++, sent = false) {
    Status st = Ok();
    if (!sent) {
      // A request without a body is sent again on a new connection when a kept one turns out
      // closed (nothing came back): the look before it, a system call, is saved.
      auto c = attempt == 0 ? Connect(x->loop, x->length != 0) : Dial();
      if (!c) {
        Fail502(r, w, c.error());
        return;
      }
      x->use(std::move(*c), r.context());
      upstream& up = x->up;
      // A held request waits for its answer on the loop, and the wait starts before the request
      // goes up: it is then the first to see the answer, and needs no read that finds nothing.
      const bool waits = x->held && AwaitAnswer(x, w, attempt);
      st = up.conn->Write(x->head);
      if (st && !x->body.empty()) st = up.conn->Write(x->body);
      if (st && x->length != 0) x->bodyStarted = true;
      if (waits) {
        if (!st) {
          // The wait ends at once (one without a watch was resumed already), and the rest sees
          // the failure.
          x->sendError = st.error();
          internal::ErrorCode ignored;
          if (up.watch) up.watch->cancel(ignored);
        }
        return;
      }
      if (st && !x->held) {
        std::string buf(kPiece, '\0');
        for (;;) {
          auto n = r.Read(buf.data(), buf.size());
          if (!n) {
            // The client broke off its request: nothing sensible can be answered.
            w.Abort();
            return;
          }
          if (*n == 0) break;
          std::string_view piece(buf.data(), *n);
          if (x->length < 0) {
            char size[24];
            std::snprintf(size, sizeof size, "%zx\r\n", *n);
            st = up.conn->Write(size);
            if (st) st = up.conn->Write(piece);
            if (st) st = up.conn->Write("\r\n");
          } else {
            st = up.conn->Write(piece);
          }
          if (!st) break;
        }
        if (st && x->length < 0) st = up.conn->Write("0\r\n\r\n");
      }
    } else if (x->sendError) {
      st = Fail(*std::exchange(x->sendError, std::nullopt));
    }
    upstream& up = x->up;
    if (st) {
      // Interim answers (100 Continue, 103) are dropped; 101 is the upgrade's.
      for (;;) {
        answer = readHead(up);
        if (!*answer || (*answer)->status >= 200 || (*answer)->status == 101) break;
      }
      if (*answer) break;
    } else {
      answer = Fail(st.error());
    }
    const bool nothingCame = up.buf.empty() && answer->error().Is(kUnexpectedEOF);
    if (!(up.reused && !x->bodyStarted && !r.context().Done() && (!st || nothingCame))) break;
  }
  if (!answer || !*answer) {
    if (r.context().Done()) return;
    Error err = answer ? answer->error() : Error("not sent");
    Fail502(r, w, Error::Wrap(err, x->out.method + " " + x->out.raw_path));
    return;
  }
  Relay(x, r, w, **answer);
}

bool ReverseProxy::Impl::AwaitAnswer(const std::shared_ptr<exchange>& x, ResponseWriter& w, int attempt) {
  auto* suspendable = w.suspendable();
  if (suspendable == nullptr) return false;
  auto suspension = suspendable->Suspend();
  if (!suspension) return false;
  std::shared_ptr<internal::Suspension> s = std::move(*suspension);
  // The rest after the answer's first bytes; the wait reaches the exchange through it.
  struct answerRest {
    std::shared_ptr<Impl> self;
    std::shared_ptr<exchange> x;
    int attempt;
    void operator()(Request& r, ResponseWriter& w) const { self->Run(x, r, w, attempt, true); }
  };
  answerRest rest{shared_from_this(), x, attempt};
  // The wait runs on the connection's own loop, so the answer is relayed by the thread that
  // wrote the request: it reads the first bytes of the answer into the connection's buffer,
  // and the rest goes on from there. On a quiet connection nothing can have come before the
  // request goes up, and the wait tries no read first; on one kept for a while, a close may
  // have come unseen, and the read is tried at once.
  upstream& up = x->up;
  if (!up.watch || loopOf(up.watch->get_executor()) != x->loop) {
    up.watch = makeWatch(s->executor(), up.family, up.conn->fd());
    if (!up.watch) {
      s->Resume(std::move(rest));  // the rest waits on its thread
      return true;
    }
  }
  const size_t want = up.Room();
  const size_t old = up.buf.size() - want;
  auto done = [old, s = std::move(s), rest = std::move(rest)](internal::ErrorCode, size_t n) mutable {
    // A failure or the end shows again to the rest's next read.
    rest.x->up.buf.resize(old + n);
    // On the connection's loop (the watch's), with nothing held: the answer goes on at once.
    s->ResumeHere(std::move(rest));
  };
  if (up.quiet) {
    internal::ReadWhenReady(*up.watch, internal::net::buffer(up.buf.data() + old, want), std::move(done));
  } else {
    internal::ReadAvailable(*up.watch, internal::net::buffer(up.buf.data() + old, want), std::move(done));
  }
  return true;
}

void ReverseProxy::Impl::Relay(const std::shared_ptr<exchange>& xp, Request& r, ResponseWriter& w,
                               answerHead& answer) {
  exchange& x = *xp;
  upstream& up = x.up;
  ProxyRequest& out = x.out;
  ProxyResponse resp;
  resp.status = answer.status;
  if (resp.status == 101) {
    resp.headers = endToEnd(answer.headers, {"Content-Length"});
    if (!x.upgrade) {
      Fail502(r, w, Error("upstream switched protocols without being asked"));
      return;
    }
    resp.headers.Set("Connection", "Upgrade");
    resp.headers.Set("Upgrade", answer.headers.Get("Upgrade"));
    if (opts.modify_response) opts.modify_response(out, resp);
    // Fields the handler set before passing the request on go out with the switch too, and a
    // writer that wraps the server's sees the status as any other.
    Headers& h = w.header();
    for (const auto& [k, v] : resp.headers) h.Add(k, v);
    w.WriteHeader(101);
    auto client = w.Hijack();
    if (!client) return;
    std::string reply = "HTTP/1.1 101 Switching Protocols\r\n";
    for (const auto& [k, v] : h) reply += k + ": " + v + "\r\n";
    reply += "\r\n";
    reply.append(up.buf, up.pos);
    x.reg = {};
    if (!(*client)->Write(reply)) return;
    splice(**client, *up.conn);
    return;
  }

  // Framing of the answer body.
  const std::string length = answer.headers.Get("Content-Length");
  Framing framing = Framing::kClose;
  int64_t declared = -1;
  const bool noBody = r.method() == "HEAD" || resp.status == 204 || resp.status == 304 || resp.status < 200;
  if (noBody) {
    framing = Framing::kNone;
  } else if (answer.headers.Has("Transfer-Encoding")) {
    auto codings = internal::HeaderTokens(answer.headers, "Transfer-Encoding");
    if (codings.empty() || !EqualFold(codings.back(), "chunked")) {
      Fail502(r, w, Error("unsupported transfer encoding in the answer"));
      return;
    }
    framing = Framing::kChunked;
  } else if (!length.empty()) {
    declared = internal::ParseLength(length);
    if (declared < 0) {
      Fail502(r, w, Error("malformed Content-Length in the answer"));
      return;
    }
    framing = Framing::kLength;
  }
  const bool reusable = answer.http11 && !internal::HasHeaderToken(answer.headers, "Connection", "close") &&
                        framing != Framing::kClose;

  bodyReader body(up, framing, declared);
  const bool detach = !body.done() && !bodyAtHand(up, framing, declared);

  // What the answer's fields said is known by now: they go on as they are, less those of the
  // upstream's connection, without a copy of each.
  resp.headers = std::move(answer.headers);
  keepEndToEnd(resp.headers, {"Content-Length"});
  if (opts.modify_response) opts.modify_response(out, resp);
  Headers& h = w.header();
  if (h.empty()) {
    h = std::move(resp.headers);  // the usual case: no field set before; no copy of each
  } else {
    for (const auto& [k, v] : resp.headers) h.Add(k, v);
  }
  // The length is kept when the body is relayed as it is; a HEAD answer keeps the upstream's.
  if (!length.empty() && framing != Framing::kChunked && internal::ParseLength(length) >= 0 && !h.Has("Content-Length")) {
    h.Add("Content-Length", length);
  }
  w.WriteHeader(resp.status);

  if (detach) {
    // A body still to come is relayed on the loops: a client that reads slowly, or not at all,
    // holds no thread and no handler while it lasts, only its bounds (the write deadline and
    // the least pace). Writers that cannot detach it relay it on this thread.
    auto* s = w.suspendable();
    auto relay = std::make_shared<bodyRelay>(shared_from_this(), xp, body, reusable,
                                             s != nullptr ? s->executor() : internal::Io().get_executor());
    if (w.DetachBody([relay](std::shared_ptr<AsyncBody> out) { relay->Start(std::move(out)); })) return;
  }
  while (!body.done()) {
    auto piece = body.Next();
    if (!piece) {
      w.Abort();
      return;
    }
    // Every piece but the last goes out at once, straight from the upstream's buffer; the last
    // one ends the answer with it.
    if (body.done()) {
      if (!piece->empty() && !w.Write(*piece)) {
        w.Abort();
        return;
      }
    } else if (!w.WriteFlush(*piece)) {
      w.Abort();
      return;
    }
  }
  x.reg = {};
  if (reusable) Keep(up);
}

ReverseProxy::ReverseProxy(ProxyOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->opts = std::move(options);
}

ReverseProxy::~ReverseProxy() = default;

void ReverseProxy::Serve(Request& r, ResponseWriter& w) const { impl_->Serve(r, w); }

}  // namespace base::http
