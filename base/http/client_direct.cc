// Client::Start's own transport for plain HTTP to a numeric address, as when the platform server
// runs on this machine or the local network. The request goes out at once on a kept-alive
// connection of the calling loop and the loop reads the answer, with none of curl's per-transfer
// set-up (option parsing, connection checks, header callbacks, its own timers on the loop).
// Everything else (TLS, names to resolve, proxies, Unix sockets) stays with curl.
//
// A connection taken from the idle list is first asked, without waiting, whether the server has
// closed it meanwhile; a request whose reused connection still fails before any byte of an answer
// is sent once more on a new connection, as curl does.
#include "base/http/client_direct_internal.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/http/client_internal.h"

namespace base::http::internal {

namespace {

namespace ip = net::ip;
using Clock = std::chrono::steady_clock;

// Idle connections kept per server and loop; more are closed when they come back.
constexpr size_t kIdlePerServer = 64;
// A head larger than this is no answer of a server we talk to.
constexpr size_t kMaxHead = 100 * 1024;

bool Visible(std::string_view s) {
  for (char ch : s) {
    if (static_cast<unsigned char>(ch) <= 0x20 || static_cast<unsigned char>(ch) >= 0x7f) return false;
  }
  return true;
}

bool NoLineBreak(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::optional<DirectTarget> ParseTarget(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host, port;
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else {
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
  }
  unsigned number = 80;
  if (!port.empty()) {
    if (port.size() > 5) return std::nullopt;
    number = 0;
    for (char ch : port) {
      if (ch < '0' || ch > '9') return std::nullopt;
      number = number * 10 + static_cast<unsigned>(ch - '0');
    }
    if (number == 0 || number > 65535) return std::nullopt;
  }
  // Only addresses in their usual numeric form: names and the shorthand forms curl would expand
  // keep going through curl.
  ErrorCode ec;
  ip::address addr = ip::make_address(std::string(host), ec);
  if (ec || (addr.is_v4() && authority.front() == '[') || (addr.is_v6() && authority.front() != '[')) {
    return std::nullopt;
  }
  if (addr.is_v6() && addr.to_v6().scope_id() != 0) return std::nullopt;

  DirectTarget t;
  t.endpoint = ip::tcp::endpoint(addr, static_cast<uint16_t>(number));
  t.loopback = addr.is_loopback();
  // curl leaves the scheme's own port out of the Host field.
  t.host = std::string(number == 80 ? authority.substr(0, authority.size() - (port.empty() ? 0 : port.size() + 1))
                                    : authority);
  std::string_view path = tail.substr(0, tail.find('#'));
  if (!Visible(path)) return std::nullopt;
  if (path.empty() || path.front() == '?') {
    t.path = "/";
    t.path += path;
  } else {
    t.path = std::string(path);
  }
  t.server = t.endpoint.address().to_string() + "|" + std::to_string(number);
  return t;
}

bool ProxyApplies(const ClientOptions& opt, const DirectTarget& t) {
  if (!opt.env_proxy || t.loopback) return false;
  for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

bool SendsBody(const ClientRequest& req) {
  const std::string& m = req.method;
  return m != "HEAD" && (req.body.has_value() || m == "POST" || m == "PUT" || m == "PATCH");
}

// The request as curl would write it for the same ClientRequest (PrepareCall): no Accept,
// Content-Type or Expect of its own, cookies in one field, Content-Length with every body.
std::string Wire(const ClientRequest& req, const DirectTarget& t) {
  std::string w;
  w.reserve(256 + (req.body ? req.body->size() : 0));
  w += req.method;
  w += ' ';
  w += t.path;
  w += " HTTP/1.1\r\n";
  if (!req.headers.Has("Host")) {
    w += "Host: ";
    w += t.host;
    w += "\r\n";
  }
  for (const auto& [k, v] : req.headers) {
    w += k;
    w += v.empty() ? ":" : ": ";
    w += v;
    w += "\r\n";
  }
  if (!req.cookies.empty()) {
    w += "Cookie: ";
    for (size_t i = 0; i < req.cookies.size(); ++i) {
      if (i > 0) w += "; ";
      w += req.cookies[i].first;
      w += '=';
      w += req.cookies[i].second;
    }
    w += "\r\n";
  }
  if (SendsBody(req) && !req.headers.Has("Content-Length")) {
    w += "Content-Length: ";
    w += std::to_string(req.body ? req.body->size() : 0);
    w += "\r\n";
  }
  w += "\r\n";
  if (SendsBody(req) && req.body) w += *req.body;
  return w;
}

// The idle connections of one loop, by server. Each is watched while it waits: a server that
// closes it (its end of file), or sends bytes no request asked for, has it closed and dropped at
// once, so that no connection sits half-closed until the next request to that server.
class pool {
 public:
  explicit pool(net::io_context&) {}

  // Returns an idle connection to server the server has not closed, or null.
  std::unique_ptr<ip::tcp::socket> Take(const std::string& server) {
    for (;;) {
      std::unique_ptr<ip::tcp::socket> s;
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = idle_.find(server);
        if (it == idle_.end() || it->second.empty()) return nullptr;
        s = std::move(it->second.back().sock);
        it->second.pop_back();
      }
      ErrorCode ec;
      s->cancel(ec);  // the watch ends; its call finds the connection gone from the list
      // Nothing may be waiting on an idle connection: the end of file of a server that closed it,
      // or bytes no request asked for, make it useless.
      char b;
      ssize_t n = ::recv(s->native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return s;
      s->close(ec);
    }
  }

  void Give(const std::string& server, std::unique_ptr<ip::tcp::socket> s) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto& list = idle_[server];
      if (list.size() < kIdlePerServer) {
        const uint64_t id = ++last_id_;
        // The pool lives as long as its loop, so the watch may hold it.
        s->async_wait(ip::tcp::socket::wait_read, [this, server, id](ErrorCode ec) {
          if (ec != net::error::operation_aborted) Drop(server, id);
        });
        list.push_back(idle{id, std::move(s)});
        return;
      }
    }
    ErrorCode ec;
    s->close(ec);
  }

 private:
  struct idle {
    uint64_t id;
    std::unique_ptr<ip::tcp::socket> sock;
  };

  // Closes the idle connection id, unless a request has taken it meanwhile.
  void Drop(const std::string& server, uint64_t id) {
    std::unique_ptr<ip::tcp::socket> s;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = idle_.find(server);
      if (it == idle_.end()) return;
      auto& list = it->second;
      for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].id != id) continue;
        s = std::move(list[i].sock);
        list.erase(list.begin() + static_cast<ptrdiff_t>(i));
        break;
      }
    }
    if (s == nullptr) return;
    ErrorCode ec;
    s->close(ec);
  }

  std::mutex mu_;  // a loop may be driven by another thread for a moment (see io_internal.h)
  std::unordered_map<std::string, std::vector<idle>> idle_;
  uint64_t last_id_ = 0;  // guarded by mu_
};

