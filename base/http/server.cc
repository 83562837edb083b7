#include "base/http/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/http/io_internal.h"
#include "base/http/tls_internal.h"

namespace base::http {

using namespace internal;
namespace bhttp = boost::beast::http;
using Acceptor = net::basic_socket_acceptor<net::generic::stream_protocol>;

namespace {

// Bytes a detached answer may have waiting for a slow client before the client is dropped.
constexpr size_t kStreamLimit = 1 << 20;
// Bodies up to this size that end with the handler go out with a Content-Length.
constexpr size_t kFirstFlush = 2048;
// Once the header is out, body bytes are gathered up to this size per write.
constexpr size_t kStreamBuffer = 32 * 1024;
// Room for one read of request body from the socket.
constexpr size_t kBodyReadSize = 64 * 1024;
// Unread request body that is read and discarded to keep a connection; more closes it.
constexpr size_t kMaxDrain = 256 * 1024;
// Request body read before the handler runs (the whole body when it is no longer).
constexpr size_t kPrefetch = 64 * 1024;
// How long a connection closing after its answer waits for the client to close its side.
constexpr std::chrono::milliseconds kLinger(500);

bool BodyAllowed(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

std::string DateNow() {
  thread_local std::time_t last = 0;
  thread_local char text[64];
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = now;
  }
  return text;
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

// A small content sniffer for answers without a Content-Type: HTML, XML, a few image and
// document signatures, else text or binary by the bytes seen.
std::string DetectContentType(std::string_view data) {
  data = data.substr(0, 512);
  std::string_view trimmed = data;
  while (!trimmed.empty() && std::string_view("\t\n\x0c\r ").find(trimmed.front()) != std::string_view::npos) {
    trimmed.remove_prefix(1);
  }
  static constexpr std::string_view kHTML[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (std::string_view sig : kHTML) {
    if (HasPrefixFold(trimmed, sig) && trimmed.size() > sig.size() &&
        (trimmed[sig.size()] == ' ' || trimmed[sig.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (data.starts_with("%PDF-")) return "application/pdf";
  if (data.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (data.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (data.starts_with("GIF87a") || data.starts_with("GIF89a")) return "image/gif";
  if (data.starts_with(std::string_view("\x1f\x8b\x08", 3))) return "application/x-gzip";
  if (data.starts_with(std::string_view("PK\x03\x04", 4))) return "application/zip";
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  }
  return true;
}

// Appends "name: value\r\n"; line breaks in a value become spaces so a value cannot start a
// header of its own.
void AppendField(std::string& out, std::string_view name, std::string_view value) {
  if (!ValidFieldName(name)) return;
  out.append(name);
  out.append(": ");
  for (char c : value) out.push_back((c == '\r' || c == '\n') ? ' ' : c);
  out.append("\r\n");
}

std::string Hex(size_t n) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n, 16);
  return std::string(buf, end);
}

// Returns a Content-Length value, or -1 when s is not one.
int64_t ParseLength(std::string_view s) {
  int64_t v = -1;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty() && v >= 0 ? v : -1;
}

bool ValidTarget(std::string_view t) {
  if (t.empty()) return false;
  if (t == "*" || t.front() == '/') return true;
  return HasPrefixFold(t, "http://") || HasPrefixFold(t, "https://");
}

// The canned answer for requests the server refuses before any handler runs.
std::string Refusal(int status, std::string_view text) {
  std::string body = std::to_string(status) + " " + std::string(StatusText(status));
  if (!text.empty()) body += ": " + std::string(text);
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Numbers connections across every server of the process, from 1.
uint64_t NextSerial() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

int64_t Ns(std::chrono::milliseconds d) { return static_cast<int64_t>(d.count()) * 1'000'000; }

Error TimeoutError() { return Error("i/o timeout", std::string(kDeadlineExceeded)); }

// What "Transfer-Encoding" leaves of a request body: nothing to say, a chunked body, or a framing
// the server refuses (400: chunked is not the final coding, so the body's end cannot be known;
// 501: codings it cannot undo).
int TransferEncodingRefusal(const bhttp::request_parser<bhttp::buffer_body>::value_type& msg) {
  std::vector<std::string_view> codings;
  bool present = false;
  for (const auto& f : msg) {
    if (f.name() != bhttp::field::transfer_encoding) continue;
    present = true;
    std::string_view v(f.value().data(), f.value().size());
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view t = v.substr(0, comma);
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
      if (!t.empty()) codings.push_back(t);
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
    }
  }
  if (!present) return 0;
  if (codings.empty() || !EqualFold(codings.back(), "chunked") || msg.version() < 11) return 400;
  if (codings.size() > 1) return 501;
  return 0;
}

}  // namespace

class Connection;
class ServerWriter;

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // take, when set, gets every accepted socket instead of the server (a TLS listener).
  Listener(std::weak_ptr<Server::Impl> srv, std::string unix_path, AcceptHook take = {})
      : srv_(std::move(srv)),
        strand_(net::make_strand(Io())),
        acceptor_(strand_),
        retry_(strand_),
        unix_path_(std::move(unix_path)),
        take_(std::move(take)) {}

  Acceptor& acceptor() { return acceptor_; }
  void Accept();
  // Notes the identity of the socket file just bound, so that Close removes only that file.
  void BoundUnix() {
    struct stat st {};
    if (::stat(unix_path_.c_str(), &st) == 0) {
      unix_dev_ = st.st_dev;
      unix_ino_ = st.st_ino;
      unix_bound_.store(true);
    }
  }
  // Stops accepting. The socket file of a Unix listener is removed before Close returns, and only
  // while it is still this listener's: a process that starts again at once may bind the same path
  // (after Close, or after replacing a file it took for stale), and must keep its new socket.
  void Close() {
    RemoveUnixFile();
    net::post(strand_, [self = shared_from_this()] {
      ErrorCode ec;
      self->acceptor_.close(ec);
      self->retry_.cancel();
    });
  }
  void RemoveUnixFile() {
    if (!unix_bound_.exchange(false)) return;
    struct stat st {};
    if (::lstat(unix_path_.c_str(), &st) == 0 && st.st_dev == unix_dev_ && st.st_ino == unix_ino_) {
      ::unlink(unix_path_.c_str());
    }
  }

 private:
  std::weak_ptr<Server::Impl> srv_;
  Strand strand_;
  Acceptor acceptor_;
  net::steady_timer retry_;
  std::chrono::milliseconds backoff_{0};  // delay before retrying after an accept error
  std::string unix_path_;
  std::atomic<bool> unix_bound_{false};  // the socket file is there for Close to remove
  dev_t unix_dev_ = 0;
  ino_t unix_ino_ = 0;
  AcceptHook take_;  // null: accepted sockets are served at once
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Handler handler;
  ServerOptions opts;
  size_t max_connections = 0;  // opts' value or its default
  int max_handlers = 0;        // likewise

  std::mutex mu;
  // Wakes the waits of Shutdown and the destructor; notified only once shutting_down is set, so
  // that serving costs no wake-ups.
  std::condition_variable cv;
  std::condition_variable closed_cv;  // wakes Serve
  std::vector<std::shared_ptr<Listener>> listeners;
  std::vector<std::string> addrs;
  // Connections neither closed nor taken over; each removes itself before it goes away, so the
  // pointers are valid while mu is held. Shutdown waits until only lingering ones are left.
  std::unordered_map<uint64_t, Connection*> conns;
  std::unordered_set<uint64_t> lingering;  // of conns: closing after their answer
  uint64_t next_id = 0;
  // Handlers running now, taken-over connections included: the handler cap counts these.
  std::atomic<int> running{0};
  // Of those, the ones whose connection was taken over: the destructor does not wait for them.
  std::atomic<int> taken_running{0};
  bool closed = false;           // Serve returns once set
  bool shutdown_failed = false;  // a Shutdown ran out of time: the destructor waits no more
  std::atomic<bool> shutting_down{false};
  std::atomic<int64_t> shutdown_start{0};  // NowNs() when Shutdown began
  int wake_fd = -1;  // eventfd, readable once Shutdown begins: wakes handlers waiting for clients

  ~Impl() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void Log(std::string_view text) {
    if (opts.error_log) opts.error_log(text);
  }
  void Remove(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu);
    conns.erase(id);
    lingering.erase(id);
    if (shutting_down.load()) cv.notify_all();
  }
  void SetLingering(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu);
    if (conns.count(id) != 0) lingering.insert(id);
    if (shutting_down.load()) cv.notify_all();
  }
  // Caller holds mu.
  bool QuietLocked() const { return conns.size() == lingering.size(); }
  // A handler has returned (taken: after its connection was taken over).
  void HandlerDone(bool taken) {
    if (taken) --taken_running;
    --running;
    Wake();
  }
  // Wakes the waits of Shutdown and the destructor, once they may be waiting.
  void Wake() {
    if (!shutting_down.load()) return;
    std::lock_guard<std::mutex> lock(mu);
    cv.notify_all();
  }
  // Caller holds mu.
  bool HandlersDoneLocked() const { return running.load() == taken_running.load(); }
  std::vector<std::shared_ptr<Connection>> Snapshot();
  void StopListening() {
    std::vector<std::shared_ptr<Listener>> ls;
    {
      std::lock_guard<std::mutex> lock(mu);
      closed = true;
      ls = listeners;
      closed_cv.notify_all();
    }
    for (auto& l : ls) l->Close();
  }
  void BeginShutdown() {
    if (shutting_down.exchange(true)) return;
    shutdown_start.store(NowNs());
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  }
  // Closes connections whose time limit has passed; returns false once the server is gone.
  void Sweep();
  // The shortest time limit in use decides how often Sweep runs.
  std::chrono::milliseconds SweepInterval() const {
    std::chrono::milliseconds shortest(2500);
    for (auto d : {opts.read_header_timeout, opts.read_body_timeout, opts.idle_timeout, opts.shutdown_stall_timeout}) {
      if (d.count() > 0) shortest = std::min(shortest, d);
    }
    return std::clamp(shortest / 10, std::chrono::milliseconds(2), std::chrono::milliseconds(250));
  }
};

// One accepted connection.
//
// Outside a handler, one asynchronous operation at a time drives it (a read, or the write of an
// answer's end); its completion runs on the connection's loop and starts the next. A handler runs
// inline in that completion and then owns the connection: it reads the body and writes the answer
// with plain system calls on the non-blocking socket, and waits in poll(2) only when the client
// is slow. Other threads (Shutdown, the sweeper, the monitor) touch only what mu_ guards, and stop
// a connection by shutting its socket down, which ends whatever operation is pending.
class Connection : public std::enable_shared_from_this<Connection>, public BlockListener {
 public:
  Connection(std::shared_ptr<Server::Impl> srv, Socket sock, uint64_t id, std::string remote, std::string local)
      : srv_(std::move(srv)),
        sock_(std::move(sock)),
        fd_(sock_.native_handle()),
        id_(id),
        remote_(std::move(remote)),
        local_(std::move(local)) {}
  ~Connection() override { srv_->Remove(id_); }

  // Starts serving: the first request's header is due within the header limit from now.
  void Start() {
    SetDeadline(srv_->opts.read_header_timeout);
    phase_ = Phase::kHeader;
    ReadMore();
  }

  // Handler side.
  Result<size_t> ReadBody(char* buf, size_t n);
  // Drops what has arrived of an unread body, without waiting; true when the body is complete.
  bool DrainBody();
  bool BodyDone() const { return parser_->is_done(); }
  Status Send(std::string_view data);
  Result<TakenSocket> Take();
  // Writes the end of the answer (without waiting for a slow client), then goes on with the next
  // request (keep) or closes.
  void Finish(std::string data, bool keep);

  // Other threads.
  std::atomic<int64_t>& deadline() { return deadline_; }
  // Closes the connection unless a handler runs on it (Shutdown); an answer being written gets
  // the shutdown's stall limit.
  void CloseIfIdle();
  // Ends the handler's context and shuts the socket down (the shutdown deadline, Close).
  void ForceClose();
  // Shuts the socket down if its time limit has passed (the sweeper).
  void Expire();

  // BlockListener: the handler blocks, so watch for the client going away.
  void OnBlocked() override;
  // Answers 503 at once: the server has all the connections it takes.
  void RefuseFull() { Refuse(503, "too many open connections"); }
  // Handler side: hands the answer, whose header has gone out, to a stream that outlives the
  // handler.
  std::shared_ptr<Stream> Detach(bool chunked, bool keep);
  // Handler side: the handler returns without its answer; Resume runs the rest.
  std::shared_ptr<Suspension> Suspend();
  // Any thread: runs rest as the rest of the suspended handler, on the connection's loop, once
  // the handler has returned.
  void Resume(Suspension::Rest rest);
  net::any_io_executor executor() { return sock_.get_executor(); }

 private:
  enum class Phase { kHeader, kBody, kHandler, kStream, kWriting, kLinger, kClosed, kTaken };

  void SetDeadline(std::chrono::milliseconds d) {
    deadline_.store(d.count() > 0 ? NowNs() + Ns(d) : 0, std::memory_order_relaxed);
  }
  void ReadMore();
  void OnRead(ErrorCode ec, size_t n);
  // Serves requests as long as bytes are at hand; returns when a read or write is pending.
  void Process();
  // Parses the header; false when more bytes are needed (a read is pending) or it was refused.
  bool ParseHeader();
  // Reads what has arrived of a short body before the handler runs; false while more must come.
  bool Prefetch();
  // Runs the handler of the parsed request; false when the connection waits for a write or
  // closes (or for the Resume of a suspended handler).
  bool RunRequest();
  // Runs fn as the handler (or the rest of a suspended one) and ends the answer; like RunRequest.
  bool CallHandler(const Suspension::Rest& fn);
  // Ends a pending watch for the client going away: the handler runs again. Caller holds mu_.
  void StopWatchLocked();
  // Sends the end of the answer; true when the next request may be read at once.
  bool Deliver();
  // After an answer: keeps the connection for the next request (true) or closes it.
  bool AfterAnswer(bool keep);
  void Refuse(int status, std::string_view text);
  void GracefulClose();
  void CloseNow();
  // Moves to phase p unless another thread has shut the socket down (or the server stops and p
  // is the wait for a next request); then it closes and returns false.
  bool SetPhaseUnlessShut(Phase p);
  void ArmWatchLocked();
  void MarkBodyDone();
  // Sends data, or what the socket takes of it now; returns the bytes sent or -1 (broken).
  ssize_t SendSome(std::string_view data);
  // Sends all of data, waiting for a slow client.
  Status SendRaw(std::string_view data);
  // Waits (handler side) until the socket is ready for events; errors when the client makes no
  // progress within idle (zero: no limit) or stalls during a shutdown.
  Status WaitClient(short events, std::chrono::milliseconds idle);

  std::shared_ptr<Server::Impl> srv_;
  Socket sock_;
  const int fd_;
  const uint64_t id_;
  const uint64_t serial_ = NextSerial();  // the connection's number within the process
  const std::string remote_;
  const std::string local_;
  std::atomic<int64_t> deadline_{0};  // NowNs() after which the sweeper closes; 0: none

  // Guarded by mu_ (other threads look at these). The owner reads phase_ without the lock.
  std::mutex mu_;
  Phase phase_ = Phase::kHeader;
  bool shut_ = false;       // another thread shut the socket down
  bool fd_closed_ = false;
  bool blocked_ = false;    // the running handler was found blocked
  bool body_done_ = false;  // the running handler's request body has been read to its end
  bool watching_ = false;   // a watch for the client going away is pending
  uint64_t gen_ = 0;        // changes when a handler ends: stale watches see another value
  base::Context ctx_ = base::Context::Background();  // the running request's context
  bool suspended_ = false;  // the handler returned suspended and waits for Resume
  std::optional<Suspension::Rest> resume_;  // a Resume that came before the handler returned

  // Owned by whoever drives the connection (a completion, or the handler).
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  bool idle_ = false;         // waiting for a next request; its header limit starts with its bytes
  std::string body_;          // the body read before the handler (up to kPrefetch bytes)
  size_t body_want_ = 0;      // bytes of body to read before the handler
  size_t body_got_ = 0;       // bytes of body_ filled
  size_t body_pos_ = 0;       // bytes of body_ handed to the handler
  std::shared_ptr<Request> req_;
  std::shared_ptr<ServerWriter> writer_;  // the running request's, until its handler has ended
  bool keep_alive_ = false;       // the request allows a next one
  bool expect_continue_ = false;  // the client waits for "100 Continue" before the body
  bool continue_sent_ = false;
  bool answer_started_ = false;   // bytes of the answer have gone out
  bool gone_ = false;             // the socket went with a failed take-over
  std::string out_;               // the end of an answer, until written
  bool keep_ = false;             // the connection carries a next request after out_
  char peek_ = 0;

  friend class ServerWriter;
  friend class ConnStream;
};

std::vector<std::shared_ptr<Connection>> Server::Impl::Snapshot() {
  std::vector<std::shared_ptr<Connection>> out;
  std::lock_guard<std::mutex> lock(mu);
  for (auto& [id, c] : conns) {
    if (auto s = c->weak_from_this().lock()) out.push_back(std::move(s));
  }
  return out;
}

void Server::Impl::Sweep() {
  int64_t now = NowNs();
  std::vector<std::shared_ptr<Connection>> due;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& [id, c] : conns) {
      int64_t d = c->deadline().load(std::memory_order_relaxed);
      if (d == 0 || d > now) continue;
      if (auto s = c->weak_from_this().lock()) due.push_back(std::move(s));
    }
  }
  for (auto& c : due) c->Expire();
}

namespace {

// Reads the request body through the connection; remembers what the writer needs to know.
class ConnBody : public BodySource {
 public:
  explicit ConnBody(Connection* conn) : conn_(conn) {}
  Result<size_t> Read(char* buf, size_t n) override {
    touched_ = true;
    if (eof_) return size_t{0};
    auto r = conn_->ReadBody(buf, n);
    if (r && *r == 0) eof_ = true;
    return r;
  }
  bool eof() const { return eof_; }
  bool touched() const { return touched_; }
  void set_eof() { eof_ = true; }

