// Dialling: TCP connect, handshake, host key check, login.
#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "base/io.h"
#include "research/internal/sshx/keys.h"
#include "research/internal/sshx/loop.h"

namespace dovrel::sshx {

using namespace std::chrono_literals;

// With password false, dial logs in with the signer's key and secret goes unread.
struct Dialer::Auth {
  bool password = false;
  std::string secret;  // the password
};

Dialer::Dialer(std::shared_ptr<const Signer> signer, HostKeyStore& host_keys,
               DialerOptions options)
    : signer_(std::move(signer)), host_keys_(&host_keys), options_(options) {}

namespace {

// The pin goes through normalizeKey because dial compares it byte for byte with the text keyString
// makes of the machine's key.
base::Result<std::string> pinnedKey(const base::Context& ctx, HostKeyStore& store,
                                    const Target& target) {
  auto stored = store.Get(ctx, target.InstanceID);
  if (!stored) {
    return base::Fail(base::Error::Wrap(stored.error(), "sshx: host key store get " + target.InstanceID));
  }
  return normalizeKey(*stored);
}

}  // namespace

base::Result<std::unique_ptr<Conn>> Dialer::DialKey(const base::Context& ctx,
                                                    const Target& target) const {
  // dial uses signer_ without a check when it logs in by key, so a missing one must be caught
  // here.
  if (!signer_) return base::Fail("sshx: DialKey without a signer");
  auto stored = pinnedKey(ctx, *host_keys_, target);
  if (!stored) return base::Fail(stored.error());
  return dial(ctx, target, *stored, Auth{});
}

base::Result<std::unique_ptr<Conn>> Dialer::DialPassword(const base::Context& ctx,
                                                         const Target& target,
                                                         const std::string& password,
                                                         Pin pin) const {
  // Without Pin::kKeep this stays empty, which makes dial accept the key the machine shows and
  // store it.
  std::string stored;
  if (pin == Pin::kKeep) {
    auto pinned = pinnedKey(ctx, *host_keys_, target);
    if (!pinned) return base::Fail(pinned.error());
    stored = *pinned;
  }
  return dial(ctx, target, stored, Auth{true, password});
}

namespace {

// "%w (%w)": the text of the context's end and of the transport sentinel, both reachable.
base::Error endedError(const std::string& prefix, const base::Error& ended) {
  return base::Error(prefix + ended.message() + " (sshx: transport failure)")
      .WithCause(TransportError(ended));
}

// "%v: %w": a failure's text and the transport sentinel.
base::Error transportFailure(const std::string& prefix, const std::string& what) {
  return base::Error(prefix + what + ": sshx: transport failure").WithCause(TransportError());
}

// Connects a TCP socket to host:port; gives up when ctx ends. Returns the connected descriptor
// or the failure's text.
base::Result<base::UniqueFd> connectTCP(const base::Context& ctx, const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return base::Fail(std::string("lookup ") + host + ": " + ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(res, ::freeaddrinfo);

  // poll cannot wait on a context, so the context's end is turned into a readable descriptor. wake
  // is declared before reg so that the registration is gone before the descriptor closes.
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return base::Fail(base::ErrnoError("eventfd", errno));
  auto reg = ctx.OnDone([fd = wake.get()] {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });

  // Addresses are tried in the resolver's order and the first that connects wins; if none does,
  // the last failure is the one reported.
  std::string last = "no address";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    base::UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                               ai->ai_protocol));
    if (!fd) {
      last = base::ErrnoText(errno);
      continue;
    }
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = base::ErrnoText(errno);
        continue;
      }
      pollfd fds[2] = {{fd.get(), POLLOUT, 0}, {wake.get(), POLLIN, 0}};
      for (;;) {
        int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        break;
      }
      // Checked ahead of the socket's own result, so an ended context wins even over a connection
      // made at the same moment.
      if (ctx.Done()) return base::Fail(*ctx.Err());
      int err = 0;
      socklen_t len = sizeof err;
      // POLLOUT comes for a failed connect as well as a finished one; SO_ERROR tells them apart. A
      // refused connection gives ECONNREFUSED here, and the loop moves on to the next address.
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) {
        last = base::ErrnoText(err);
        continue;
      }
    }
    // Blocking from here on: the library's handshake waits on it, bounded by our limit.
    int flags = ::fcntl(fd.get(), F_GETFL);
    (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
  return base::Fail(last);
}

