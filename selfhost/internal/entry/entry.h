// The instance's entry: one HTTP handler in front of every component.
//
// Handler strips the request fields only the entry may set, marks requests of lumbrantd's own
// operating-system user that come over loopback from its own pid namespace (local use without a
// login; a program in a person's sandbox is not the owner's local use), lets the token gate
// (gate.h) decide when the instance is bound to an account, and routes by host and path to the
// platform server, the web front end, dovreld, Gitea over its Unix socket, and dovreld again for
// preview hosts. A request that passed the gate travels as the owner: with the owner's platform
// token to dovreld (a 401 of dovreld drops that token, so the next request mints a fresh one),
// signed in as the owner to Gitea, and with the owner mark to the platform server. Answers stream through (bodies flushed piece by piece, no
// limit on a whole exchange, WebSockets passed both ways); an upstream that is down is answered
// 502 in words for people. The person dovreld names in its answers for a request's credential
// (vouched.h) is noted, so that the next requests with that credential count against the
// person's share of the listener's handlers rather than against their address's pool.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/http/server.h"
#include "base/log.h"
#include "selfhost/internal/entry/gate.h"
#include "selfhost/internal/entry/vouched.h"
#include "selfhost/internal/peer/peer.h"

namespace lumbrant::entry {

// The answer when an upstream cannot be reached or its answer breaks.
inline constexpr std::string_view kUpstreamDown = "lumbrant: 这个部分暂时没有响应，稍后刷新。";

// Defaults of Config's bounds of request bodies.
inline constexpr size_t kHeldBody = 8 << 20;
inline constexpr int kStreamsPerPeer = 32;

// Settings of a Handler.
struct Config {
  std::string backend;         // the platform server, "host:port"
  std::string frontend;        // the web front end, "host:port"
  std::string dovreld;         // dovreld, "host:port"
  std::string gitea_socket;    // Gitea's Unix socket; empty: no Gitea route
  std::string preview_domain;  // parent domain of preview hosts; empty: no preview routing
  std::string entry_key;       // sent to the platform server as X-Lumbrant-Entry; empty: none
  std::string loopback_key;    // the loopback mark's value; empty: no loopback marking
  bool tls = false;            // the listener speaks TLS (X-Forwarded-Proto "https")
  std::shared_ptr<Gate> gate;  // the token gate, shared by every handler; null: no gate
  base::Logger log;            // lines begin with "entry: "
  // Request bodies of known length up to this size are read ahead by the server's loop
  // (ReadAhead) and go up whole, so that a client that stalls mid-body holds no thread.
  size_t held_body = kHeldBody;
  // Requests of one peer address whose longer (or chunked) body streams up on a thread of its
  // own, at once; one more is answered 503.
  int max_streams_per_peer = kStreamsPerPeer;
  // The credentials dovreld has vouched for (vouched.h): how long its word lasts and how many
  // are kept, per person and in all.
  VouchedLimits vouched;
  // The source of time of the vouched-for credentials; null: the system's.
  const base::Clock* clock = nullptr;

  // Finds the user id owning the peer's end of a loopback connection; null: peer::UID.
  std::function<base::Result<int>(const peer::Endpoint& peer, const peer::Endpoint& local)> peer_uid;
  // Whether the processes holding the peer's end all live in the entry's own pid namespace
  // (asked only of a peer of the marked user id); null: peer::OwnPidNamespace.
  std::function<base::Result<bool>(const peer::Endpoint& peer, const peer::Endpoint& local)> peer_own_ns;
  // The user id whose loopback clients are marked; nullopt: this process's.
  std::optional<int> uid;
};

// The entry's handler; built once, then used by every listener thread without locks.
class Handler {
 public:
  explicit Handler(Config cfg);
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Serves one request (a base::http::Handler).
  void ServeHTTP(base::http::Request& r, base::http::ResponseWriter& w) const;

  // The listener's settings that go with the handler; none of them blocks (they run on the
  // server's loops, before the request's body is read).
  //
  // Screen (ServerOptions::screen) answers from the head what ServeHTTP would refuse anyway: an
  // unclean path, a machine token the gate refuses from the keys at hand.
  std::optional<base::http::HeadAnswer> Screen(const base::http::Request& r) const;
  // ReadAhead (ServerOptions::read_ahead): bodies up to Config::held_body are read ahead.
  size_t ReadAhead(const base::http::Request& r) const;
  // BodyCaller (ServerOptions::body_caller): names the caller whose shares (handlers, bodies)
  // the request counts against: the owner for a machine token the gate accepts, the person
  // dovreld last named for the request's credential (Vouched); "" for every other request,
  // which then counts against its peer address's pool.
  std::string BodyCaller(const base::http::Request& r) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Returns true iff host (port dropped, any case) is exactly one label under domain.
bool IsPreviewHost(std::string_view host, std::string_view domain);

// Returns true iff the request names an Origin other than its Host ("null" and unparsable
// origins included); a request without Origin is not cross-origin.
bool CrossOrigin(const base::http::Request& r);

// Returns true iff the path holds an empty segment ("//") or a dot segment ("." or ".."),
// trailing slash aside: such paths are refused so that no upstream cleans them into a route the
// entry kept closed.
bool UncleanPath(std::string_view path);

}  // namespace lumbrant::entry
