#include "selfhost/internal/entry/entry.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <re2/re2.h>

#include "base/http/client.h"
#include "base/http/proxy.h"
#include "base/http/recorder.h"
#include "base/strings.h"
#include "base/url.h"

namespace lumbrant::entry {

namespace http = base::http;

namespace {

// Fields only the entry sets; whatever a client sends in them is dropped.
constexpr std::string_view kClientMark = "X-Lumbrant-Client";
constexpr std::string_view kEntryMark = "X-Lumbrant-Entry";
constexpr std::string_view kOwnerMark = "X-Lumbrant-Owner";
// Gitea's reverse-proxy sign-in fields.
constexpr std::string_view kSignInPrefix = "X-WEBAUTH-";
// The Gitea account of the instance owner.
constexpr std::string_view kGiteaOwner = "lumbrant-owner";

// Limit for the Gitea sign-in question to dovreld.
constexpr auto kAuthTimeout = std::chrono::seconds(15);
// Idle connections kept per upstream: enough for every client of a busy browser or a load test
// to find one, so that no request waits for a new connection.
constexpr size_t kIdlePerUpstream = 1024;
// Gitea's own pool.
constexpr size_t kGiteaIdle = 16;
constexpr auto kGiteaIdleTime = std::chrono::seconds(90);

const RE2& gitSmartHTTP() {
  static const RE2 re("^/gitea/[^/]+/[^/]+/(info/refs|git-upload-pack|git-receive-pack)$");
  return re;
}

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && http::EqualFold(s.substr(0, prefix.size()), prefix);
}

// Path tests of the route table.
bool isOrUnder(std::string_view path, std::string_view dir) {
  return path == dir || (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/');
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool IsPreviewHost(std::string_view host, std::string_view domain) {
  std::string h(host);
  if (auto hp = base::SplitHostPort(host)) h = hp->host;
  h = lower(h);
  while (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  std::string suffix = "." + lower(domain);
  if (h.size() <= suffix.size() || !h.ends_with(suffix)) return false;
  std::string_view label(h.data(), h.size() - suffix.size());
  return label.find('.') == std::string_view::npos;
}

bool CrossOrigin(const http::Request& r) {
  if (!r.headers().Has("Origin")) return false;
  auto u = base::URL::Parse(r.Header("Origin"));
  if (!u || u->host.empty()) return true;
  return !http::EqualFold(u->host, r.host());
}

bool UncleanPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return true;
  std::string_view rest = path.substr(1);
  for (;;) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg == "." || seg == "..") return true;
    if (slash == std::string_view::npos) return false;
    if (seg.empty()) return true;  // "//"
    rest = rest.substr(slash + 1);
  }
}

struct Handler::Impl {
  Config cfg;
  int uid = -1;
  std::unique_ptr<http::ReverseProxy> backend, frontend, dovreld, preview, gitea;
  // dovreld for gated requests: its answers are watched for a refused owner token.
  std::unique_ptr<http::ReverseProxy> dovreldGated;
  std::string ownerMark;  // the owner mark of the entry key; empty without one
  // The credentials dovreld has named a person for.
  std::unique_ptr<Vouched> vouched;
  http::Client auth{http::ClientOptions{.timeout = kAuthTimeout}};
  // What a connection's own request is asked again and again: the owner of its peer, and the
  // local port the request came in on.
  struct knownConn {
    bool marked = false;  // the account's own process in the entry's pid namespace
    uint16_t port = 0;
  };
  // Connection number -> what is known: one word per slot, the slot by number, read and written
  // without a lock. Every request looks here, from every event loop's thread at once; a
  // connection's slot is written once and then only read, so it stays in each loop's cache. Two
  // connections alive at once whose numbers are kPeerSlots apart take turns in one slot: the one
  // whose note was replaced asks again, as a new connection does. A word holds the number (one of
  // at most kSlotIdBits bits; a larger one is never noted), the port, the mark and a set bit.
  static constexpr size_t kPeerSlots = size_t{1} << 16;
  static constexpr int kSlotIdBits = 44;
  std::unique_ptr<std::atomic<uint64_t>[]> peers{new std::atomic<uint64_t>[kPeerSlots]{}};

