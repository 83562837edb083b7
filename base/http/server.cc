#include "base/http/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <limits>
#include <mutex>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/http/io_internal.h"

namespace base::http {

using namespace internal;
namespace bhttp = boost::beast::http;
using Acceptor = net::basic_socket_acceptor<net::generic::stream_protocol>;

namespace {

// Bodies up to this size that end with the handler go out with a Content-Length.
constexpr size_t kFirstFlush = 2048;
// Once the header is out, body bytes are gathered up to this size per write.
constexpr size_t kStreamBuffer = 32 * 1024;
// Room for one read of request body from the socket.
constexpr size_t kBodyReadSize = 64 * 1024;
// Unread request body that is read and discarded to keep a connection; more closes it.
constexpr size_t kMaxDrain = 256 * 1024;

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

}  // namespace

class Connection;

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(std::weak_ptr<Server::Impl> srv, std::string unix_path)
      : srv_(std::move(srv)),
        strand_(net::make_strand(Io())),
        acceptor_(strand_),
        retry_(strand_),
        unix_path_(std::move(unix_path)) {}

  Acceptor& acceptor() { return acceptor_; }
  void Accept();
  // Stops accepting; the socket file of a Unix listener is removed.
  void Close() {
    net::post(strand_, [self = shared_from_this()] {
      ErrorCode ec;
      self->acceptor_.close(ec);
      self->retry_.cancel();
      if (!self->unix_path_.empty()) ::unlink(self->unix_path_.c_str());
    });
  }

 private:
  std::weak_ptr<Server::Impl> srv_;
  Strand strand_;
  Acceptor acceptor_;
  net::steady_timer retry_;
  std::chrono::milliseconds backoff_{0};  // delay before retrying after an accept error
  std::string unix_path_;
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Handler handler;
  ServerOptions opts;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Listener>> listeners;
  std::vector<std::string> addrs;
  // Connections neither closed nor taken over; Shutdown waits for this to empty.
  std::unordered_map<uint64_t, std::weak_ptr<Connection>> conns;
  uint64_t next_id = 0;
  // Handlers running on connections not taken over; the destructor waits for zero.
  std::atomic<int> handlers{0};
  bool closed = false;  // Serve returns once set
  std::atomic<bool> shutting_down{false};

  void Log(std::string_view text) {
    if (opts.error_log) opts.error_log(text);
  }
  void Remove(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu);
    conns.erase(id);
    cv.notify_all();
  }
  void HandlerDone() {
    if (--handlers > 0) return;
    std::lock_guard<std::mutex> lock(mu);
    cv.notify_all();
  }
  std::vector<std::shared_ptr<Connection>> Snapshot() {
    std::vector<std::shared_ptr<Connection>> out;
    std::lock_guard<std::mutex> lock(mu);
    for (auto& [id, weak] : conns) {
      if (auto c = weak.lock()) out.push_back(std::move(c));
    }
    return out;
  }
  void StopListening() {
    std::vector<std::shared_ptr<Listener>> ls;
    {
      std::lock_guard<std::mutex> lock(mu);
      closed = true;
      ls = listeners;
      cv.notify_all();
    }
    for (auto& l : ls) l->Close();
  }
};

