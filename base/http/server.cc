#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "base/http/server_internal.h"
#include "base/http/tls_internal.h"

namespace base::http {

using Acceptor = net::basic_socket_acceptor<net::generic::stream_protocol>;

// Connections taken at most from the backlog after each asynchronous accept.
constexpr int kAcceptBatch = 64;

// Accepts the connections of one listening socket (TCP or Unix) for its server, on a strand of
// its own; accept errors are retried with a back-off.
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
  // Accepts the next connection, and with it those already waiting (up to a batch); runs on
  // the strand.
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
  //
  // The socket stops taking connections before Close returns too: its loop may be busy for a
  // while, and a client that connects meanwhile would be accepted by the kernel only to be reset
  // once the loop closes the socket, instead of being refused. The descriptor itself is closed
  // on the strand, which alone uses the acceptor.
  void Close() {
    RemoveUnixFile();
    closing_.store(true);
    if (const int fd = listen_fd_.exchange(-1); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    net::post(strand_, [self = shared_from_this()] {
      ErrorCode ec;
      self->acceptor_.close(ec);
      self->retry_.cancel();
    });
  }
  // Notes the descriptor of the socket once it listens, for Close.
  void Listening() { listen_fd_.store(acceptor_.native_handle()); }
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
  bool non_blocking_ = false;  // the acceptor's own accept returns at once (on the strand)
  std::atomic<bool> closing_{false};  // Close was called: accept errors are its doing
  std::atomic<int> listen_fd_{-1};  // the listening descriptor, until Close shuts it down

  // Serves an accepted socket (or hands it to take_); false, with the socket closed, once the
  // server is shutting down.
  bool Take(const std::shared_ptr<Server::Impl>& srv, Socket sock);
};

void Server::Impl::StopListening() {
  std::vector<std::shared_ptr<Listener>> ls;
  {
    std::lock_guard<std::mutex> lock(mu);
    closed = true;
    ls = listeners;
    closed_cv.notify_all();
  }
  for (auto& l : ls) l->Close();
}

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
  DropIdleBuffers(now);
  admission.ForgetUnusedShares();
}

// ---- Listener ----

void Listener::Accept() {
  if (!non_blocking_) {
    // For the batch below: a synchronous accept returns at once when nothing is waiting.
    ErrorCode ec;
    acceptor_.non_blocking(true, ec);
    non_blocking_ = !ec;
  }
  auto sock = std::make_shared<Socket>(Io());
  acceptor_.async_accept(*sock, [self = shared_from_this(), sock](ErrorCode ec) {
    auto srv = self->srv_.lock();
    if (!srv || self->closing_.load() || !self->acceptor_.is_open() || ec == net::error::operation_aborted) {
      return;
    }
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
    if (!self->Take(srv, std::move(*sock))) return;
    // The connections that arrived meanwhile are taken now, a batch at a time: one accept per
    // pass of the loop would keep a burst of new clients waiting, each behind a whole pass of
    // the other connections' work. An error ends the batch; the next asynchronous accept meets
    // it again if it lasts.
    // The socket object comes only with a connection: making one sets up its loop's reactor,
    // which a loop that never serves should not have.
    for (int i = 0; self->non_blocking_ && i < kAcceptBatch; ++i) {
      const int fd = ::accept4(self->acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;
      Socket next(Io());
      ErrorCode aec;
      const auto protocol = self->acceptor_.local_endpoint(aec).protocol();
      if (!aec) next.assign(protocol, fd, aec);
      if (aec) {
        ::close(fd);
        break;
      }
      if (!self->Take(srv, std::move(next))) return;
    }
    self->Accept();
  });
}

bool Listener::Take(const std::shared_ptr<Server::Impl>& srv, Socket sock) {
  if (srv->shutting_down.load()) {
    ErrorCode ignored;
    sock.close(ignored);
    return false;
  }
  SetNoDelay(sock);
  if (take_) {
    take_(std::move(sock));
  } else {
    ErrorCode rec;
    std::string remote = FormatEndpoint(sock.remote_endpoint(rec));
    std::string local = FormatEndpoint(sock.local_endpoint(rec));
    Adopt(srv, std::move(sock), std::move(remote), std::move(local));
  }
  return true;
}

void internal::Adopt(const std::shared_ptr<Server::Impl>& srv, Socket sock, std::string remote, std::string local) {
  if (srv->shutting_down.load()) {
    ErrorCode ignored;
    sock.close(ignored);
    return;
  }
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(srv->mu);
    id = ++srv->next_id;
  }
  auto conn = std::make_shared<Connection>(srv, std::move(sock), id, std::move(remote), std::move(local));
  srv->Add(id, conn);
  if (!srv->MakeRoom(*conn)) {
    conn->RefuseFull();
    return;
  }
  conn->Start();
}