  // The walks over the processes for the pid namespace of the account's own loopback peers run
  // on a thread of their own, never on a loop: a walk reads the process list and the descriptors
  // of every sandboxed process, and a loop that made it would keep all its other connections
  // waiting meanwhile. The requests wait suspended, holding no thread, and one walk answers every
  // request that came while the one before it ran (a burst of new connections, as a browser opens).
  struct nsCheck {
    uint64_t inode = 0;
    int uid = 0;
    std::function<void(bool own)> done;
  };
  mutable std::mutex walkMu;
  mutable std::condition_variable walkCv;
  mutable std::vector<nsCheck> walkQueue;
  mutable std::thread walker;  // started with the first check
  mutable bool walkStop = false;

  ~Impl() {
    {
      std::lock_guard<std::mutex> lock(walkMu);
      walkStop = true;
    }
    walkCv.notify_all();
    if (walker.joinable()) walker.join();
  }

  // Has the holders of the socket inode (of uid) looked at off the loops; done gets whether only
  // processes of the entry's own pid namespace hold it (false when the walk fails), on the walker.
  void checkOwnNs(uint64_t inode, int uid, std::function<void(bool)> done) const {
    {
      std::lock_guard<std::mutex> lock(walkMu);
      if (!walkStop) {
        walkQueue.push_back(nsCheck{inode, uid, std::move(done)});
        if (!walker.joinable()) walker = std::thread([this] { walk(); });
        walkCv.notify_one();
        return;
      }
    }
    done(false);
  }
  void walk() const {
    std::unique_lock<std::mutex> lock(walkMu);
    for (;;) {
      walkCv.wait(lock, [this] { return walkStop || !walkQueue.empty(); });
      std::vector<nsCheck> batch = std::move(walkQueue);
      walkQueue.clear();
      const bool stop = walkStop;
      lock.unlock();
      if (!batch.empty()) {
        // The sockets of one account (the entry's own) in one walk; another uid in a walk of its own.
        std::vector<uint64_t> inodes;
        for (const auto& c : batch) inodes.push_back(c.inode);
        auto found = stop ? base::Result<std::vector<int>>(base::Fail("entry: stopping"))
                          : peer::ForeignHoldersOf(inodes, batch.front().uid);
        for (size_t i = 0; i < batch.size(); ++i) {
          bool own = found && (*found)[i] == 0 && batch[i].uid == batch.front().uid;
          if (!found) cfg.log.Debug("entry: loopback peer's process unknown", {{"err", found.error()}});
          batch[i].done(own);
        }
      }
      if (stop) return;
      lock.lock();
    }
  }
  // Requests streaming their body up on a thread, by peer address.
  mutable std::mutex streamsMu;
  mutable std::unordered_map<std::string, int> streams;

  // Counts one more streamed body of r's peer; false when the peer has its share already.
  bool takeStream(const http::Request& r) const {
    std::lock_guard<std::mutex> lock(streamsMu);
    int& n = streams[peerHost(r)];
    if (n >= cfg.max_streams_per_peer) {
      if (n == 0) streams.erase(peerHost(r));
      return false;
    }
    ++n;
    return true;
  }
  void releaseStream(const http::Request& r) const {
    std::lock_guard<std::mutex> lock(streamsMu);
    auto it = streams.find(peerHost(r));
    if (it != streams.end() && --it->second <= 0) streams.erase(it);
  }
  static std::string peerHost(const http::Request& r) {
    std::string_view peer = r.remote_addr();
    if (size_t colon = peer.rfind(':'); colon != std::string_view::npos && peer != "@") peer = peer.substr(0, colon);
    return std::string(peer);
  }