 private:
  Connection* conn_;  // outlives the handler
  bool eof_ = false;
  bool touched_ = false;
};

}  // namespace
// The handler's side of an answer: buffers, frames and hands bytes to the connection.
class ServerWriter final : public ResponseWriter, public SocketTaker, public Suspendable {
 public:
  ServerWriter(Connection* conn, Request& req, std::shared_ptr<ConnBody> body, bool keep_alive,
               bool expect_continue)
      : conn_(conn),
        req_(req),
        body_(std::move(body)),
        head_(req.method() == "HEAD"),
        http11_(req.proto() == "HTTP/1.1"),
        close_(!keep_alive),
        expect_continue_(expect_continue) {}

  Headers& header() override { return headers_; }

  void WriteHeader(int status) override {
    if (status_ != 0 || taken_ || status < 100 || status > 999) return;
    status_ = status;
  }

  Status Write(std::string_view data) override {
    if (taken_) return Fail("http: connection has been hijacked");
    if (detached_) return Fail("http: answer handed to a stream");
    if (failed_) return Fail(*failed_);
    if (status_ == 0) WriteHeader(200);
    if (!BodyAllowed(status_)) return Fail("http: request method or response status code does not allow body");
    if (data.empty()) return Ok();
    // Bytes past a declared length would be read as the start of the next answer.
    bool too_long = false;
    if (int64_t declared = header_sent_ ? declared_ : ParseLength(headers_.Get("Content-Length")); declared >= 0) {
      size_t room = static_cast<size_t>(declared) - std::min(written_, static_cast<size_t>(declared));
      if (data.size() > room) {
        data = data.substr(0, room);
        too_long = true;
      }
    }
    if (auto s = Append(data); !s) return s;
    if (too_long) return Fail("http: wrote more than the declared Content-Length");
    return Ok();
  }