void Server::Impl::Add(uint64_t id, const std::shared_ptr<Connection>& c) {
  std::lock_guard<std::mutex> lock(mu);
  conns.emplace(id, c.get());
  if (max_per_peer > 0) {
    std::shared_ptr<PeerCount>& pc = per_peer[c->peer()];
    if (!pc) {
      pc = std::make_shared<PeerCount>();
      pc->quiet.resize(admission.quiet_stripes());
    }
    ++pc->open;
    c->peer_count = pc;
    c->peer_counted = true;
  }
}

void Server::Impl::UncountPeerLocked(Connection* c) {
  if (!c->peer_counted) return;
  c->peer_counted = false;
  // The count itself lives on with the connections that hold it; the table forgets it once none
  // is open.
  auto it = per_peer.find(c->peer());
  if (it != per_peer.end() && it->second == c->peer_count && --it->second->open == 0) per_peer.erase(it);
}

bool Server::Impl::MakeRoom(const Connection& fresh) {
  // A connection that waits for its next request, or has not sent a whole head, costs its
  // client nothing to hold: closing the oldest of them, rather than refusing the newcomer, keeps
  // one peer's idle or silent connections from shutting everyone else out. A few tries, since a
  // chosen one may start a request meanwhile.
  bool none_quiet = false;
  for (int attempt = 0; attempt < 8; ++attempt) {
    bool peer_full = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      // fresh itself is in the table (not yet quiet, so never its own victim).
      const bool all_full = conns.size() - lingering.size() > max_connections;
      peer_full = fresh.peer_count && fresh.peer_count->open > max_per_peer;
      if (!all_full && !peer_full) return true;
    }
    // Over the peer's bound, only that peer's own connections make room.
    std::shared_ptr<Admitted> quiet = admission.OldestQuiet(peer_full ? fresh.peer_count.get() : nullptr);
    auto victim = std::static_pointer_cast<Connection>(quiet);
    if (!victim) {
      // One that left the lists meanwhile has left the count before: look at it once more.
      if (none_quiet) return false;
      none_quiet = true;
      continue;
    }
    victim->Evict();
  }
  return false;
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

int DefaultMaxHandlers() { return 64 * UsableCpus(); }

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->opts = std::move(options);
  impl_->max_connections = impl_->opts.max_connections > 0 ? impl_->opts.max_connections : DefaultMaxConnections();
  impl_->max_handlers = impl_->opts.max_handlers > 0 ? impl_->opts.max_handlers : DefaultMaxHandlers();
  const ServerOptions& o = impl_->opts;
  impl_->admission.Configure(AdmissionLimits{
      .max_handlers_per_caller = o.max_handlers_per_caller,
      .max_queued_per_caller = o.max_queued_per_caller,
      .max_body_waits = o.max_body_waits_per_caller > 0 ? o.max_body_waits_per_caller : 16,
      .max_body_memory = o.max_body_memory > 0 ? o.max_body_memory : size_t{256} << 20,
      .max_head_memory = o.max_head_memory > 0 ? o.max_head_memory : size_t{64} << 20,
      .quiet_stripes = std::min(LoopCount(), Admission::kMaxQuietStripes),
  });
  impl_->max_per_peer = impl_->opts.max_connections_per_peer;
  if (impl_->opts.head_bytes_free > 0) impl_->head_free = impl_->opts.head_bytes_free;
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
  listener->Listening();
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
  listener->Listening();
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

size_t Server::body_memory() const { return impl_->admission.body_memory(); }

size_t Server::head_memory() const { return impl_->admission.head_memory(); }

size_t Server::quiet_connections() const { return impl_->admission.QuietCount(); }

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