  std::unique_ptr<http::ReverseProxy> proxy(std::string hostName, http::ProxyOptions o, bool cutGitea) {
    const bool tls = cfg.tls;
    // Who dovreld says a credential belongs to is the entry's own business: no answer carries
    // it on to a client. Only the answers of the plain dovreld route are believed (learn).
    o.modify_response = [own = std::move(o.modify_response)](const http::ProxyRequest& out, http::ProxyResponse& answer) {
      if (own) own(out, answer);
      answer.headers.Del(kCallerField);
    };
    o.rewrite = [tls, cutGitea](const http::Request& in, http::ProxyRequest& out) {
      http::SetForwardedHeaders(in, out, tls);
      if (cutGitea) {
        base::URL u;
        u.path = in.path().substr(std::min<size_t>(in.path().size(), 6));
        if (in.raw_path().starts_with("/gitea")) u.raw_path = in.raw_path().substr(6);
        if (u.path.empty()) u.path = "/";
        if (u.raw_path.empty()) u.raw_path = "/";
        out.raw_path = u.EscapedPath();
      }
    };
    base::Logger log = cfg.log;
    o.on_error = [log, hostName](const http::Request& in, http::ResponseWriter& w, const base::Error& err) {
      log.Warn("entry: upstream", {{"host", hostName}, {"path", in.path()}, {"err", err}});
      http::PlainError(w, kUpstreamDown, 502);
    };
    return std::make_unique<http::ReverseProxy>(std::move(o));
  }

  // True when the request comes from this account's own process over loopback, naming the
  // entry by one of its own local names: a page of another site that rebinds its name to
  // 127.0.0.1, or a cross-site fetch, never gets the mark. The process must live in the entry's
  // own pid namespace too: sessions and runs are sandboxed in namespaces of their own, and
  // whoever works in them is not the owner at the machine.
  bool ownLoopback(const http::Request& r) const {
    // Plainly not loopback (a remote IPv4 peer, a Unix socket): no table looked at.
    std::string_view remote = r.remote_addr();
    if (!remote.starts_with("127.") && !remote.starts_with("[")) return false;
    // A connection seen before was loopback (only those are noted) and keeps its addresses.
    if (std::optional<knownConn> known = knownPeer(r.connection_id())) {
      return ownName(r.host(), known->port) && sameSite(r) && known->marked;
    }
    auto peer = peer::ParseEndpoint(r.remote_addr());
    if (!peer || !peer->ip.IsLoopback()) return false;
    auto local = peer::ParseEndpoint(r.local_addr());
    if (!local) return false;
    if (!ownName(r.host(), local->port) || !sameSite(r)) return false;
    auto found = cfg.peer_uid ? cfg.peer_uid(*peer, *local) : peer::UID(*peer, *local);
    if (!found) {
      cfg.log.Debug("entry: loopback peer unknown", {{"peer", r.remote_addr()}, {"err", found.error()}});
      return false;
    }
    bool marked = *found == uid;
    if (marked) {
      // Only the account's own connections pay for the walk over its processes.
      auto own = cfg.peer_own_ns ? cfg.peer_own_ns(*peer, *local) : peer::OwnPidNamespace(*peer, *local);
      if (!own) {
        cfg.log.Debug("entry: loopback peer's process unknown", {{"peer", r.remote_addr()}, {"err", own.error()}});
        return false;
      }
      marked = *own;
    }
    notePeer(r.connection_id(), knownConn{marked, local->port});
    return marked;
  }

