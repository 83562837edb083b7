// The TLS listener's side of a connection: its preface, its handshake, then a pump that carries
// bytes between the TLS connection and the plain socket the server serves.
//
// Everything of one connection runs on one strand, asynchronously: a client that is slow to send
// its preface or to finish its handshake holds no thread and holds up no other connection. Only
// the admission decision, which may block, runs elsewhere: on the listener's own workers
// (AdmitPool), after which the connection goes on on its strand. Once the handshake is done, the
// server gets one end of a socket pair as an ordinary connection
// (Adopt), so every feature of the HTTP layer (streams, take-overs, upgrades) works unchanged;
// the pump copies each direction in turn, one piece in flight each way, so a slow reader on either
// side slows the other down instead of filling memory.
#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/asio/ssl.hpp>
#include <openssl/ssl.h>

#include "base/http/tls_internal.h"

#pragma weak OPENSSL_init_crypto

namespace base::http::internal {

namespace ssl = net::ssl;

namespace {

// The event loops' threads run until the process ends and may free a TLS context as it ends:
// OpenSSL's own clean-up at exit would tear its locks down under them. The reference is weak so
// that a program loading OpenSSL on demand (base/openssl) does not need libcrypto at start-up;
// it turns the clean-up off when it loads the library.
[[maybe_unused]] const bool kNoCleanupAtExit =
    &OPENSSL_init_crypto != nullptr && OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// Longest preface taken.
constexpr size_t kMaxPreface = 64 * 1024;
// One piece of the pump, each way: a TLS record's worth.
constexpr size_t kPiece = 16 * 1024;
// How long a closing connection waits for the client to acknowledge the end of the TLS session.
constexpr std::chrono::seconds kCloseNotifyWait(1);

// Workers of an admission decision when the options name none.
constexpr int kAdmitWorkers = 64;
// Connections waiting for a worker; one more is closed at once.
constexpr size_t kAdmitQueue = 4096;

// Runs the admission decisions of one listener on threads of their own, at most limit at once,
// the others queued in order. A worker ends when the queue is empty, so an idle listener holds
// no thread. Jobs keep what they use alive.
class AdmitPool : public std::enable_shared_from_this<AdmitPool> {
 public:
  explicit AdmitPool(int limit) : limit_(limit > 0 ? limit : kAdmitWorkers) {}

  // Queues job; false when the queue is full, or when no worker runs and none can start.
  bool Submit(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mu_);
    if (queue_.size() >= kAdmitQueue) return false;
    queue_.push_back(std::move(job));
    if (running_ >= limit_) return true;
    try {
      std::thread([self = shared_from_this()] { self->Work(); }).detach();
      ++running_;
    } catch (const std::system_error&) {
      if (running_ == 0) {
        queue_.pop_back();
        return false;
      }
    }
    return true;
  }

 private:
  void Work() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!queue_.empty()) {
      std::function<void()> job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // what the job holds goes before the lock is taken again
      lock.lock();
    }
    --running_;
  }

  const int limit_;
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  int running_ = 0;                          // guarded by mu_
};

// What every connection of one listener shares.
struct Shared {
  TLSOptions opts;
  ssl::context ctx;  // wraps opts.context, with a reference of its own
  std::weak_ptr<Server::Impl> srv;
  std::chrono::milliseconds handshake_timeout;
  std::shared_ptr<AdmitPool> admit_pool;  // null without opts.admit

  Shared(TLSOptions o, std::weak_ptr<Server::Impl> s, std::chrono::milliseconds h)
      : opts(std::move(o)), ctx(upRef(opts.context)), srv(std::move(s)), handshake_timeout(h) {
    if (opts.admit) admit_pool = std::make_shared<AdmitPool>(opts.admit_workers);
  }

  static SSL_CTX* upRef(SSL_CTX* c) {
    SSL_CTX_up_ref(c);
    return c;
  }
};

class Front : public std::enable_shared_from_this<Front> {
 public:
  Front(std::shared_ptr<Shared> shared, Socket sock)
      : shared_(std::move(shared)),
        strand_(net::make_strand(sock.get_executor())),
        tcp_(std::move(sock)),
        timer_(strand_) {}

  void Start() {
    net::dispatch(strand_, [self = shared_from_this()] {
      ErrorCode ec;
      self->peer_ = FormatEndpoint(self->tcp_.remote_endpoint(ec));
      self->local_ = FormatEndpoint(self->tcp_.local_endpoint(ec));
      self->Arm(self->shared_->opts.preface_timeout);
      if (self->shared_->admit_pool) return self->Admit();
      self->ReadPreface();
    });
  }

 private:
  // Closes the connection when d passes before the step under way is done (Arm again, or the
  // pump starts).
  void Arm(std::chrono::milliseconds d) {
    const int step = ++step_;
    timer_.expires_after(d);
    timer_.async_wait(net::bind_executor(strand_, [self = shared_from_this(), step](ErrorCode ec) {
      if (!ec && self->step_ == step) self->Close();
    }));
  }

  // Asks admit on a worker; the connection goes on on its strand with the answer. The preface's
  // limit, armed already, covers the wait.
  void Admit() {
    auto self = shared_from_this();
    const bool queued = shared_->admit_pool->Submit([self] {
      // peer_ and local_ are set before the job is queued and never change after.
      const bool take = !self->gone_.load() && self->shared_->opts.admit(self->peer_, self->local_);
      net::dispatch(self->strand_, [self, take] {
        if (self->closed_) return;
        if (!take) return self->Close();
        self->ReadPreface();
      });
    });
    if (!queued) Close();
  }