  Status Append(std::string_view data) {
    if (data.empty()) return Ok();
    written_ += data.size();
    if (header_sent_ && head_) return Ok();
    buf_.append(data);
    if (buf_.size() > (header_sent_ ? kStreamBuffer : kFirstFlush)) return SendPart(false);
    return Ok();
  }

  Status Flush() override {
    if (taken_) return Fail("http: connection has been hijacked");
    if (detached_) return Fail("http: answer handed to a stream");
    if (status_ == 0) WriteHeader(200);
    return SendPart(false);
  }

  Result<std::shared_ptr<Stream>> Detach() override {
    if (taken_) return Fail("http: connection has been hijacked");
    if (detached_) return Fail("http: answer already handed to a stream");
    if (failed_) return Fail(*failed_);
    if (status_ == 0) WriteHeader(200);
    if (head_ || !BodyAllowed(status_)) return Fail("http: a streamed answer needs a body");
    if (header_sent_ ? declared_ >= 0 : headers_.Has("Content-Length")) {
      return Fail("http: a streamed answer has no declared length");
    }
    // The header and what is buffered go out now; the stream writes the rest.
    if (auto s = SendPart(false); !s) return Fail(s.error());
    detached_ = true;
    return conn_->Detach(chunked_, !close_);
  }

  Result<std::shared_ptr<Suspension>> Suspend() override {
    if (taken_) return Fail("http: connection has been hijacked");
    if (detached_) return Fail("http: answer handed to a stream");
    if (suspended_) return Fail("http: handler already suspended");
    if (header_sent_ || failed_) return Fail("http: answer already started; cannot suspend");
    if (body_ && !body_->eof()) return Fail("http: request body not read to its end; cannot suspend");
    suspended_ = true;
    return conn_->Suspend();
  }

  net::any_io_executor executor() override { return conn_->executor(); }

  Result<std::unique_ptr<Conn>> Hijack() override {
    auto t = TakeSocket();
    if (!t) return Fail(t.error());
    int fd = t->socket.release();
    return std::make_unique<Conn>(fd, std::move(t->pending), std::move(t->remote_addr));
  }

  Result<TakenSocket> TakeSocket() override {
    if (taken_) return Fail("http: connection has been hijacked");
    if (detached_) return Fail("http: answer handed to a stream");
    if (header_sent_) return Fail("http: answer already started; cannot take the connection over");
    auto t = conn_->Take();
    if (t) taken_ = true;
    return t;
  }

  int status() const override { return status_; }

  bool taken() const { return taken_; }
  bool detached() const { return detached_; }
  bool suspended() const { return suspended_; }
  // The suspended handler's rest is about to run.
  void Unsuspend() { suspended_ = false; }

  // Ends the answer after the handler has returned.
  void Finish() {
    if (taken_ || detached_) return;
    if (failed_) {
      conn_->Finish({}, false);
      return;
    }
    if (status_ == 0) WriteHeader(200);
    (void)SendPart(true);
  }

  // Drops the connection after a handler failed mid-answer.
  void Abort() override {
    if (taken_) return;
    failed_ = Error("handler failed");
  }

 private:
  Status SendPart(bool final) {
    if (failed_) {
      if (final) conn_->Finish({}, false);
      return Fail(*failed_);
    }
    std::string out;
    if (!header_sent_) {
      out = HeaderBlock(final);
      header_sent_ = true;
    }
    bool body = !head_ && BodyAllowed(status_);
    if (body && !buf_.empty()) {
      if (chunked_) {
        out += Hex(buf_.size());
        out += "\r\n";
        out += buf_;
        out += "\r\n";
      } else {
        out += buf_;
      }
    }
    buf_.clear();
    if (final) {
      if (body && chunked_) out += "0\r\n\r\n";
      if (body && declared_ >= 0 && static_cast<int64_t>(written_) != declared_) close_ = true;
      conn_->Finish(std::move(out), !close_);
      return Ok();
    }
    if (out.empty()) return Ok();
    auto s = conn_->Send(out);
    if (!s) failed_ = s.error();
    return s;
  }