  // What ownLoopback finds at once: the mark, or (inode set) the account's own socket, whose
  // holders are still to be walked (checkOwnNs) before it gets the mark.
  struct loopbackLook {
    bool marked = false;
    uint64_t inode = 0;
    int uid = 0;
    uint16_t port = 0;
  };
  // As ownLoopback, but the walk over the processes is left to the caller when it is needed (and
  // the system's own lookups are used; with hooks for them set, it is made here).
  loopbackLook lookLoopback(const http::Request& r) const {
    if (cfg.peer_uid || cfg.peer_own_ns) return loopbackLook{.marked = ownLoopback(r)};
    std::string_view remote = r.remote_addr();
    if (!remote.starts_with("127.") && !remote.starts_with("[")) return {};
    if (std::optional<knownConn> known = knownPeer(r.connection_id())) {
      return loopbackLook{.marked = ownName(r.host(), known->port) && sameSite(r) && known->marked};
    }
    auto peer = peer::ParseEndpoint(r.remote_addr());
    if (!peer || !peer->ip.IsLoopback()) return {};
    auto local = peer::ParseEndpoint(r.local_addr());
    if (!local) return {};
    if (!ownName(r.host(), local->port) || !sameSite(r)) return {};
    auto found = peer::Find(*peer, *local);
    if (!found) {
      cfg.log.Debug("entry: loopback peer unknown", {{"peer", r.remote_addr()}, {"err", found.error()}});
      return {};
    }
    if (found->uid != uid || found->inode == 0) {
      notePeer(r.connection_id(), knownConn{false, local->port});
      return {};
    }
    return loopbackLook{.inode = found->inode, .uid = found->uid, .port = local->port};
  }

  // False for a cross-site fetch.
  static bool sameSite(const http::Request& r) {
    std::string site = r.Header("Sec-Fetch-Site");
    return site.empty() || site == "same-origin" || site == "none";
  }

  // The owner of a connection's other end stays the same while the connection lives, so it is
  // asked once per connection, not once per request. Connection numbers are never reused, so a
  // note can only go stale by being unused, and a newer one takes its slot.
  std::optional<knownConn> knownPeer(uint64_t conn) const {
    if (conn == 0 || conn >> kSlotIdBits != 0) return std::nullopt;
    const uint64_t w = peers[conn % kPeerSlots].load(std::memory_order_acquire);
    if ((w & 1) == 0 || w >> (64 - kSlotIdBits) != conn) return std::nullopt;
    return knownConn{.marked = (w & 2) != 0, .port = static_cast<uint16_t>(w >> 2)};
  }
  void notePeer(uint64_t conn, knownConn known) const {
    if (conn == 0 || conn >> kSlotIdBits != 0) return;
    const uint64_t w = conn << (64 - kSlotIdBits) | uint64_t{known.port} << 2 | (known.marked ? 2u : 0u) | 1u;
    peers[conn % kPeerSlots].store(w, std::memory_order_release);
  }

  // Asked on every request: compares in place, without building the three names.
  static bool ownName(std::string_view host, uint16_t port) {
    size_t colon = host.rfind(':');
    if (colon == std::string_view::npos) return false;
    char digits[8];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, port);
    if (host.substr(colon + 1) != std::string_view(digits, static_cast<size_t>(end - digits))) return false;
    std::string_view name = host.substr(0, colon);
    return http::EqualFold(name, "127.0.0.1") || http::EqualFold(name, "localhost") || http::EqualFold(name, "[::1]");
  }

  // The rest of ServeHTTP once it is known whether the request gets the loopback mark.
  void serveMarked(http::Request& r, http::ResponseWriter& w, bool marked) const;
  // Routes a request by host and path (routeTo), within its peer's share of streamed bodies;
  // gated: it passed the token gate.
  void route(http::Request& r, http::ResponseWriter& w, bool gated) const;
  void routeTo(http::Request& r, http::ResponseWriter& w, bool gated) const;
  void serveGitea(http::Request& r, http::ResponseWriter& w, bool gated) const;
  // Asks dovreld whether the browser may use Gitea; returns the e-mail to sign in with and
  // whether to go on (else the answer has been written).
  std::pair<std::string, bool> giteaAuth(http::Request& r, http::ResponseWriter& w) const;
};