// One accepted connection. Its socket, parser and state belong to its strand; the worker that
// runs a handler reaches them only through the blocking calls below.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Server::Impl> srv, Socket sock, uint64_t id, std::string remote)
      : srv_(std::move(srv)),
        sock_(std::move(sock)),
        timer_(sock_.get_executor()),
        id_(id),
        remote_(std::move(remote)) {}

  void Start() {
    net::post(sock_.get_executor(), [self = shared_from_this()] { self->ReadNext(); });
  }

  // Worker side: each blocks until the strand has done the work.
  Result<size_t> ReadBody(char* buf, size_t n);
  Status Send(std::string data);
  Result<TakenSocket> Take();
  // Worker side, without waiting: writes the end of the answer, then serves the next request
  // (keep) or closes.
  void Finish(std::string data, bool keep);

  // Server side.
  void CloseIfIdle() {
    net::post(sock_.get_executor(), [self = shared_from_this()] {
      bool quiet = self->state_ == State::kIdle ||
                   (self->state_ == State::kHeader && self->buf_.size() == 0 && !self->parser_->got_some());
      if (quiet) self->CloseNow();
    });
  }
  void ForceClose() {
    net::post(sock_.get_executor(), [self = shared_from_this()] {
      if (self->state_ == State::kTaken || self->state_ == State::kClosed) return;
      if (self->state_ == State::kActive) self->ctx_.Cancel();
      self->CloseNow();
    });
  }

 private:
  enum class State { kIdle, kHeader, kActive, kTaken, kClosed };

  void ReadNext();
  void ReadHeader();
  void OnHeader(ErrorCode ec);
  void StartWatch();
  void ReadBodyStep(char* buf, size_t n, size_t* got, ErrorCode* err, Waiter* w);
  void AfterAnswer(bool keep);
  void RefuseAndClose(int status, std::string_view text);
  void GracefulClose();
  void Linger();
  void CloseNow() {
    if (state_ == State::kClosed || state_ == State::kTaken) return;
    state_ = State::kClosed;
    ErrorCode ec;
    sock_.close(ec);
    timer_.cancel();
    srv_->Remove(id_);
  }
  void RunHandler(std::shared_ptr<Request> req, bool keep_alive, bool expect_continue);

  std::shared_ptr<Server::Impl> srv_;
  Socket sock_;
  net::steady_timer timer_;
  uint64_t id_;
  std::string remote_;

  // Strand-only state.
  State state_ = State::kIdle;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;  // the current request's
  bool first_ = true;             // no request read yet: the header timer starts at accept
  uint64_t timer_gen_ = 0;        // stale timer callbacks see a different value
  uint64_t watch_gen_ = 0;        // likewise for the client-gone watch
  base::Context ctx_ = base::Context::Background();  // the current request's context
  bool expect_continue_ = false;  // the client waits for "100 Continue" before the body
  bool continue_sent_ = false;
  bool answer_started_ = false;   // bytes of the answer have gone out
  std::unique_ptr<char[]> linger_buf_;

  friend class ServerWriter;
};

namespace {

// Reads the request body through the connection; remembers what the writer needs to know.
class ConnBody : public BodySource {
 public:
  explicit ConnBody(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    touched_ = true;
    if (eof_) return size_t{0};
    auto r = conn_->ReadBody(buf, n);
    if (r && *r == 0) eof_ = true;
    return r;
  }
  bool eof() const { return eof_; }
  bool touched() const { return touched_; }

 private:
  std::shared_ptr<Connection> conn_;
  bool eof_ = false;
  bool touched_ = false;
};

}  // namespace