  // Decides framing and connection reuse, and returns the status line and header fields.
  std::string HeaderBlock(bool final) {
    // Drop what the client has sent of an unread body, so that the connection can carry the next
    // request; a body that is not all there yet closes it instead of waiting for the client. A
    // client waiting for "100 Continue" never sent it.
    if (body_ && !body_->eof() && req_.content_length() != 0) {
      if (expect_continue_ && !body_->touched()) {
        close_ = true;
      } else if (conn_->DrainBody()) {
        body_->set_eof();
      } else {
        close_ = true;
      }
    }
    if (conn_->srv_->shutting_down.load() || EqualFold(headers_.Get("Connection"), "close")) close_ = true;

    const int status = status_;
    std::string cl = headers_.Get("Content-Length");
    if (!cl.empty()) {
      declared_ = ParseLength(cl);
      if (declared_ < 0) headers_.Del("Content-Length");
    }
    bool user_te = headers_.Has("Transfer-Encoding");
    if (!headers_.Has("Content-Type") && !user_te && BodyAllowed(status) && !buf_.empty() &&
        headers_.Get("Content-Encoding").empty()) {
      headers_.Set("Content-Type", DetectContentType(buf_));
    }
    if (final && declared_ < 0 && !user_te && BodyAllowed(status) && (!head_ || written_ > 0)) {
      headers_.Set("Content-Length", std::to_string(written_));
      declared_ = static_cast<int64_t>(written_);
    }
    if (head_ || !BodyAllowed(status)) {
      headers_.Del("Transfer-Encoding");
    } else if (declared_ >= 0) {
      headers_.Del("Transfer-Encoding");
    } else if (http11_) {
      if (EqualFold(headers_.Get("Transfer-Encoding"), "identity")) {
        close_ = true;
        headers_.Del("Transfer-Encoding");
      } else {
        chunked_ = true;
        headers_.Set("Transfer-Encoding", "chunked");
      }
    } else {
      close_ = true;
      headers_.Del("Transfer-Encoding");
    }
    if (!headers_.Has("Date")) headers_.Set("Date", DateNow());
    if (close_) {
      headers_.Set("Connection", "close");
    } else if (!http11_) {
      headers_.Set("Connection", "keep-alive");
    }

    std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
    std::string_view text = StatusText(status);
    out += text.empty() ? "status code " + std::to_string(status) : std::string(text);
    out += "\r\n";
    for (const auto& [k, v] : headers_) AppendField(out, k, v);
    out += "\r\n";
    return out;
  }

  Connection* conn_;  // outlives the writer
  Request& req_;
  std::shared_ptr<ConnBody> body_;  // null when the request has no body
  const bool head_;
  const bool http11_;
  bool close_;  // no further request on this connection
  const bool expect_continue_;

  Headers headers_;
  int status_ = 0;
  bool header_sent_ = false;
  bool chunked_ = false;
  bool taken_ = false;
  bool detached_ = false;  // a Stream writes the rest of the answer
  bool suspended_ = false;  // the handler returns suspended
  int64_t declared_ = -1;  // the body length announced in the header, when known
  size_t written_ = 0;     // body bytes the handler wrote (also for HEAD)
  std::string buf_;        // body bytes not yet handed to the connection
  std::optional<Error> failed_;  // set once a write failed: the client is gone
};


// ---- Connection, driven side ----

void Connection::ReadMore() {
  // Small reads while no handler runs: a stalled client holds little memory.
  size_t want = phase_ == Phase::kBody ? 8 * 1024 : 4 * 1024;
  sock_.async_read_some(buf_.prepare(want),
                        [self = shared_from_this()](ErrorCode ec, size_t n) { self->OnRead(ec, n); });
}

void Connection::OnRead(ErrorCode ec, size_t n) {
  if (ec || n == 0) {
    // End of stream, a reset, or a shutdown by the sweeper or Shutdown.
    CloseNow();
    return;
  }
  buf_.commit(n);
  if (phase_ == Phase::kLinger) {
    buf_.consume(buf_.size());
    ReadMore();
    return;
  }
  Process();
}

void Connection::Process() {
  for (;;) {
    if (phase_ == Phase::kHeader && !ParseHeader()) return;
    if (phase_ == Phase::kBody && !Prefetch()) return;
    if (!RunRequest()) return;
  }
}

bool Connection::ParseHeader() {
  if (!parser_) {
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(std::min<size_t>(srv_->opts.max_header_bytes, UINT32_MAX)));
    // Bodies have no limit here: handlers read what they accept. (Beast 1.74 mishandles "none".)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  }
  if (buf_.size() == 0) {
    ReadMore();
    return false;
  }
  if (idle_) {
    // The first bytes of the next request: its header is due within the header limit.
    idle_ = false;
    SetDeadline(srv_->opts.read_header_timeout);
  }
  ErrorCode ec;
  size_t used = parser_->put(buf_.data(), ec);
  buf_.consume(used);
  if (ec == bhttp::error::need_more) {
    ReadMore();
    return false;
  }
  if (ec) {
    Refuse(ec == bhttp::error::header_limit ? 431 : 400, "");
    return false;
  }
  auto& msg = parser_->get();
  std::string target(msg.target());
  if (msg.version() == 11 && msg.find(bhttp::field::host) == msg.end()) {
    Refuse(400, "missing required Host header");
    return false;
  }
  if (!ValidTarget(target)) {
    Refuse(400, "");
    return false;
  }
  // A body whose end cannot be known would run its tail as the next request.
  if (int status = TransferEncodingRefusal(msg); status != 0) {
    Refuse(status, status == 400 ? "bad Transfer-Encoding" : "unsupported transfer encoding");
    return false;
  }
  auto req = std::make_shared<Request>(std::string(msg.method_string()), std::move(target));
  if (!Unescape(req->raw_path(), false)) {
    Refuse(400, "");
    return false;
  }
  for (const auto& f : msg) req->headers().Add(f.name_string(), f.value());
  req->set_proto(msg.version() == 11 ? "HTTP/1.1" : "HTTP/1.0");
  if (req->host().empty()) req->set_host(std::string(msg[bhttp::field::host]));
  auto cl = parser_->content_length();
  if (cl) {
    req->set_content_length(static_cast<int64_t>(*cl));
  } else {
    req->set_content_length(parser_->chunked() ? -1 : 0);
  }
  req->set_remote_addr(remote_);
  req->set_local_addr(local_);
  req->set_connection_id(serial_);
  req_ = std::move(req);
  keep_alive_ = msg.keep_alive();
  expect_continue_ = msg.version() == 11 && EqualFold(msg[bhttp::field::expect], "100-continue");
  continue_sent_ = false;
  answer_started_ = false;
  body_want_ = 0;
  body_got_ = 0;
  body_pos_ = 0;
  body_.clear();
  if (!parser_->is_done() && !expect_continue_) {
    // A short body (most are) is read before the handler runs, so that a client that stops
    // sending holds no thread; a longer one is read up to kPrefetch the same way.
    body_want_ = cl ? static_cast<size_t>(std::min<uint64_t>(*cl, kPrefetch)) : kPrefetch;
    SetDeadline(srv_->opts.read_body_timeout);
    if (!SetPhaseUnlessShut(Phase::kBody)) return false;
  }
  return true;
}

bool Connection::Prefetch() {
  auto& body = parser_->get().body();
  while (body_got_ < body_want_ && !parser_->is_done()) {
    if (buf_.size() == 0) {
      ReadMore();
      return false;
    }
    // body_ grows with what has arrived, not with what the client announced.
    size_t room = std::min(body_want_, body_got_ + buf_.size());
    if (body_.size() < room) body_.resize(room);
    body.data = body_.data() + body_got_;
    body.size = room - body_got_;
    body.more = true;
    ErrorCode ec;
    size_t used = parser_->put(buf_.data(), ec);
    buf_.consume(used);
    body_got_ = room - body.size;
    if (ec == bhttp::error::need_buffer) continue;
    if (ec == bhttp::error::need_more || (!ec && used == 0)) {
      ReadMore();
      return false;
    }
    if (ec) {
      Refuse(400, "");
      return false;
    }
    SetDeadline(srv_->opts.read_body_timeout);  // progress: the wait for the next bytes starts anew
  }
  return true;
}

bool Connection::SetPhaseUnlessShut(Phase p) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!shut_ && !(p == Phase::kHeader && srv_->shutting_down.load())) {
      phase_ = p;
      return true;
    }
  }
  CloseNow();
  return false;
}