std::string Reason(const ErrorCode& ec) { return ec.message(); }

// One request in flight.
class call : public std::enable_shared_from_this<call> {
 public:
  call(net::io_context& io, base::Context ctx, ClientOptions opt, ClientRequest req, DirectTarget t,
       std::function<void(Result<ClientResponse>)> done)
      : io_(io),
        ctx_(std::move(ctx)),
        opt_(std::move(opt)),
        req_(std::move(req)),
        t_(std::move(t)),
        done_(std::move(done)),
        timer_(io),
        reader_(req_.method == "HEAD", req_.max_body) {}

  void Start() {
    if (auto err = ctx_.Err()) return Finish(FailCall(req_, *err));
    using namespace std::chrono;
    if (opt_.timeout.count() > 0) limit_ = opt_.timeout;
    if (auto d = ctx_.Deadline()) {
      auto left = duration_cast<milliseconds>(*d - steady_clock::now());
      if (left.count() <= 0) {
        return Finish(FailCall(req_, Error("context deadline exceeded", std::string(kDeadlineExceeded))));
      }
      if (!limit_ || left < *limit_) {
        limit_ = left;
        limit_is_ctx_ = true;
      }
    }
    wire_ = Wire(req_, t_);
    std::weak_ptr<call> weak = weak_from_this();
    reg_ = ctx_.OnDone([weak, &io = io_] {
      net::post(io, [weak] {
        if (auto self = weak.lock()) self->Abort();
      });
    });
    if (limit_) {
      timer_.expires_after(std::max(*limit_, milliseconds(1)));
      timer_.async_wait([self = shared_from_this()](ErrorCode ec) {
        if (!ec) self->TimedOut();
      });
    }
    if (finished_) return;  // the context ended while it was registered
    sock_ = PerLoop<pool>(io_).Take(t_.server);
    if (sock_ != nullptr) {
      reused_ = true;
      return Send();
    }
    Connect();
  }