Handler::Handler(Config cfg) : impl_(std::make_unique<Impl>()) {
  impl_->cfg = std::move(cfg);
  Impl& m = *impl_;
  m.uid = m.cfg.uid.value_or(static_cast<int>(::getuid()));
  auto tcp = [held = m.cfg.held_body](const std::string& target) {
    return http::ProxyOptions{.target = target, .max_idle = kIdlePerUpstream, .max_held_body = held};
  };
  m.backend = m.proxy(m.cfg.backend, tcp(m.cfg.backend), false);
  m.frontend = m.proxy(m.cfg.frontend, tcp(m.cfg.frontend), false);
  m.vouched = std::make_unique<Vouched>(m.cfg.vouched, m.cfg.clock);
  {
    // dovreld names the person whose credential it checked; a 401 says the credential is no
    // good (any more). The field is read here before proxy()'s hook drops it.
    http::ProxyOptions o = tcp(m.cfg.dovreld);
    o.modify_response = [vouched = m.vouched.get()](const http::ProxyRequest& out, http::ProxyResponse& answer) {
      if (answer.status == 401) {
        vouched->Forget(Vouched::KeyOf(out.headers));
        return;
      }
      std::string person = answer.headers.Get(kCallerField);
      if (person.starts_with("u:")) vouched->Learn(Vouched::KeyOf(out.headers), person);
    };
    m.dovreld = m.proxy(m.cfg.dovreld, std::move(o), false);
  }
  m.preview = m.proxy(m.cfg.dovreld, tcp(m.cfg.dovreld), false);
  if (m.cfg.gate) {
    // dovreld refusing the owner's token (revoked, expired early): forget it, so that the next
    // gated request mints a fresh one. The answer itself reaches the client unchanged.
    http::ProxyOptions o = tcp(m.cfg.dovreld);
    o.modify_response = [gate = m.cfg.gate](const http::ProxyRequest& out, http::ProxyResponse& answer) {
      if (answer.status != 401) return;
      std::string auth = out.headers.Get("Authorization");
      if (auth.starts_with("Bearer ")) gate->owner().Forget(std::string_view(auth).substr(7));
    };
    m.dovreldGated = m.proxy(m.cfg.dovreld, std::move(o), false);
  }
  if (!m.cfg.entry_key.empty()) m.ownerMark = OwnerMark(m.cfg.entry_key);
  if (!m.cfg.gitea_socket.empty()) {
    m.gitea = m.proxy("gitea",
                      http::ProxyOptions{.unix_socket = m.cfg.gitea_socket,
                                         .max_idle = kGiteaIdle,
                                         .idle_timeout = kGiteaIdleTime,
                                         .max_held_body = m.cfg.held_body},
                      true);
  }
}

Handler::~Handler() = default;

std::optional<http::HeadAnswer> Handler::Screen(const http::Request& r) const {
  const Impl& m = *impl_;
  const bool unclean = UncleanPath(r.raw_path()) || UncleanPath(r.path());
  // Most requests carry no token: they go on without an answer being prepared.
  if (!unclean && (!m.cfg.gate || (!r.headers().Has("Authorization") && !r.headers().Has("Sec-WebSocket-Protocol")))) {
    return std::nullopt;
  }
  http::ResponseRecorder answer;
  if (unclean) {
    http::PlainError(answer, "bad request", 400);
  } else if (!m.cfg.gate->RefuseNow(r, answer)) {
    return std::nullopt;
  }
  http::HeadAnswer out{.status = answer.status(), .headers = answer.headers(), .body = answer.body()};
  out.headers.Del("Content-Length");
  return out;
}

size_t Handler::ReadAhead(const http::Request&) const { return impl_->cfg.held_body; }

std::string Handler::BodyCaller(const http::Request& r) const {
  const Impl& m = *impl_;
  if (m.cfg.gate && m.cfg.gate->PassesNow(r)) return "owner";
  // Most requests bring no credential: nothing is hashed for them.
  if (!r.headers().Has("Authorization") && !r.headers().Has("Cookie")) return "";
  return m.vouched->Person(Vouched::KeyOf(r.headers()));
}