bool Connection::RunRequest() {
  if (srv_->running.fetch_add(1) >= srv_->max_handlers) {
    srv_->HandlerDone(false);
    Refuse(503, "too many requests in progress");
    return false;
  }
  if (!ReserveTakeover()) {
    // No thread could be started to take the loop over should the handler block.
    srv_->HandlerDone(false);
    srv_->Log("http: cannot start a thread; answered 503");
    Refuse(503, "cannot start a thread");
    return false;
  }
  bool shut;
  {
    std::lock_guard<std::mutex> lock(mu_);
    shut = shut_;
    if (!shut) {
      phase_ = Phase::kHandler;
      ++gen_;
      ctx_ = req_->context();
      blocked_ = false;
      watching_ = false;
      body_done_ = parser_->is_done();
    }
  }
  if (shut) {
    // Shut down meanwhile (Shutdown, a time limit): the request is dropped.
    srv_->HandlerDone(false);
    CloseNow();
    return false;
  }
  deadline_.store(0, std::memory_order_relaxed);
  std::shared_ptr<ConnBody> body;
  if (req_->content_length() != 0) {
    body = std::make_shared<ConnBody>(this);
    req_->set_body_source(body);
  }
  writer_ = std::make_shared<ServerWriter>(this, *req_, body, keep_alive_, expect_continue_);
  return CallHandler(srv_->handler);
}

bool Connection::CallHandler(const Suspension::Rest& fn) {
  ServerWriter& w = *writer_;
  {
    HandlerScope scope(this);
    try {
      fn(*req_, w);
    } catch (const std::exception& e) {
      srv_->Log("http: handler for " + req_->method() + " " + req_->target() + " threw: " + e.what());
      w.Abort();
    } catch (...) {
      srv_->Log("http: handler for " + req_->method() + " " + req_->target() + " threw");
      w.Abort();
    }
  }
  if (w.suspended()) {
    Suspension::Rest rest;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!resume_) {
        suspended_ = true;  // Resume runs the rest
        return false;
      }
      // Resumed before the handler returned: the rest runs here and now.
      rest = std::move(*resume_);
      resume_.reset();
      StopWatchLocked();
    }
    w.Unsuspend();
    return CallHandler(rest);
  }
  const bool taken = w.taken();
  const bool detached = w.detached();
  if (!taken) w.Finish();
  if (!detached) req_->context().Cancel();  // a stream's context ends with the stream
  req_.reset();
  writer_.reset();
  srv_->HandlerDone(taken);
  if (taken || detached) return false;
  return Deliver();
}

bool Connection::Deliver() {
  if (!out_.empty()) {
    answer_started_ = true;
    ssize_t n = SendSome(out_);
    if (n < 0) {
      CloseNow();
      return false;
    }
    if (static_cast<size_t>(n) < out_.size()) {
      // A slow client: the rest goes out asynchronously and nobody waits for it.
      out_.erase(0, static_cast<size_t>(n));
      net::async_write(sock_, net::buffer(out_), [self = shared_from_this()](ErrorCode ec, size_t) {
        self->out_.clear();
        if (self->AfterAnswer(self->keep_ && !ec)) self->Process();
      });
      return false;
    }
    out_.clear();
  }
  return AfterAnswer(keep_);
}

bool Connection::AfterAnswer(bool keep) {
  if (!keep || srv_->shutting_down.load() || !parser_->is_done()) {
    GracefulClose();
    return false;
  }
  parser_.reset();
  idle_ = true;
  // An idle connection keeps little memory.
  if (buf_.size() == 0 && buf_.capacity() > 16 * 1024) buf_.shrink_to_fit();
  if (body_.capacity() > 4 * 1024) std::string().swap(body_);
  SetDeadline(srv_->opts.idle_timeout);
  return SetPhaseUnlessShut(Phase::kHeader);
}

void Connection::Refuse(int status, std::string_view text) {
  if (!SetPhaseUnlessShut(Phase::kWriting)) return;
  out_ = Refusal(status, text);
  ssize_t n = SendSome(out_);
  if (n < 0) {
    CloseNow();
    return;
  }
  if (static_cast<size_t>(n) == out_.size()) {
    out_.clear();
    GracefulClose();
    return;
  }
  out_.erase(0, static_cast<size_t>(n));
  net::async_write(sock_, net::buffer(out_), [self = shared_from_this()](ErrorCode ec, size_t) {
    self->out_.clear();
    if (ec) {
      self->CloseNow();
    } else {
      self->GracefulClose();
    }
  });
}

// Closes after an answer: stops sending, then reads and drops what the client still sends for a
// moment, so that the close does not reset the connection before the client has read the answer.
void Connection::GracefulClose() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (phase_ == Phase::kClosed || phase_ == Phase::kTaken) return;
    phase_ = Phase::kLinger;
  }
  srv_->SetLingering(id_);
  ::shutdown(fd_, SHUT_WR);
  SetDeadline(kLinger);
  buf_.consume(buf_.size());
  ReadMore();
}

void Connection::CloseNow() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (phase_ == Phase::kClosed || phase_ == Phase::kTaken) return;
    phase_ = Phase::kClosed;
    fd_closed_ = true;
    ++gen_;
    ErrorCode ec;
    sock_.close(ec);
  }
  deadline_.store(0, std::memory_order_relaxed);
  srv_->Remove(id_);
}

ssize_t Connection::SendSome(std::string_view data) {
  if (gone_) {
    errno = EBADF;
    return -1;
  }
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return -1;
  }
  return static_cast<ssize_t>(sent);
}

// ---- Connection, handler side ----

Status Connection::WaitClient(short events, std::chrono::milliseconds idle) {
  EnterBlocking();
  const int64_t start = NowNs();
  for (;;) {
    const int64_t now = NowNs();
    int64_t limit = idle.count() > 0 ? start + Ns(idle) : std::numeric_limits<int64_t>::max();
    const bool stopping = srv_->shutting_down.load();
    if (stopping && srv_->opts.shutdown_stall_timeout.count() > 0) {
      // Stopping: a client that makes no progress does not hold the stop up.
      limit = std::min(limit, std::max(start, srv_->shutdown_start.load()) + Ns(srv_->opts.shutdown_stall_timeout));
    }
    if (now >= limit) return Fail(TimeoutError());
    int timeout_ms = -1;
    if (limit != std::numeric_limits<int64_t>::max()) {
      timeout_ms = static_cast<int>(std::min<int64_t>((limit - now + 999'999) / 1'000'000, 60'000));
    }
    pollfd fds[2] = {{fd_, events, 0}, {srv_->wake_fd, POLLIN, 0}};
    int r = ::poll(fds, stopping ? 1 : 2, timeout_ms);
    if (r < 0 && errno != EINTR) return Fail(std::string("poll: ") + std::strerror(errno));
    if (r > 0 && fds[0].revents != 0) return Ok();
  }
}

Status Connection::Send(std::string_view data) {
  answer_started_ = true;
  return SendRaw(data);
}

Status Connection::SendRaw(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = SendSome(data);
    if (n < 0) return Fail("write " + remote_ + ": " + std::strerror(errno));
    data.remove_prefix(static_cast<size_t>(n));
    if (data.empty()) break;
    if (auto s = WaitClient(POLLOUT, std::chrono::milliseconds(0)); !s) {
      return Fail(Error::Wrap(s.error(), "write " + remote_));
    }
  }
  return Ok();
}

void Connection::MarkBodyDone() {
  std::lock_guard<std::mutex> lock(mu_);
  body_done_ = true;
  if (blocked_ && !watching_ && phase_ == Phase::kHandler) ArmWatchLocked();
}