 private:
  void Connect() {
    reused_ = false;
    sock_ = std::make_unique<ip::tcp::socket>(io_);
    sock_->async_connect(t_.endpoint, [self = shared_from_this()](ErrorCode ec) {
      if (self->finished_) return;
      if (ec) {
        return self->Finish(FailCall(self->req_, Error("Failed to connect to " + self->t_.endpoint.address().to_string() +
                                                       " port " + std::to_string(self->t_.endpoint.port()) + ": " +
                                                       Reason(ec))));
      }
      ErrorCode ignored;
      self->sock_->set_option(ip::tcp::no_delay(true), ignored);
      self->Send();
    });
  }

  void Send() {
    net::async_write(*sock_, net::buffer(wire_), [self = shared_from_this()](ErrorCode ec, size_t) {
      if (self->finished_) return;
      if (ec) {
        if (self->RetryOnNew()) return;
        return self->Finish(FailCall(self->req_, Error("Send failure: " + Reason(ec))));
      }
      self->Read();
    });
  }

  void Read() {
    sock_->async_read_some(net::buffer(buf_, sizeof buf_), [self = shared_from_this()](ErrorCode ec, size_t n) {
      if (self->finished_) return;
      self->OnRead(ec, n);
    });
  }

  void OnRead(ErrorCode ec, size_t n) {
    if (n > 0 && !reader_.Feed(std::string_view(buf_, n))) return Finish(FailCall(req_, Error(reader_.error())));
    if (reader_.done()) return Complete();
    if (!ec) return Read();
    if (ec == net::error::eof) {
      if (!reader_.started() && RetryOnNew()) return;
      if (!reader_.End()) return Finish(FailCall(req_, Error(reader_.error())));
      return Complete();
    }
    if (!reader_.started() && RetryOnNew()) return;
    Finish(FailCall(req_, Error("Recv failure: " + Reason(ec))));
  }

  // A reused connection the server had closed: the request goes once more, on a new one.
  bool RetryOnNew() {
    if (!reused_ || retried_) return false;
    retried_ = true;
    ErrorCode ignored;
    sock_->close(ignored);
    reader_ = AnswerReader(req_.method == "HEAD", req_.max_body);
    Connect();
    return true;
  }

  void Complete() {
    if (!reader_.closes() && opt_.keep_alive) {
      PerLoop<pool>(io_).Give(t_.server, std::move(sock_));
    }
    Finish(std::move(reader_.response()));
  }

  void TimedOut() {
    if (finished_) return;
    if (auto err = ctx_.Err()) return Finish(FailCall(req_, *err));
    if (limit_is_ctx_) return Finish(FailCall(req_, Error("context deadline exceeded", std::string(kDeadlineExceeded))));
    Finish(FailCall(req_, Error("timeout after " + std::to_string(opt_.timeout.count()) + "ms",
                                std::string(kDeadlineExceeded))));
  }

  void Abort() {
    if (finished_) return;
    auto err = ctx_.Err();
    Finish(FailCall(req_, err ? *err : Error("context canceled", std::string(kCanceled))));
  }

  void Finish(Result<ClientResponse> r) {
    if (finished_) return;
    finished_ = true;
    timer_.cancel();
    if (sock_ != nullptr) {
      ErrorCode ignored;
      sock_->close(ignored);  // pending reads and writes end as aborted
      sock_.reset();
    }
    auto done = std::move(done_);
    // Unregistering waits for a wake-up running now, which only posts: no lock is held here.
    reg_ = {};
    done(std::move(r));
  }

  net::io_context& io_;
  base::Context ctx_;
  ClientOptions opt_;  // a copy: the client may go before the answer comes
  ClientRequest req_;
  DirectTarget t_;
  std::function<void(Result<ClientResponse>)> done_;
  net::steady_timer timer_;
  base::Context::Registration reg_;
  std::optional<std::chrono::milliseconds> limit_;
  bool limit_is_ctx_ = false;
  std::string wire_;
  std::unique_ptr<ip::tcp::socket> sock_;
  bool reused_ = false, retried_ = false, finished_ = false;
  AnswerReader reader_;
  char buf_[16384];
};

}  // namespace