  void ReadPreface() {
    if (closed_) return;
    Preface p = shared_->opts.preface ? shared_->opts.preface(head_, peer_, local_) : Preface{};
    if (p.refuse) return Close();
    if (p.need > 0) {
      // A reader that asks for nothing new would never end.
      if (p.need <= head_.size() || p.need > kMaxPreface) return Close();
      const size_t old = head_.size();
      head_.resize(p.need);
      net::async_read(tcp_, net::buffer(head_.data() + old, p.need - old),
                      net::bind_executor(strand_, [self = shared_from_this()](ErrorCode ec, size_t) {
                        if (ec) return self->Close();
                        self->ReadPreface();
                      }));
      return;
    }
    remote_ = p.remote.empty() ? peer_ : p.remote;
    head_.clear();
    Handshake();
  }

  void Handshake() {
    Arm(shared_->handshake_timeout);
    tls_.emplace(std::move(tcp_), shared_->ctx);
    tls_->async_handshake(ssl::stream_base::server,
                          net::bind_executor(strand_, [self = shared_from_this()](ErrorCode ec) {
                            if (self->closed_) return;
                            if (ec) return self->Close();
                            self->StartPump();
                          }));
  }

  void StartPump() {
    ++step_;  // the handshake's limit no longer applies
    timer_.cancel();
    auto srv = shared_->srv.lock();
    int fds[2];
    if (!srv || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return Close();
    const net::generic::stream_protocol unix_stream(AF_UNIX, SOCK_STREAM);
    Socket served(Io());
    ErrorCode ec;
    served.assign(unix_stream, fds[0], ec);
    plain_.emplace(strand_);
    plain_->assign(unix_stream, fds[1], ec);
    Adopt(srv, std::move(served), remote_, local_);
    in_.resize(kPiece);
    out_.resize(kPiece);
    ReadTLS();
    ReadPlain();
  }

  // Client to server.
  void ReadTLS() {
    tls_->async_read_some(net::buffer(in_), net::bind_executor(strand_, [self = shared_from_this()](ErrorCode ec,
                                                                                                     size_t n) {
      if (self->closed_) return;
      if (ec) {
        // The client is done (or gone): the server reads the end of its input and closes.
        self->client_done_ = true;
        ErrorCode ignored;
        self->plain_->shutdown(net::socket_base::shutdown_send, ignored);
        return;
      }
      net::async_write(*self->plain_, net::buffer(self->in_.data(), n),
                       net::bind_executor(self->strand_, [self](ErrorCode ec, size_t) {
                         if (self->closed_) return;
                         if (ec) return self->Close();
                         self->ReadTLS();
                       }));
    }));
  }

  // Server to client.
  void ReadPlain() {
    plain_->async_read_some(net::buffer(out_), net::bind_executor(strand_, [self = shared_from_this()](ErrorCode ec,
                                                                                                      size_t n) {
      if (self->closed_) return;
      if (ec) return self->EndTLS();
      net::async_write(*self->tls_, net::buffer(self->out_.data(), n),
                       net::bind_executor(self->strand_, [self](ErrorCode ec, size_t) {
                         if (self->closed_) return;
                         if (ec) return self->Close();
                         self->ReadPlain();
                       }));
    }));
  }

  // The server has closed its side: end the TLS session, so that the client can tell a complete
  // end from a cut one, and close once it answers (or after a moment).
  void EndTLS() {
    if (client_done_) return Close();
    Arm(std::chrono::duration_cast<std::chrono::milliseconds>(kCloseNotifyWait));
    tls_->async_shutdown(net::bind_executor(strand_, [self = shared_from_this()](ErrorCode) { self->Close(); }));
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    gone_.store(true);
    ++step_;
    timer_.cancel();
    ErrorCode ignored;
    if (tls_) {
      tls_->next_layer().close(ignored);
    } else {
      tcp_.close(ignored);
    }
    if (plain_) plain_->close(ignored);
  }

  std::shared_ptr<Shared> shared_;
  net::strand<net::any_io_executor> strand_;
  Socket tcp_;  // moved into tls_ once the preface is read
  net::steady_timer timer_;
  int step_ = 0;  // counts the steps that Arm limits; a timer of an earlier step does nothing
  bool closed_ = false;
  std::atomic<bool> gone_{false};  // closed_, for an admission job that has not started yet
  bool client_done_ = false;  // the client's side of the TLS connection has ended
  std::string peer_;
  std::string local_;
  std::string remote_;  // what requests report as the client's address
  std::string head_;    // the preface read so far
  std::optional<ssl::stream<Socket>> tls_;
  std::optional<Socket> plain_;  // our end of the pair; the server has the other
  std::string in_;
  std::string out_;
};

}  // namespace

AcceptHook TLSFront(TLSOptions options, std::weak_ptr<Server::Impl> srv, std::chrono::milliseconds handshake_timeout) {
  auto shared = std::make_shared<Shared>(std::move(options), std::move(srv), handshake_timeout);
  return [shared](Socket sock) { std::make_shared<Front>(shared, std::move(sock))->Start(); };
}

}  // namespace base::http::internal