Result<size_t> Connection::ReadBody(char* out, size_t n) {
  if (n == 0) return size_t{0};
  if (body_pos_ < body_got_) {
    size_t k = std::min(n, body_got_ - body_pos_);
    std::memcpy(out, body_.data() + body_pos_, k);
    body_pos_ += k;
    return k;
  }
  if (parser_->is_done()) return size_t{0};
  if (gone_) return Fail("read body: connection taken over");
  if (expect_continue_ && !continue_sent_ && !answer_started_) {
    continue_sent_ = true;
    if (auto s = SendRaw("HTTP/1.1 100 Continue\r\n\r\n"); !s) return Fail(Error::Wrap(s.error(), "read body"));
  }
  auto& body = parser_->get().body();
  for (;;) {
    if (buf_.size() > 0) {
      body.data = out;
      body.size = n;
      body.more = true;
      ErrorCode ec;
      size_t used = parser_->put(buf_.data(), ec);
      buf_.consume(used);
      size_t got = n - body.size;
      if (ec && ec != bhttp::error::need_buffer && ec != bhttp::error::need_more) {
        return Fail("read body: " + ec.message());
      }
      if (parser_->is_done()) MarkBodyDone();
      if (got > 0 || parser_->is_done()) return got;
      if (buf_.size() > 0 && ec != bhttp::error::need_more && used > 0) continue;
    }
    auto room = buf_.prepare(kBodyReadSize);
    ssize_t r = ::recv(fd_, room.data(), room.size(), 0);
    if (r > 0) {
      buf_.commit(static_cast<size_t>(r));
      continue;
    }
    if (r == 0) return Fail("unexpected EOF", std::string(kBodyCut));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (errno == ECONNRESET) return Fail("unexpected EOF", std::string(kBodyCut));
      return Fail(std::string("read body: ") + std::strerror(errno));
    }
    if (auto s = WaitClient(POLLIN, srv_->opts.read_body_timeout); !s) {
      return Fail(Error::Wrap(s.error(), "read body"));
    }
  }
}

bool Connection::DrainBody() {
  if (parser_->is_done()) return true;
  if (gone_) return false;
  char scratch[16 * 1024];
  auto& body = parser_->get().body();
  size_t total = 0;
  for (;;) {
    while (buf_.size() > 0 && !parser_->is_done()) {
      body.data = scratch;
      body.size = sizeof scratch;
      body.more = true;
      ErrorCode ec;
      size_t used = parser_->put(buf_.data(), ec);
      buf_.consume(used);
      total += sizeof scratch - body.size;
      if (total > kMaxDrain) return false;
      if (ec == bhttp::error::need_more || (!ec && used == 0)) break;
      if (ec && ec != bhttp::error::need_buffer) return false;
    }
    if (parser_->is_done()) return true;
    auto room = buf_.prepare(kBodyReadSize);
    ssize_t r = ::recv(fd_, room.data(), room.size(), 0);
    if (r <= 0) return false;  // not there yet (no waiting), the end, or an error
    buf_.commit(static_cast<size_t>(r));
  }
}

void Connection::Finish(std::string data, bool keep) {
  {
    // The handler is done with the connection: a watch still pending is stale from here on, and
    // none starts again.
    std::lock_guard<std::mutex> lock(mu_);
    ++gen_;
    phase_ = Phase::kWriting;
    if (watching_) {
      ErrorCode ec;
      sock_.cancel(ec);
      watching_ = false;
    }
  }
  out_ = std::move(data);
  keep_ = keep;
}

Result<TakenSocket> Connection::Take() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (phase_ != Phase::kHandler || shut_) return Fail("http: connection closed");
    ++gen_;
    if (watching_) {
      ErrorCode ec;
      sock_.cancel(ec);
      watching_ = false;
    }
    phase_ = Phase::kTaken;
  }
  auto undo = [&](const ErrorCode& ec) -> Result<TakenSocket> {
    std::lock_guard<std::mutex> lock(mu_);
    phase_ = Phase::kHandler;
    return Fail("http: take connection: " + ec.message());
  };
  ErrorCode ec;
  auto local = sock_.local_endpoint(ec);
  if (ec) return undo(ec);
  int fd = sock_.release(ec);
  if (ec) return undo(ec);
  // A strand of its own: the WebSocket code may run completions of one connection on two
  // threads of a loop that has been taken over.
  Socket taken(net::make_strand(Io()));
  taken.assign(local.protocol(), fd, ec);
  if (ec) {
    // The socket is gone; the handler's writes fail from here on.
    ::close(fd);
    gone_ = true;
    {
      std::lock_guard<std::mutex> lock(mu_);
      phase_ = Phase::kClosed;
      fd_closed_ = true;
    }
    srv_->Remove(id_);
    return Fail("http: take connection: " + ec.message());
  }
  std::string pending(body_.data() + body_pos_, body_got_ - body_pos_);
  pending += beast::buffers_to_string(buf_.data());
  buf_.consume(buf_.size());
  body_pos_ = body_got_;
  ++srv_->taken_running;
  srv_->Remove(id_);
  return TakenSocket{std::move(taken), std::move(pending), remote_};
}

// ---- Connection, other threads ----

void Connection::CloseIfIdle() {
  std::lock_guard<std::mutex> lock(mu_);
  switch (phase_) {
    case Phase::kHeader:
    case Phase::kBody:
    case Phase::kLinger:
      if (!shut_ && !fd_closed_) {
        shut_ = true;
        ::shutdown(fd_, SHUT_RDWR);
      }
      break;
    case Phase::kWriting: {
      // The end of an answer still going out: a stalled client gets a short while only.
      auto stall = srv_->opts.shutdown_stall_timeout;
      int64_t limit = NowNs() + Ns(stall.count() > 0 ? stall : std::chrono::milliseconds(1));
      int64_t d = deadline_.load(std::memory_order_relaxed);
      if (d == 0 || d > limit) deadline_.store(limit, std::memory_order_relaxed);
      break;
    }
    default:
      break;
  }
}

void Connection::ForceClose() {
  base::Context ctx = base::Context::Background();
  bool cancel = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (phase_ == Phase::kClosed || phase_ == Phase::kTaken || fd_closed_) return;
    if (phase_ == Phase::kHandler || phase_ == Phase::kStream) {
      ctx = ctx_;
      cancel = true;
    }
    if (!shut_) {
      shut_ = true;
      ::shutdown(fd_, SHUT_RDWR);
    }
  }
  if (cancel) ctx.Cancel();
}