std::optional<DirectTarget> DirectTargetOf(const ClientOptions& opt, const ClientRequest& req) {
  if (!opt.unix_socket.empty() || opt.connect_timeout.count() > 0) return std::nullopt;
  if (req.method.empty() || !Visible(req.method)) return std::nullopt;
  for (const auto& [k, v] : req.headers) {
    if (k.empty() || !Visible(k) || !NoLineBreak(v)) return std::nullopt;
  }
  for (const auto& [k, v] : req.cookies) {
    if (!NoLineBreak(k) || !NoLineBreak(v)) return std::nullopt;
  }
  auto t = ParseTarget(req.url);
  if (!t || ProxyApplies(opt, *t)) return std::nullopt;
  return t;
}

void StartDirect(net::io_context& io, const base::Context& ctx, const ClientOptions& opt, ClientRequest req,
                 DirectTarget t, std::function<void(Result<ClientResponse>)> done) {
  auto c = std::make_shared<call>(io, ctx, opt, std::move(req), std::move(t), std::move(done));
  c->Start();
}

// AnswerReader

bool AnswerReader::fail(std::string why) {
  error_ = std::move(why);
  closes_ = true;
  return false;
}

bool AnswerReader::line(std::string_view& out, size_t& used) {
  size_t nl = pending_.find('\n', used);
  if (nl == std::string::npos) return false;
  out = std::string_view(pending_).substr(used, nl - used);
  if (!out.empty() && out.back() == '\r') out.remove_suffix(1);
  used = nl + 1;
  return true;
}

bool AnswerReader::body(std::string_view bytes) {
  size_t room = max_body_ - std::min(max_body_, resp_.body.size());
  if (bytes.size() > room) {
    resp_.body.append(bytes.substr(0, room));
    resp_.truncated = true;
    closes_ = true;  // the rest is never read
    phase_ = phase::kDone;
    return false;
  }
  resp_.body.append(bytes);
  return true;
}