// The handler's side of an answer: buffers, frames and hands bytes to the connection.
class ServerWriter final : public ResponseWriter, public SocketTaker {
 public:
  ServerWriter(std::shared_ptr<Connection> conn, Request& req, std::shared_ptr<ConnBody> body,
               bool keep_alive, bool expect_continue)
      : conn_(std::move(conn)),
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
    if (status_ == 0) WriteHeader(200);
    return SendPart(false);
  }

  Result<std::unique_ptr<Conn>> Hijack() override {
    auto t = TakeSocket();
    if (!t) return Fail(t.error());
    int fd = t->socket.release();
    return std::make_unique<Conn>(fd, std::move(t->pending), std::move(t->remote_addr));
  }

  Result<TakenSocket> TakeSocket() override {
    if (taken_) return Fail("http: connection has been hijacked");
    if (header_sent_) return Fail("http: answer already started; cannot take the connection over");
    auto t = conn_->Take();
    if (t) taken_ = true;
    return t;
  }

  int status() const override { return status_; }

  bool taken() const { return taken_; }

  // Ends the answer after the handler has returned.
  void Finish() {
    if (taken_) return;
    if (failed_) {
      conn_->Finish({}, false);
      return;
    }
    if (status_ == 0) WriteHeader(200);
    (void)SendPart(true);
  }

  // Drops the connection after a handler failed mid-answer.
  void Abort() {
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
    auto s = conn_->Send(std::move(out));
    if (!s) failed_ = s.error();
    return s;
  }

  // Decides framing and connection reuse, and returns the status line and header fields.
  std::string HeaderBlock(bool final) {
    // Read what the client still sends of its body, within reason, so that the connection can
    // carry the next request. A client waiting for "100 Continue" never sent it.
    if (body_ && !body_->eof() && req_.content_length() != 0) {
      if (expect_continue_ && !body_->touched()) {
        close_ = true;
      } else {
        std::string scratch(16 * 1024, '\0');
        size_t total = 0;
        for (;;) {
          auto n = body_->Read(scratch.data(), scratch.size());
          if (!n || *n == 0) break;
          total += *n;
          if (total > kMaxDrain) break;
        }
        if (!body_->eof()) close_ = true;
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

  std::shared_ptr<Connection> conn_;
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
  int64_t declared_ = -1;  // the body length announced in the header, when known
  size_t written_ = 0;     // body bytes the handler wrote (also for HEAD)
  std::string buf_;        // body bytes not yet handed to the connection
  std::optional<Error> failed_;  // set once a write failed: the client is gone
};

// ---- Connection, strand side ----

void Connection::ReadNext() {
  if (state_ == State::kClosed || state_ == State::kTaken) return;
  if (srv_->shutting_down.load()) {
    CloseNow();
    return;
  }
  state_ = State::kIdle;
  parser_.emplace();
  parser_->header_limit(static_cast<uint32_t>(std::min<size_t>(srv_->opts.max_header_bytes, UINT32_MAX)));
  // Bodies have no limit here: handlers read what they accept. (Beast 1.74 mishandles "none".)
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  if (first_ || buf_.size() > 0) {
    ReadHeader();
    return;
  }
  // Idle between requests, without a time limit; the header timer starts with the next bytes.
  sock_.async_wait(Socket::wait_read, [self = shared_from_this()](ErrorCode ec) {
    if (self->state_ != State::kIdle) return;
    if (ec) {
      self->CloseNow();
      return;
    }
    self->ReadHeader();
  });
}

void Connection::ReadHeader() {
  state_ = State::kHeader;
  first_ = false;
  auto timeout = srv_->opts.read_header_timeout;
  if (timeout.count() > 0) {
    timer_.expires_after(timeout);
    timer_.async_wait([self = shared_from_this(), gen = ++timer_gen_](ErrorCode ec) {
      if (ec || gen != self->timer_gen_ || self->state_ != State::kHeader) return;
      ErrorCode ignored;
      self->sock_.close(ignored);
    });
  }
  bhttp::async_read_header(sock_, buf_, *parser_,
                           [self = shared_from_this()](ErrorCode ec, size_t) { self->OnHeader(ec); });
}

void Connection::OnHeader(ErrorCode ec) {
  ++timer_gen_;
  timer_.cancel();
  if (state_ != State::kHeader) return;
  if (ec) {
    if (ec == bhttp::error::header_limit) {
      RefuseAndClose(431, "");
    } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      RefuseAndClose(400, "");
    } else {
      CloseNow();
    }
    return;
  }
  auto& msg = parser_->get();
  std::string target(msg.target());
  if (msg.version() == 11 && msg.find(bhttp::field::host) == msg.end()) {
    RefuseAndClose(400, "missing required Host header");
    return;
  }
  if (!ValidTarget(target)) {
    RefuseAndClose(400, "");
    return;
  }
  auto req = std::make_shared<Request>(std::string(msg.method_string()), target);
  if (!Unescape(req->raw_path(), false)) {
    RefuseAndClose(400, "");
    return;
  }
  for (const auto& f : msg) req->headers().Add(f.name_string(), f.value());
  req->set_proto(msg.version() == 11 ? "HTTP/1.1" : "HTTP/1.0");
  if (req->host().empty()) req->set_host(std::string(msg[bhttp::field::host]));
  if (auto cl = parser_->content_length()) {
    req->set_content_length(static_cast<int64_t>(*cl));
  } else {
    req->set_content_length(parser_->chunked() ? -1 : 0);
  }
  req->set_remote_addr(remote_);
  ctx_ = base::Context::Background();
  req->set_context(ctx_);

  state_ = State::kActive;
  expect_continue_ = msg.version() == 11 && EqualFold(msg[bhttp::field::expect], "100-continue");
  continue_sent_ = false;
  answer_started_ = false;
  bool keep_alive = msg.keep_alive();
  if (parser_->is_done()) StartWatch();
  ++srv_->handlers;
  RunTask([self = shared_from_this(), req = std::move(req), keep_alive, expect = expect_continue_]() mutable {
    self->RunHandler(std::move(req), keep_alive, expect);
  });
}

// Notices a client that goes away while its handler runs (once the body is read, any byte or
// end of stream is news): end of stream or an error ends the request's context.
void Connection::StartWatch() {
  if (state_ != State::kActive) return;
  sock_.async_wait(Socket::wait_read, [self = shared_from_this(), gen = ++watch_gen_](ErrorCode ec) {
    if (ec || gen != self->watch_gen_ || self->state_ != State::kActive) return;
    char c;
    ssize_t n = ::recv(self->sock_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      self->ctx_.Cancel();
    } else if (n < 0) {
      self->StartWatch();
    }
    // Bytes of a pipelined request: stop watching; the next read takes them.
  });
}

void Connection::ReadBodyStep(char* buf, size_t n, size_t* got, ErrorCode* err, Waiter* w) {
  if (state_ != State::kActive) {
    *err = net::error::not_connected;
    w->Done();
    return;
  }
  if (parser_->is_done()) {
    *got = 0;
    w->Done();
    return;
  }
  if (expect_continue_ && !continue_sent_ && !answer_started_) {
    continue_sent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    net::async_write(sock_, net::buffer(kContinue.data(), kContinue.size()),
                     [self = shared_from_this(), buf, n, got, err, w](ErrorCode ec, size_t) {
                       if (ec) {
                         *err = ec;
                         w->Done();
                         return;
                       }
                       self->ReadBodyStep(buf, n, got, err, w);
                     });
    return;
  }
  // Beast reads as much as the buffer has room for: give it room for large reads.
  if (buf_.capacity() - buf_.size() < kBodyReadSize) buf_.reserve(buf_.size() + kBodyReadSize);
  auto& body = parser_->get().body();
  body.data = buf;
  body.size = n;
  body.more = true;
  bhttp::async_read_some(sock_, buf_, *parser_,
                         [self = shared_from_this(), buf, n, got, err, w](ErrorCode ec, size_t) {
                           if (ec == bhttp::error::need_buffer) ec = {};
                           size_t now = n - self->parser_->get().body().size;
                           if (ec) {
                             *err = ec;
                             w->Done();
                             return;
                           }
                           if (now == 0 && !self->parser_->is_done()) {
                             self->ReadBodyStep(buf, n, got, err, w);
                             return;
                           }
                           if (self->parser_->is_done()) self->StartWatch();
                           *got = now;
                           w->Done();
                         });
}

void Connection::AfterAnswer(bool keep) {
  if (state_ != State::kActive) return;
  ++watch_gen_;
  ErrorCode ec;
  sock_.cancel(ec);
  if (!keep || srv_->shutting_down.load() || !parser_->is_done()) {
    GracefulClose();
    return;
  }
  ReadNext();
}

void Connection::RefuseAndClose(int status, std::string_view text) {
  state_ = State::kActive;  // keeps CloseIfIdle away while the refusal goes out
  auto data = std::make_shared<std::string>(Refusal(status, text));
  net::async_write(sock_, net::buffer(*data), [self = shared_from_this(), data](ErrorCode, size_t) {
    if (self->state_ == State::kActive) self->GracefulClose();
  });
}

// Closes after an answer: stops sending, then reads and drops what the client still sends for a
// moment, so that the close does not reset the connection before the client has read the answer.
void Connection::GracefulClose() {
  if (state_ == State::kClosed || state_ == State::kTaken) return;
  state_ = State::kClosed;
  srv_->Remove(id_);
  ErrorCode ec;
  sock_.shutdown(Socket::shutdown_send, ec);
  timer_.expires_after(std::chrono::milliseconds(500));
  timer_.async_wait([self = shared_from_this()](ErrorCode ec) {
    if (ec) return;
    ErrorCode ignored;
    self->sock_.close(ignored);
  });
  linger_buf_ = std::make_unique<char[]>(4096);
  Linger();
}

void Connection::Linger() {
  sock_.async_read_some(net::buffer(linger_buf_.get(), 4096), [self = shared_from_this()](ErrorCode ec, size_t) {
    if (ec) {
      ErrorCode ignored;
      self->sock_.close(ignored);
      self->timer_.cancel();
      return;
    }
    self->Linger();
  });
}

// ---- Connection, worker side ----

Result<size_t> Connection::ReadBody(char* buf, size_t n) {
  Waiter w;
  size_t got = 0;
  ErrorCode err;
  net::post(sock_.get_executor(), [&] { ReadBodyStep(buf, n, &got, &err, &w); });
  w.Wait();
  if (err) {
    if (err == bhttp::error::partial_message || err == net::error::eof || err == bhttp::error::end_of_stream) {
      return Fail("unexpected EOF", std::string(kBodyCut));
    }
    return Fail("read body: " + err.message());
  }
  return got;
}

Status Connection::Send(std::string data) {
  Waiter w;
  net::post(sock_.get_executor(), [&] {
    if (state_ != State::kActive) {
      w.Done(net::error::not_connected);
      return;
    }
    answer_started_ = true;
    net::async_write(sock_, net::buffer(data), [&w](ErrorCode ec, size_t n) { w.Done(ec, n); });
  });
  auto [ec, n] = w.Wait();
  if (ec) return Fail("write " + remote_ + ": " + ec.message());
  return Ok();
}

void Connection::Finish(std::string data, bool keep) {
  net::post(sock_.get_executor(), [self = shared_from_this(), data = std::move(data), keep]() mutable {
    if (self->state_ != State::kActive) return;
    if (data.empty()) {
      self->AfterAnswer(keep);
      return;
    }
    self->answer_started_ = true;
    auto buf = std::make_shared<std::string>(std::move(data));
    net::async_write(self->sock_, net::buffer(*buf), [self, buf, keep](ErrorCode ec, size_t) {
      self->AfterAnswer(keep && !ec);
    });
  });
}

Result<TakenSocket> Connection::Take() {
  Waiter w;
  std::optional<TakenSocket> taken;
  net::post(sock_.get_executor(), [&] {
    if (state_ != State::kActive) {
      w.Done();
      return;
    }
    ++watch_gen_;
    ++timer_gen_;
    ErrorCode ec;
    sock_.cancel(ec);
    timer_.cancel();
    state_ = State::kTaken;
    std::string pending = beast::buffers_to_string(buf_.data());
    buf_.consume(buf_.size());
    taken.emplace(TakenSocket{std::move(sock_), std::move(pending), remote_});
    srv_->Remove(id_);
    srv_->HandlerDone();
    w.Done();
  });
  w.Wait();
  if (!taken) return Fail("http: connection closed");
  return std::move(*taken);
}

void Connection::RunHandler(std::shared_ptr<Request> req, bool keep_alive, bool expect_continue) {
  std::shared_ptr<ConnBody> body;
  if (req->content_length() != 0) {
    body = std::make_shared<ConnBody>(shared_from_this());
    req->set_body_source(body);
  }
  ServerWriter w(shared_from_this(), *req, body, keep_alive, expect_continue);
  try {
    srv_->handler(*req, w);
  } catch (const std::exception& e) {
    srv_->Log("http: handler for " + req->method() + " " + req->target() + " threw: " + e.what());
    w.Abort();
  } catch (...) {
    srv_->Log("http: handler for " + req->method() + " " + req->target() + " threw");
    w.Abort();
  }
  w.Finish();
  req->context().Cancel();
  if (!w.taken()) srv_->HandlerDone();
}

// ---- Listener ----

void Listener::Accept() {
  auto sock = std::make_shared<Socket>(net::make_strand(Io()));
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
    ErrorCode rec;
    std::string remote = FormatEndpoint(sock->remote_endpoint(rec));
    std::shared_ptr<Connection> conn;
    {
      std::lock_guard<std::mutex> lock(srv->mu);
      uint64_t id = ++srv->next_id;
      conn = std::make_shared<Connection>(srv, std::move(*sock), id, std::move(remote));
      srv->conns.emplace(id, conn);
    }
    conn->Start();
    self->Accept();
  });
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

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->opts = std::move(options);
  Io();
}