void Connection::Expire() {
  std::lock_guard<std::mutex> lock(mu_);
  if (phase_ == Phase::kHandler || phase_ == Phase::kClosed || phase_ == Phase::kTaken || fd_closed_ || shut_) return;
  int64_t d = deadline_.load(std::memory_order_relaxed);
  if (d == 0 || d > NowNs()) return;
  shut_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

void Connection::OnBlocked() {
  std::lock_guard<std::mutex> lock(mu_);
  blocked_ = true;
  if (phase_ == Phase::kHandler && body_done_ && !watching_) ArmWatchLocked();
}

// Notices a client that goes away while its handler runs (once the body is read, any byte or
// end of stream is news): end of stream or an error ends the request's context.
void Connection::ArmWatchLocked() {
  watching_ = true;
  net::socket_base::message_flags peek = net::socket_base::message_peek;
  sock_.async_receive(net::buffer(&peek_, 1), peek,
                      [self = shared_from_this(), gen = gen_, ctx = ctx_](ErrorCode ec, size_t n) {
                        {
                          std::lock_guard<std::mutex> lock(self->mu_);
                          if (gen != self->gen_) return;  // the handler has returned
                          self->watching_ = false;
                        }
                        if (ec == net::error::operation_aborted) return;
                        // Bytes of a pipelined request: stop watching; the next read takes them.
                        if (!ec && n > 0) return;
                        ctx.Cancel();
                      });
}
// ---- Detached answers ----

// The state of a detached answer, shared by its Stream handle and its pending write. The first
// of the end being written out and a failure hands the connection back (to its next request, or
// to be closed); both happen outside mu_, since ending the context runs callbacks.
class ConnStream : public std::enable_shared_from_this<ConnStream> {
 public:
  ConnStream(std::shared_ptr<Connection> conn, base::Context ctx, bool chunked, bool keep)
      : conn_(std::move(conn)), ctx_(std::move(ctx)), chunked_(chunked), keep_(keep) {}

  Status Write(std::string_view data) {
    After after;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (done_ || ended_) return Fail("http: the stream has ended");
      if (data.empty()) return Ok();
      if (pending_.size() + inflight_.size() + data.size() > kStreamLimit) {
        done_ = true;
        after = After::kFail;
      } else {
        if (chunked_) {
          pending_ += Hex(data.size());
          pending_ += "\r\n";
          pending_ += data;
          pending_ += "\r\n";
        } else {
          pending_ += data;
        }
        after = PumpLocked();
      }
    }
    Settle(after);
    if (after == After::kFail) return Fail("write " + conn_->remote_ + ": the client is gone or too slow");
    return Ok();
  }

  void End() {
    After after;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (done_ || ended_) return;
      ended_ = true;
      if (chunked_) pending_ += "0\r\n\r\n";
      after = PumpLocked();
    }
    Settle(after);
  }

  const base::Context& context() const { return ctx_; }

  size_t buffered() const {
    std::lock_guard<std::mutex> lock(mu_);
    return pending_.size() + inflight_.size();
  }

 private:
  enum class After { kNothing, kFail, kComplete };

  // Sends what is pending as far as the socket takes it now, the rest asynchronously. Caller
  // holds mu_.
  After PumpLocked() {
    if (writing_ || done_) return After::kNothing;
    if (!pending_.empty()) {
      ssize_t n = conn_->SendSome(pending_);
      if (n < 0) {
        done_ = true;
        return After::kFail;
      }
      pending_.erase(0, static_cast<size_t>(n));
      if (!pending_.empty()) {
        inflight_.swap(pending_);
        writing_ = true;
        net::async_write(conn_->sock_, net::buffer(inflight_),
                         [self = shared_from_this()](ErrorCode ec, size_t) { self->OnWritten(ec); });
        return After::kNothing;
      }
    }
    if (!ended_) return After::kNothing;
    done_ = true;
    return After::kComplete;
  }

  void OnWritten(ErrorCode ec) {
    After after;
    {
      std::lock_guard<std::mutex> lock(mu_);
      writing_ = false;
      inflight_.clear();
      if (ec) {
        done_ = true;
        after = After::kFail;
      } else {
        after = PumpLocked();
      }
    }
    Settle(after);
  }

  void Settle(After after) {
    if (after == After::kNothing) return;
    std::shared_ptr<Connection> conn = conn_;
    if (after == After::kComplete) {
      // The whole answer is out: the connection serves its next request.
      {
        std::lock_guard<std::mutex> lock(conn->mu_);
        ++conn->gen_;
        if (conn->watching_) {
          ErrorCode ec;
          conn->sock_.cancel(ec);
          conn->watching_ = false;
        }
        conn->phase_ = Connection::Phase::kWriting;
      }
      ctx_.Cancel();
      net::post(conn->sock_.get_executor(), [conn, keep = keep_] {
        if (conn->AfterAnswer(keep)) conn->Process();
      });
      return;
    }
    ctx_.Cancel();
    net::post(conn->sock_.get_executor(), [conn] { conn->CloseNow(); });
  }

  const std::shared_ptr<Connection> conn_;
  const base::Context ctx_;
  const bool chunked_;  // chunked framing; else the answer ends with the connection
  const bool keep_;     // the connection may carry a next request after the answer

  mutable std::mutex mu_;
  std::string pending_;   // written and not yet handed to the socket
  std::string inflight_;  // being written asynchronously
  bool writing_ = false;  // an asynchronous write is pending
  bool ended_ = false;    // End was called
  bool done_ = false;     // the connection has been handed back, or is being closed
};

namespace {

// What a handler gets from Detach; dropping the last copy ends the answer.
class StreamHandle final : public Stream {
 public:
  explicit StreamHandle(std::shared_ptr<ConnStream> s) : s_(std::move(s)) {}
  ~StreamHandle() override { s_->End(); }
  Status Write(std::string_view data) override { return s_->Write(data); }
  void End() override { s_->End(); }
  const base::Context& context() const override { return s_->context(); }
  size_t buffered() const override { return s_->buffered(); }

 private:
  std::shared_ptr<ConnStream> s_;
};

}  // namespace

std::shared_ptr<Stream> Connection::Detach(bool chunked, bool keep) {
  auto state = std::make_shared<ConnStream>(shared_from_this(), ctx_, chunked, keep);
  {
    std::lock_guard<std::mutex> lock(mu_);
    phase_ = Phase::kStream;
    if (body_done_ && !watching_) ArmWatchLocked();
  }
  return std::make_shared<StreamHandle>(std::move(state));
}

// ---- Suspended handlers ----

namespace {

// What a handler gets from Suspend; dropping it unresumed ends the answer as failed.
class SuspensionHandle final : public Suspension {
 public:
  SuspensionHandle(std::shared_ptr<Connection> conn, base::Context ctx) : conn_(std::move(conn)), ctx_(std::move(ctx)) {}
  ~SuspensionHandle() override {
    Resume([](Request&, ResponseWriter& w) { w.Abort(); });
  }
  void Resume(Rest rest) override {
    if (resumed_.exchange(true)) return;
    conn_->Resume(std::move(rest));
  }
  net::any_io_executor executor() override { return conn_->executor(); }
  const base::Context& context() const override { return ctx_; }

 private:
  const std::shared_ptr<Connection> conn_;
  const base::Context ctx_;
  std::atomic<bool> resumed_{false};
};

}  // namespace

std::shared_ptr<Suspension> Connection::Suspend() {
  {
    // Nobody reads from the client meanwhile: watch for it going away.
    std::lock_guard<std::mutex> lock(mu_);
    if (body_done_ && !watching_ && !shut_) ArmWatchLocked();
  }
  return std::make_shared<SuspensionHandle>(shared_from_this(), ctx_);
}

void Connection::Resume(Suspension::Rest rest) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!suspended_) {
      resume_ = std::move(rest);  // the handler has not returned yet: it runs the rest
      return;
    }
    suspended_ = false;
    StopWatchLocked();
  }
  net::post(sock_.get_executor(), [self = shared_from_this(), rest = std::move(rest)] {
    self->writer_->Unsuspend();
    // Best effort: with no spare thread now, a rest that blocks gets its loop handed over once
    // one can be started.
    (void)ReserveTakeover();
    if (self->CallHandler(rest)) self->Process();
  });
}

void Connection::StopWatchLocked() {
  ++gen_;
  blocked_ = false;
  if (watching_) {
    ErrorCode ec;
    sock_.cancel(ec);
    watching_ = false;
  }
}

// ---- Listener ----

void Listener::Accept() {
  auto sock = std::make_shared<Socket>(Io());
  acceptor_.async_accept(*sock, [self = shared_from_this(), sock](ErrorCode ec) {
    auto srv = self->srv_.lock();
    if (!srv || !self->acceptor_.is_open() || ec == net::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors and the like: wait a little and try again.
      self->backoff_ = std::min(std::max(self->backoff_ * 2, std::chrono::milliseconds(5)),
                                std::chrono::milliseconds(1000));
      srv->Log("http: accept error: " + ec.message() + "; retrying in " +
               std::to_string(self->backoff_.count()) + "ms");
      self->retry_.expires_after(self->backoff_);
      self->retry_.async_wait([self](ErrorCode ec) {
        if (!ec) self->Accept();
      });
      return;
    }
    self->backoff_ = std::chrono::milliseconds(0);
    if (srv->shutting_down.load()) {
      ErrorCode ignored;
      sock->close(ignored);
      return;
    }
    SetNoDelay(*sock);
    if (self->take_) {
      self->take_(std::move(*sock));
    } else {
      ErrorCode rec;
      std::string remote = FormatEndpoint(sock->remote_endpoint(rec));
      std::string local = FormatEndpoint(sock->local_endpoint(rec));
      Adopt(srv, std::move(*sock), std::move(remote), std::move(local));
    }
    self->Accept();
  });
}