bool AnswerReader::head(std::string_view block) {
  resp_.headers = Headers();
  bool first = true;
  int minor = 1;
  while (!block.empty()) {
    size_t nl = block.find('\n');
    std::string_view l = block.substr(0, nl);
    block = nl == std::string_view::npos ? std::string_view() : block.substr(nl + 1);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (first) {
      first = false;
      if (l.size() < 12 || !l.starts_with("HTTP/1.") || (l[7] != '0' && l[7] != '1') || l[8] != ' ') {
        return fail("Weird server reply");
      }
      minor = l[7] - '0';
      int status = 0;
      for (size_t i = 9; i < 12; ++i) {
        if (l[i] < '0' || l[i] > '9') return fail("Weird server reply");
        status = status * 10 + (l[i] - '0');
      }
      if (l.size() > 12 && l[12] != ' ') return fail("Weird server reply");
      resp_.status = status;
      continue;
    }
    size_t colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    resp_.headers.Add(Trim(l.substr(0, colon)), Trim(l.substr(colon + 1)));
  }
  const int status = resp_.status;
  if (status >= 100 && status < 200 && status != 101) return true;  // an interim answer: the real one follows

  std::string connection = resp_.headers.Get("Connection");
  auto has = [](std::string_view list, std::string_view token) {
    while (!list.empty()) {
      size_t comma = list.find(',');
      if (EqualFold(Trim(list.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
    return false;
  };
  closes_ = minor == 0 ? !has(connection, "keep-alive") : has(connection, "close");

  if (head_ || status == 204 || status == 304 || status == 101) {
    if (status == 101) closes_ = true;
    phase_ = phase::kDone;
    return true;
  }
  std::vector<std::string> te = resp_.headers.Values("Transfer-Encoding");
  if (!te.empty()) {
    std::string_view last = te.back();
    size_t comma = last.rfind(',');
    if (comma != std::string_view::npos) last.remove_prefix(comma + 1);
    if (EqualFold(Trim(last), "chunked")) {
      phase_ = phase::kChunkSize;
    } else {
      phase_ = phase::kUntilClose;
      closes_ = true;
    }
    return true;
  }
  std::vector<std::string> lengths = resp_.headers.Values("Content-Length");
  if (!lengths.empty()) {
    uint64_t n = 0;
    for (size_t i = 0; i < lengths.size(); ++i) {
      std::string_view v = Trim(lengths[i]);
      if (v.empty() || v.size() > 18) return fail("Invalid Content-Length: " + lengths[i]);
      uint64_t m = 0;
      for (char ch : v) {
        if (ch < '0' || ch > '9') return fail("Invalid Content-Length: " + lengths[i]);
        m = m * 10 + static_cast<uint64_t>(ch - '0');
      }
      if (i > 0 && m != n) return fail("Invalid Content-Length: " + lengths[i]);
      n = m;
    }
    left_ = n;
    phase_ = n == 0 ? phase::kDone : phase::kLength;
    return true;
  }
  phase_ = phase::kUntilClose;
  closes_ = true;
  return true;
}

bool AnswerReader::Feed(std::string_view bytes) {
  if (bytes.empty()) return true;
  started_ = true;
  if (phase_ == phase::kDone) {
    closes_ = true;  // more than the answer: the connection is not in a known state
    return true;
  }
  // Body bytes with nothing pending go straight to the body.
  if (pending_.empty() && (phase_ == phase::kLength || phase_ == phase::kUntilClose)) {
    if (phase_ == phase::kUntilClose) {
      body(bytes);
      return true;
    }
    size_t take = static_cast<size_t>(std::min<uint64_t>(left_, bytes.size()));
    if (!body(bytes.substr(0, take))) return true;
    left_ -= take;
    if (left_ == 0) {
      phase_ = phase::kDone;
      if (take < bytes.size()) closes_ = true;
    }
    return true;
  }
  pending_.append(bytes);
  size_t used = 0;
  bool ok = true;
  while (ok && phase_ != phase::kDone) {
    std::string_view rest = std::string_view(pending_).substr(used);
    if (phase_ == phase::kHead) {
      // The head ends at its first empty line.
      size_t end = std::string_view::npos, skip = 0;
      for (size_t at = rest.find('\n'); at != std::string_view::npos; at = rest.find('\n', at + 1)) {
        if (at + 1 < rest.size() && rest[at + 1] == '\n') {
          end = at + 1, skip = 1;
          break;
        }
        if (at + 2 < rest.size() && rest[at + 1] == '\r' && rest[at + 2] == '\n') {
          end = at + 1, skip = 2;
          break;
        }
      }
      if (end == std::string_view::npos) {
        if (rest.size() > kMaxHead) ok = fail("Too large response headers");
        break;
      }
      used += end + skip;
      ok = head(rest.substr(0, end));
      continue;
    }
    if (phase_ == phase::kLength || phase_ == phase::kChunkData) {
      if (rest.empty()) break;
      size_t take = static_cast<size_t>(std::min<uint64_t>(left_, rest.size()));
      used += take;
      if (!body(rest.substr(0, take))) break;
      left_ -= take;
      if (left_ == 0) phase_ = phase_ == phase::kLength ? phase::kDone : phase::kChunkEnd;
      continue;
    }
    if (phase_ == phase::kUntilClose) {
      used += rest.size();
      body(rest);
      break;
    }
    std::string_view l;
    if (!line(l, used)) {
      if (pending_.size() - used > kMaxHead) ok = fail("Malformed encoding found in chunked-encoding");
      break;
    }
    if (phase_ == phase::kChunkSize) {
      std::string_view size = Trim(l.substr(0, l.find(';')));
      if (size.empty() || size.size() > 15) {
        ok = fail("Malformed encoding found in chunked-encoding");
        break;
      }
      uint64_t n = 0;
      for (char ch : size) {
        int d = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
        if (d < 0) {
          ok = fail("Malformed encoding found in chunked-encoding");
          break;
        }
        n = n * 16 + static_cast<uint64_t>(d);
      }
      if (!ok) break;
      left_ = n;
      phase_ = n == 0 ? phase::kTrailers : phase::kChunkData;
    } else if (phase_ == phase::kChunkEnd) {
      if (!l.empty()) ok = fail("Malformed encoding found in chunked-encoding");
      phase_ = phase::kChunkSize;
    } else if (phase_ == phase::kTrailers && l.empty()) {
      phase_ = phase::kDone;
    }
  }
  if (phase_ == phase::kDone && used < pending_.size()) closes_ = true;
  pending_.erase(0, used);
  return ok;
}

bool AnswerReader::End() {
  closes_ = true;
  switch (phase_) {
    case phase::kDone:
      return true;
    case phase::kUntilClose:
      phase_ = phase::kDone;
      return true;
    case phase::kHead:
      return fail(started_ ? "Weird server reply" : "Empty reply from server");
    case phase::kLength:
      return fail("transfer closed with " + std::to_string(left_) + " bytes remaining to read");
    default:
      return fail("transfer closed with outstanding read data remaining");
  }
}

}  // namespace base::http::internal