void Handler::ServeHTTP(http::Request& r, http::ResponseWriter& w) const {
  const Impl& m = *impl_;
  const Config& cfg = m.cfg;
  auto& h = r.headers();

  // Fields that only the entry may set, in one pass over the request's.
  h.DelIf([](std::string_view k) {
    return hasPrefixFold(k, kSignInPrefix) || http::EqualFold(k, kClientMark) || http::EqualFold(k, kEntryMark) ||
           http::EqualFold(k, kOwnerMark) || http::EqualFold(k, kCallerField);
  });

  // A path that an upstream router might clean could reach a route closed below.
  if (UncleanPath(r.raw_path()) || UncleanPath(r.path())) {
    http::PlainError(w, "bad request", 400);
    return;
  }

  bool marked = false;
  if (!cfg.loopback_key.empty() && !CrossOrigin(r)) {
    Impl::loopbackLook look = m.lookLoopback(r);
    marked = look.marked;
    if (look.inode != 0) {
      // The account's own process, in the entry's pid namespace or in a sandbox: the walk that
      // tells runs off the loop while the request waits suspended.
      const uint64_t conn = r.connection_id();
      const uint16_t port = look.port;
      if (auto s = http::Suspend(w)) {
        m.checkOwnNs(look.inode, look.uid, [&m, s = *s, conn, port](bool own) {
          m.notePeer(conn, Impl::knownConn{own, port});
          s->Resume([&m, own](http::Request& r, http::ResponseWriter& w) { m.serveMarked(r, w, own); });
        });
        return;
      }
      // A writer that cannot suspend: the walk runs here.
      auto found = peer::ForeignHolders(look.inode, look.uid);
      marked = found && *found == 0;
      m.notePeer(conn, Impl::knownConn{marked, port});
    }
  }
  m.serveMarked(r, w, marked);
}

void Handler::Impl::serveMarked(http::Request& r, http::ResponseWriter& w, bool marked) const {
  const Impl& m = *this;
  const Config& cfg = m.cfg;
  auto& h = r.headers();
  if (marked) h.Set(kClientMark, cfg.loopback_key);

  if (!cfg.gate) {
    m.route(r, w, false);
    return;
  }
  std::optional<Pass> pass = cfg.gate->gateIn(r, w);
  if (!pass) return;
  // Only answers for an allowed origin or to a subprotocol token need the gate's writer; the
  // others go straight to the server's, on which a proxied request waits without a thread.
  if (pass->origin.empty() && !pass->subprotocol) {
    m.route(r, w, pass->gated);
    return;
  }
  GateWriter gw(w, pass->origin, pass->subprotocol, false);
  m.route(r, gw, pass->gated);
}

void Handler::Impl::route(http::Request& r, http::ResponseWriter& w, bool gated) const {
  // A body longer than what the server reads ahead streams up on this thread while the client
  // sends it: one peer may have only so many of those at once.
  const int64_t length = r.content_length();
  if (length >= 0 && static_cast<uint64_t>(length) <= cfg.held_body) {
    routeTo(r, w, gated);
    return;
  }
  if (!takeStream(r)) {
    http::PlainError(w, "too many request bodies in progress", 503);
    return;
  }
  routeTo(r, w, gated);
  releaseStream(r);
}

void Handler::Impl::routeTo(http::Request& r, http::ResponseWriter& w, bool gated) const {
  auto& h = r.headers();
  const std::string& path = r.path();
  if (!cfg.preview_domain.empty() && IsPreviewHost(r.host(), cfg.preview_domain)) {
    h.Del(kClientMark);  // the key is no business of a previewed program
    preview->Serve(r, w);
    return;
  }
  if (isOrUnder(path, "/dovrel/internal") || isOrUnder(path, "/api/dovrel/internal")) {
    http::PlainError(w, "404 page not found", 404);
    return;
  }
  if (path.starts_with("/dovrel/")) {
    if (!gated) {
      dovreld->Serve(r, w);
      return;
    }
    if (!cfg.gate->ownerBearer(w, r)) return;
    dovreldGated->Serve(r, w);
    return;
  }
  if (isOrUnder(path, "/files") || isOrUnder(path, "/myfiles")) {
    http::Redirect(w, r.method(), "/", 302);
    return;
  }
  if (path == "/gitea") {
    http::Redirect(w, r.method(), "/gitea/", 308);
    return;
  }
  if (path.starts_with("/gitea/")) {
    serveGitea(r, w, gated);
    return;
  }
  if (path.starts_with("/api/") || path.starts_with("/auth/") || path.starts_with("/uploads/") ||
      path.starts_with("/v1/") || isOrUnder(path, "/ws") || path == "/health") {
    if (!cfg.entry_key.empty()) {
      h.Set(kEntryMark, cfg.entry_key);
      if (gated) h.Set(kOwnerMark, ownerMark);
    }
    backend->Serve(r, w);
    return;
  }
  frontend->Serve(r, w);
}