void internal::Adopt(const std::shared_ptr<Server::Impl>& srv, Socket sock, std::string remote, std::string local) {
  if (srv->shutting_down.load()) {
    ErrorCode ignored;
    sock.close(ignored);
    return;
  }
  std::shared_ptr<Connection> conn;
  bool full;
  {
    std::lock_guard<std::mutex> lock(srv->mu);
    uint64_t id = ++srv->next_id;
    full = srv->conns.size() - srv->lingering.size() >= srv->max_connections;
    conn = std::make_shared<Connection>(srv, std::move(sock), id, std::move(remote), std::move(local));
    srv->conns.emplace(id, conn.get());
  }
  if (full) {
    conn->RefuseFull();
    return;
  }
  conn->Start();
}

// ---- Server ----

namespace {

Result<net::ip::tcp::endpoint> ParseListenAddr(std::string_view addr) {
  auto bad = [&](std::string why) { return Fail("listen tcp " + std::string(addr) + ": " + why); };
  std::string host;
  std::string_view port;
  if (!addr.empty() && addr.front() == '[') {
    size_t end = addr.find(']');
    if (end == std::string_view::npos || end + 1 >= addr.size() || addr[end + 1] != ':') {
      return bad("address " + std::string(addr) + ": missing port in address");
    }
    host = std::string(addr.substr(1, end - 1));
    port = addr.substr(end + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return bad("address " + std::string(addr) + ": missing port in address");
    if (addr.find(':') != colon) return bad("address " + std::string(addr) + ": too many colons in address");
    host = std::string(addr.substr(0, colon));
    port = addr.substr(colon + 1);
  }
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p > 65535) {
    return bad("address " + std::string(addr) + ": invalid port");
  }
  if (host.empty()) return net::ip::tcp::endpoint(net::ip::address_v6::any(), static_cast<uint16_t>(p));
  ErrorCode aec;
  auto ip = net::ip::make_address(host, aec);
  if (!aec) return net::ip::tcp::endpoint(ip, static_cast<uint16_t>(p));
  net::ip::tcp::resolver resolver(Io());
  auto results = resolver.resolve(host, std::string(port), aec);
  if (aec || results.empty()) return bad("lookup " + host + ": " + (aec ? aec.message() : "no address"));
  return results.begin()->endpoint();
}

}  // namespace

namespace {

// The connection cap when none is set: 10000, or fewer when the descriptor limit is lower.
size_t DefaultMaxConnections() {
  size_t n = 10000;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    n = std::min<size_t>(n, std::max<size_t>(16, rl.rlim_cur / 4 * 3));
  }
  return n;
}

}  // namespace

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->opts = std::move(options);
  impl_->max_connections = impl_->opts.max_connections > 0 ? impl_->opts.max_connections : DefaultMaxConnections();
  impl_->max_handlers = impl_->opts.max_handlers > 0 ? impl_->opts.max_handlers : 64 * UsableCpus();
  impl_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  Io();
  std::weak_ptr<Impl> weak = impl_;
  Every(impl_->SweepInterval(), [weak] {
    auto impl = weak.lock();
    if (!impl) return false;
    impl->Sweep();
    return true;
  });
}

Server::~Server() {
  Close();
  std::unique_lock<std::mutex> lock(impl_->mu);
  // After a Shutdown that ran out of time, handlers that ignore their context are left running:
  // they must not keep the process from ending.
  impl_->cv.wait(lock, [&] { return impl_->HandlersDoneLocked() || impl_->shutdown_failed; });
}

namespace {

// Listens on a TCP address for the server; take, when set, gets each accepted socket.
Result<std::string> ListenTCP(const std::shared_ptr<Server::Impl>& impl, std::string_view addr, AcceptHook take) {
  auto ep = ParseListenAddr(addr);
  if (!ep) return Fail(ep.error());
  auto listener = std::make_shared<Listener>(impl, "", std::move(take));
  auto& acc = listener->acceptor();
  net::generic::stream_protocol::endpoint gep(*ep);
  ErrorCode ec;
  auto fail = [&](std::string_view op) {
    return Fail("listen tcp " + std::string(addr) + ": " + std::string(op) + ": " + ec.message());
  };
  acc.open(gep.protocol(), ec);
  if (ec && ep->address().is_v6() && ep->address().is_unspecified()) {
    // No IPv6 on this machine: all interfaces means all IPv4 ones.
    ep->address(net::ip::address_v4::any());
    gep = net::generic::stream_protocol::endpoint(*ep);
    ec = {};
    acc.open(gep.protocol(), ec);
  }
  if (ec) return fail("socket");
  acc.set_option(net::socket_base::reuse_address(true), ec);
  if (ep->address().is_v6() && ep->address().is_unspecified()) {
    int zero = 0;
    ::setsockopt(acc.native_handle(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  acc.bind(gep, ec);
  if (ec) return fail("bind");
  acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  std::string bound = FormatEndpoint(acc.local_endpoint(ec));
  {
    std::lock_guard<std::mutex> lock(impl->mu);
    if (impl->closed) return Fail("http: Server closed", std::string(kServerClosed));
    impl->listeners.push_back(listener);
    impl->addrs.push_back(bound);
  }
  net::post(acc.get_executor(), [listener] { listener->Accept(); });
  return bound;
}

}  // namespace

Result<std::string> Server::Listen(std::string_view addr) { return ListenTCP(impl_, addr, {}); }

Result<std::string> Server::ListenTLS(std::string_view addr, TLSOptions options) {
  if (options.context == nullptr) return Fail("listen tls " + std::string(addr) + ": no TLS settings");
  auto handshake = options.handshake_timeout.count() > 0 ? options.handshake_timeout : impl_->opts.read_header_timeout;
  return ListenTCP(impl_, addr, TLSFront(std::move(options), impl_, handshake));
}

Status Server::ListenUnix(const std::string& path) {
  auto listener = std::make_shared<Listener>(impl_, path);
  auto& acc = listener->acceptor();
  net::generic::stream_protocol::endpoint gep{net::local::stream_protocol::endpoint(path)};
  ErrorCode ec;
  auto fail = [&](std::string_view op) {
    return Fail("listen unix " + path + ": " + std::string(op) + ": " + ec.message());
  };
  acc.open(gep.protocol(), ec);
  if (ec) return fail("socket");
  acc.bind(gep, ec);
  if (ec) return fail("bind");
  listener->BoundUnix();
  acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    listener->RemoveUnixFile();
    return fail("listen");
  }
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->closed) {
      listener->RemoveUnixFile();
      return Fail("http: Server closed", std::string(kServerClosed));
    }
    impl_->listeners.push_back(listener);
    impl_->addrs.push_back(path);
  }
  net::post(acc.get_executor(), [listener] { listener->Accept(); });
  return Ok();
}

std::vector<std::string> Server::addrs() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->addrs;
}

Status Server::Serve() {
  std::unique_lock<std::mutex> lock(impl_->mu);
  impl_->closed_cv.wait(lock, [&] { return impl_->closed; });
  return Fail("http: Server closed", std::string(kServerClosed));
}

Status Server::Shutdown(const base::Context& ctx) {
  impl_->BeginShutdown();
  impl_->StopListening();
  for (auto& c : impl_->Snapshot()) c->CloseIfIdle();
  auto impl = impl_;
  auto reg = ctx.OnDone([impl] {
    std::lock_guard<std::mutex> lock(impl->mu);
    impl->cv.notify_all();
  });
  bool quiet;
  {
    std::unique_lock<std::mutex> lock(impl_->mu);
    impl_->cv.wait(lock, [&] { return impl_->QuietLocked() || ctx.Done(); });
    quiet = impl_->QuietLocked();
  }
  if (quiet) return Ok();
  for (auto& c : impl_->Snapshot()) c->ForceClose();
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->shutdown_failed = true;
    impl_->cv.notify_all();
  }
  return Fail(ctx.Err().value_or(Error("context canceled", std::string(base::kCanceled))));
}

void Server::Close() {
  impl_->BeginShutdown();
  impl_->StopListening();
  for (auto& c : impl_->Snapshot()) c->ForceClose();
}

}  // namespace base::http