Server::~Server() {
  Close();
  std::unique_lock<std::mutex> lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->handlers == 0; });
}

Result<std::string> Server::Listen(std::string_view addr) {
  auto ep = ParseListenAddr(addr);
  if (!ep) return Fail(ep.error());
  auto listener = std::make_shared<Listener>(impl_, "");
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
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->closed) return Fail("http: Server closed", std::string(kServerClosed));
    impl_->listeners.push_back(listener);
    impl_->addrs.push_back(bound);
  }
  net::post(acc.get_executor(), [listener] { listener->Accept(); });
  return bound;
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
  acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->closed) return Fail("http: Server closed", std::string(kServerClosed));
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
  impl_->cv.wait(lock, [&] { return impl_->closed; });
  return Fail("http: Server closed", std::string(kServerClosed));
}

Status Server::Shutdown(const base::Context& ctx) {
  impl_->shutting_down.store(true);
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
    impl_->cv.wait(lock, [&] { return impl_->conns.empty() || ctx.Done(); });
    quiet = impl_->conns.empty();
  }
  if (quiet) return Ok();
  for (auto& c : impl_->Snapshot()) c->ForceClose();
  return Fail(ctx.Err().value_or(Error("context canceled", std::string(base::kCanceled))));
}

void Server::Close() {
  impl_->shutting_down.store(true);
  impl_->StopListening();
  for (auto& c : impl_->Snapshot()) c->ForceClose();
}

}  // namespace base::http