// Keeps SIGPIPE from ending the process while the handshake writes to a socket the machine may
// have reset: blocked on this thread for the guard's life, and taken off again when raised.
class NoSigpipe {
 public:
  // A SIGPIPE pending before the guard is not the guard's to take, so its presence is noted before
  // blocking. The mask belongs to the thread, so the guard must be destroyed on the thread that
  // made it.
  NoSigpipe() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~NoSigpipe() {
    // Takes the signal off without waiting, and before the old mask returns; otherwise unblocking
    // would deliver it.
    if (!was_pending_) {
      struct timespec zero {};
      while (::sigtimedwait(&set_, nullptr, &zero) == SIGPIPE) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t set_, old_;
  bool was_pending_ = false;
};

struct SessionFree {
  void operator()(ssh_session s) const { ssh_free(s); }
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionFree>;

}  // namespace

base::Result<std::unique_ptr<Conn>> Dialer::dial(const base::Context& ctx, const Target& target,
                                                 const std::string& stored,
                                                 const Auth& auth) const {
  const std::string addr = target.Addr();
  // Zero or negative options mean the defaults of 20 s and 30 s. The one limit covers connecting,
  // handshake and login together.
  const base::Duration limit = options_.Timeout > base::Duration::zero() ? options_.Timeout : 20s;
  const base::Duration keepalive =
      options_.KeepAlive > base::Duration::zero() ? options_.KeepAlive : 30s;
  base::Context limited = ctx.WithTimeout(limit);

  auto fd = connectTCP(limited, target.Host, target.Port);
  if (!fd) {
    // The caller's end is looked at first, since limited ends with ctx too; the timeout text is
    // meant for our own limit.
    if (ctx.Done()) return base::Fail(endedError("sshx: dial " + addr + ": ", *ctx.Err()));
    std::string what = limited.Done() ? "i/o timeout" : fd.error().message();
    return base::Fail(transportFailure("sshx: dial " + addr + ": ", what));
  }

  // Declared before session and so destroyed after it, which keeps SIGPIPE blocked while ssh_free
  // runs.
  NoSigpipe no_sigpipe;
  SessionPtr session(ssh_new());
  if (!session) return base::Fail(transportFailure("sshx: handshake " + addr + ": ", "out of memory"));
  int sock = fd->get();
  // The library is given whole seconds, so 2.5 s becomes 3; the exact limit is kept by the
  // shutdown below.
  long timeout_s = std::max<long>(1, std::chrono::ceil<std::chrono::seconds>(limit).count());
  int verbosity = SSH_LOG_NOLOG;
  bool no = false;
  ssh_options_set(session.get(), SSH_OPTIONS_HOST, target.Host.c_str());
  ssh_options_set(session.get(), SSH_OPTIONS_PORT, &target.Port);
  ssh_options_set(session.get(), SSH_OPTIONS_USER, "root");
  ssh_options_set(session.get(), SSH_OPTIONS_TIMEOUT, &timeout_s);
  ssh_options_set(session.get(), SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
  // Nothing of the service account's own SSH configuration or known hosts may change how a
  // machine is reached or which of its host keys is asked for.
  ssh_options_set(session.get(), SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(session.get(), SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(session.get(), SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(session.get(), SSH_OPTIONS_FD, &sock);
  (void)fd->release();  // the session owns the socket now

  // The limit (or the caller) ending cuts the socket under the blocking handshake.
  std::atomic<bool> fired{false};
  // shutdown makes the blocked library call fail but leaves the descriptor open, as the session
  // owns it. The registration must be withdrawn before the session closes the socket, or the
  // number could by then belong to another one.
  auto reg = limited.OnDone([&] {
    fired = true;
    ::shutdown(sock, SHUT_RDWR);
  });

  std::string seen;
  std::optional<base::Error> failure;
  std::optional<base::Error> mismatch;
  bool auth_refused = false;
  if (ssh_connect(session.get()) != SSH_OK) {
    failure = base::Error(ssh_get_error(session.get()));
  } else {
    ssh_key server_key = nullptr;
    if (ssh_get_server_publickey(session.get(), &server_key) != SSH_OK || server_key == nullptr) {
      failure = base::Error("no host key from the machine");
    } else {
      auto text = keyString(server_key);
      ssh_key_free(server_key);
      if (!text) {
        failure = text.error();
      } else {
        seen = *text;
        // An empty pin matches any key. The check comes before login, so on a mismatch neither the
        // password nor a signature is sent.
        if (!stored.empty() && stored != seen) {
          mismatch = HostKeyMismatch{target.InstanceID, addr, stored, seen}.ToError();
        }
      }
    }
    if (!failure && !mismatch) {
      int rc = auth.password
                   ? ssh_userauth_password(session.get(), nullptr, auth.secret.c_str())
                   : ssh_userauth_publickey(session.get(), nullptr, signer_->impl().key);
      if (rc != SSH_AUTH_SUCCESS) {
        std::string text = ssh_get_error(session.get());
        // A refusal by the machine ends as AuthError; other codes, such as a cut connection,
        // become transport failures. SSH_AUTH_PARTIAL means the machine wants a further method,
        // which is not attempted.
        if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) {
          auth_refused = true;
          if (text.empty()) text = "unable to authenticate";
        }
        failure = base::Error(text.empty() ? "authentication failed" : text);
      }
    }
  }
  reg = base::Context::Registration();  // withdrawn; fired tells whether it had acted

  if (mismatch) {
    // Nothing but the key exchange reached the machine; leave without a word.
    ssh_silent_disconnect(session.get());
    return base::Fail(*mismatch);
  }
  if (failure) {
    ssh_silent_disconnect(session.get());
    // Order matters here: cutting the socket makes the library fail with a text of its own, so an
    // ended ctx or limit is named before that text is used.
    if (ctx.Done()) return base::Fail(endedError("sshx: handshake " + addr + ": ", *ctx.Err()));
    if (fired) return base::Fail(endedError("sshx: handshake " + addr + ": ", *limited.Err()));
    if (auth_refused) {
      return base::Fail(base::Error("sshx: root@" + addr + ": " + failure->message() +
                                    ": sshx: authentication failed")
                            .WithCause(AuthError()));
    }
    return base::Fail(transportFailure("sshx: handshake " + addr + ": ", failure->message()));
  }
  // The limit can run out just as login succeeds; the socket is shut down by then and the session
  // is of no use.
  if (fired) {
    ssh_disconnect(session.get());
    base::Error why = ctx.Done() ? *ctx.Err() : *limited.Err();
    return base::Fail(endedError("sshx: handshake " + addr + ": ", why));
  }

  auto loop = Conn::Loop::Start(session.get(), addr, keepalive);
  if (!loop) {
    ssh_disconnect(session.get());
    return base::Fail(transportFailure("sshx: handshake " + addr + ": ", loop.error().message()));
  }
  (void)session.release();  // the loop owns it now
  std::unique_ptr<Conn> conn(new Conn(target, seen, std::move(*loop)));

  // A differing non-empty pin has already returned above, so this stores a key when there was
  // none. Set gets ctx, not limited, so the dial limit does not cut it short. If it fails, the
  // connection is closed too, and no caller holds one whose key went unrecorded.
  if (seen != stored) {
    if (auto s = host_keys_->Set(ctx, target.InstanceID, seen); !s) {
      conn.reset();
      return base::Fail(base::Error::Wrap(s.error(), "sshx: host key store set " + target.InstanceID));
    }
  }
  return conn;
}

}  // namespace dovrel::sshx