void Handler::Impl::serveGitea(http::Request& r, http::ResponseWriter& w, bool gated) const {
  if (!gitea) {
    http::PlainError(w, "404 page not found", 404);
    return;
  }
  auto& h = r.headers();
  h.Del(kClientMark);  // Gitea has no use for the loopback key
  // Git clients and tokens sign in with Gitea itself; static files need no login.
  if (h.Has("Authorization") || RE2::FullMatch(r.path(), gitSmartHTTP()) || r.path().starts_with("/gitea/assets/")) {
    h.Del("Cookie");
    gitea->Serve(r, w);
    return;
  }
  std::string email;
  if (gated) {
    // A machine token stands for the owner: no login cookie needs asking about.
    auto cred = cfg.gate->owner().Credentials(r.context());
    if (!cred) {
      cfg.gate->ownerUnavailable(w, cred.error());
      return;
    }
    email = cred->email;
  } else {
    auto [approved, ok] = giteaAuth(r, w);
    if (!ok) return;
    email = std::move(approved);
    // Every approved browser is signed in to the owner's Gitea account, so only the owner's own
    // login may be approved; another member's would act as the owner there.
    if (!email.empty() && cfg.gate) {
      auto cred = cfg.gate->owner().Credentials(r.context());
      if (!cred) {
        cfg.gate->ownerUnavailable(w, cred.error());
        return;
      }
      if (!http::EqualFold(base::TrimSpace(email), base::TrimSpace(cred->email))) {
        cfg.log.Warn("entry: gitea sign-in refused for a login other than the owner's");
        http::PlainError(w, "your Talvora account may not use Gitea right now", 403);
        return;
      }
    }
  }
  if (!email.empty()) {
    h.Set("X-WEBAUTH-USER", kGiteaOwner);
    h.Set("X-WEBAUTH-EMAIL", email);
  }
  gitea->Serve(r, w);
}

std::pair<std::string, bool> Handler::Impl::giteaAuth(http::Request& r, http::ResponseWriter& w) const {
  http::ClientRequest q;
  q.method = "GET";
  q.url = "http://" + cfg.dovreld + "/dovrel/internal/gitea-auth";
  for (const auto& [k, v] : r.headers()) {
    if (http::EqualFold(k, "Content-Length") || http::EqualFold(k, "Host")) continue;
    q.headers.Add(k, v);
  }
  q.headers.Set("Host", r.host());
  q.headers.Set("X-Forwarded-Method", r.method());
  q.headers.Set("X-Forwarded-Uri", r.target());
  q.headers.Set("X-Forwarded-Host", r.host());
  q.headers.Set("X-Forwarded-Proto", cfg.tls ? "https" : "http");
  if (auto hp = base::SplitHostPort(r.remote_addr())) q.headers.Set("X-Forwarded-For", hp->host);
  auto a = auth.Do(r.context(), q);
  if (!a) {
    cfg.log.Warn("entry: gitea auth", {{"err", a.error()}});
    http::PlainError(w, "cannot verify your login right now", 502);
    return {"", false};
  }
  if (a->status >= 200 && a->status < 300) return {a->headers.Get("X-Dovrel-Gitea-Email"), true};
  for (const auto& [k, v] : a->headers) {
    if (http::EqualFold(k, "Content-Length") || http::EqualFold(k, "Transfer-Encoding") ||
        http::EqualFold(k, "Connection")) {
      continue;
    }
    w.header().Add(k, v);
  }
  w.WriteHeader(a->status);
  (void)w.Write(a->body);
  return {"", false};
}

}  // namespace lumbrant::entry
