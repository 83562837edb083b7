// Port previews: a member's program listening on a port of a session gets a host of its own under
// the preview domain, behind a sign-in gate. The preview service with its loop, the routes that
// open, list, sign in to and close previews, the sign-in check of the entry, and the dispatcher
// that sends every request for a preview host to the service whatever its path.
//
// The preview service is built when previews are configured. Which live session a port's holder
// lies in comes through sessionOfHolder, which the server gives while the terminal is on.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/http/router.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "base/clock.h"
#include "research/cmd/dovreld/core/core.h"
#include "research/cmd/dovreld/core/routes.h"
#include "research/cmd/dovreld/frame/api.h"
#include "research/cmd/dovreld/frame/preview_config.h"
#include "research/internal/dovrelapi/lineage.h"
#include "research/internal/portown/portown.h"

namespace dovrel::dovreld::previews {

using core::caller;
using core::noInput;
using core::routeKit;
using core::routeList;
using core::waitFunc;

// The codes of the port-owner check's three refusals.
inline constexpr std::string_view kNothingListens = "preview_nothing_listens";
inline constexpr std::string_view kOutsideSessions = "preview_outside_sessions";
inline constexpr std::string_view kNotLoopback = "preview_not_loopback";

// "nothing listens on the port"
base::Error errNothingListens();
// "the port is held by a process outside members' sessions and agent tasks"
base::Error errOutsideSessions();
// "the port is bound to an address other than loopback or the wildcard"
base::Error errNotLoopback();

// A running live session and the person it works for.
struct heldSession {
  std::string id;
  std::string user_id;  // the platform user id of its person
};

// Returns the running live session that a process holding a port lies in, or none. The finder
// gives the process's parents when its unit alone does not tell.
using sessionOfHolder = std::function<std::optional<heldSession>(const portown::Holder&, const portown::Finder&)>;

// Who owns a port that may be previewed, and where the proxy reaches it.
struct portOwnerInfo {
  std::string member;      // the served member
  std::string session_id;  // the live session the port's holders lie in
  std::string user_id;     // the person of that session (every holder's is the same)
  std::string target;      // "127.0.0.1:<port>" or "[::1]:<port>"
};

// The port-owner check. A port is the served member's when something listens on it, every
// process holding it lies in one of the member's live sessions (sessionOf; none while the
// terminal is off), all of one person, and it is bound to loopback or the wildcard only. Fails with one of the three
// refusals above, or with the finder's error unchanged.
base::Result<portOwnerInfo> portOwner(portown::Finder& finder, int port, const std::string& member,
                                      const sessionOfHolder& sessionOf);

// Returns where the proxy dials a port's sockets: "127.0.0.1:<port>" when one of them is IPv4
// (IPv4-mapped included), else "[::1]:<port>"; "" when any is bound to an address other than
// loopback or the wildcard, or there are none.
std::string dialAddr(const std::vector<portown::Socket>& sockets, int port);

// A one-time sign-in ticket of a preview.
struct ticket {
  std::string name;  // the preview it is valid for
  std::string who;   // the caller's short name, or platform user id without one
  base::Time exp = base::kZeroTime;
};

// The tickets not yet taken, in memory only (a restart drops them).
class ticketStore {
 public:
  // Stores a ticket under a fresh id (24 random bytes, base64url without padding) and returns the
  // id; drops the tickets that expired before now.
  std::string mint(std::string name, std::string who, base::Time exp, base::Time now);
  // Removes the ticket id and returns it when it is still valid at now and was minted for name.
  std::optional<ticket> take(std::string_view id, std::string_view name, base::Time now);

 private:
  std::mutex mu_;
  std::map<std::string, ticket, std::less<>> m_;
};

// Returns the gate cookie's value for preview name: base64url(name|who|exp) "." base64url of its
// HMAC-SHA256 under key; exp is in Unix seconds.
std::string signCookie(std::string_view key, std::string_view name, std::string_view who, int64_t exp);
// Returns the who of a gate cookie value when it is signed under key, names the preview name
// and has not expired at now (Unix seconds); a fourth payload field is ignored.
std::optional<std::string> verifyCookie(std::string_view key, std::string_view value, std::string_view name,
                                        int64_t now);
// Returns the Cookie header lines joined into one value ("a=1; b=2") without the gate cookie
// (either name) and the platform's cookies (names beginning "talvora_"); "" when none is left.
std::string stripGateCookies(const std::vector<std::string>& lines);
// Returns next when it is a path of the same host ("/..." but not "//...", no control bytes, no
// backslash, no scheme or host), else "/".
std::string safeNext(std::string_view next);

// The inputs of the preview routes.
struct createIn {  // POST /dovrel/api/previews
  static constexpr bool kFromBody = true;
  int64_t port = 0;
};
struct nameIn {  // /dovrel/api/previews/{name}
  std::string name;
};
const base::Record& recordOf(const createIn*);
const base::Record& recordOf(const nameIn*);

class previewService {
 public:
  // sessionOf tells which live session a port's holder lies in; empty while the terminal is off
  // (then no port is anybody's). loginPath is the platform's sign-in page on the main host. The
  // service counts as started at the clock's present.
  previewService(const previewConfig& cfg, core::workService& core, sessionOfHolder sessionOf, std::string loginPath,
                 base::Logger log, const base::Clock& clock = base::SystemClock());
  previewService(const previewService&) = delete;
  previewService& operator=(const previewService&) = delete;

  const previewConfig& settings() const { return *cfg_; }

  ~previewService();

  // The port-owner check for the served member, over this machine's proc file system.
  base::Result<portOwnerInfo> portOwner(int port);
  // Returns the registered row of name, loading the registry first if it was never loaded; none
  // when there is no such row. Until the first load succeeds, a load is tried at most once every
  // 5 seconds and the calls between fail with "preview rows not loaded yet".
  base::Result<std::optional<dovrelapi::Preview>> row(const base::Context& ctx, std::string_view name);
  // Returns a sign-in link of preview name for the caller, with a ticket good for 10 minutes.
  std::string loginURL(std::string_view name, const dovrelapi::Caller& caller);

  // Starts the preview loop: it loads the registry, then sweeps it every minute until loops ends.
  waitFunc startLoop(const base::Context& loops);
  // Reloads the registry and forgets each port preview whose port its member has not been seen
  // to own for 10 minutes (counted from the latest of that, its registration and the service's
  // start).
  void sweep(const base::Context& ctx);
  // Serves a request for a preview host; name is the host's first label.
  void serve(std::string_view name, ResponseWriter& w, Request& r);

  // The routes (typed: see core/routes.h).
  base::Result<core::reply> handleCreate(const base::Context& ctx, const caller& c, const createIn& in);
  base::Result<core::reply> handleList(const base::Context& ctx, const caller& c, const noInput& in);
  base::Result<core::reply> handleLogin(const base::Context& ctx, const caller& c, const nameIn& in);
  base::Result<core::reply> handleDelete(const base::Context& ctx, const caller& c, const nameIn& in);
  // GET /dovrel/preview/auth: the entry's sign-in check of a preview request.
  void handlePreviewAuth(Request& r, ResponseWriter& w);

 private:
  // The gate cookie's name: "__Host-dovrel_preview" under https, else "dovrel_preview".
  std::string cookieName() const;
  // Returns the who of the request's first valid gate cookie for preview name.
  std::optional<std::string> checkCookie(const Request& r, std::string_view name) const;
  // The gate's path: takes the ticket, sets the gate cookie and sends the browser on.
  void serveLogin(std::string_view name, ResponseWriter& w, Request& r);
  // A request without a valid gate cookie: pages go to the entry's sign-in check, others get 401.
  void denyPreview(std::string_view name, ResponseWriter& w, Request& r);
  // A request with a valid gate cookie: the registered row, the port-owner check and the proxy.
  void proxyPreview(std::string_view name, ResponseWriter& w, Request& r);
  // Passes the request on to target ("127.0.0.1:<port>") with the Host upstreamHost, over a
  // connection of its own; the gate's and the platform's cookies stay out both ways.
  void proxy(ResponseWriter& w, Request& r, const std::string& target, const std::string& upstreamHost);

  // The registry copy. writeMu_ serialises every platform write and reload with its call.
  base::Status load(const base::Context& ctx);
  base::Result<dovrelapi::Preview> put(const base::Context& ctx, const dovrelapi::Preview& row);
  base::Status remove(const base::Context& ctx, const std::string& name);
  base::Status removeLocked(const base::Context& ctx, const std::string& name);
  // Removes row unless the registry holds it no longer, or holds a newer registration of its name.
  base::Status forget(const base::Context& ctx, const dovrelapi::Preview& row);
  // The answer shape of a row: its keys, url, mine (the caller, userID, is the row's person)
  // and up (null but for a port preview).
  JSON view(const base::Context& ctx, std::string_view userID, const dovrelapi::Preview& row);
  // Returns the platform user id of the person whose session registered row ("" when unknown):
  // the session's record, asked of the platform once per session.
  std::string rowUser(const base::Context& ctx, const dovrelapi::Preview& row);

  // Returns the present.
  base::Time now() const { return clock_->Now(); }

  const previewConfig* cfg_;
  core::workService* core_;
  std::string loginPath_;
  base::Logger log_;
  const base::Clock* clock_;
  portown::Finder find_;
  ticketStore tickets_;
  sessionOfHolder sessionOf_;  // empty while the terminal is off
  base::Time start_;           // when the service was built

  std::mutex writeMu_;  // taken before mu_
  std::mutex mu_;
  std::map<std::string, dovrelapi::Preview> rows_;  // by name; guarded by mu_
  bool loaded_ = false;                             // guarded by mu_
  base::Time lastLoad_ = base::kZeroTime;           // guarded by mu_
  std::map<std::string, base::Time> lastOwned_;     // guarded by mu_
  std::map<std::string, std::string> sessionUsers_;  // session id -> its person; guarded by mu_

  std::thread loop_;
};

// Returns the routes of previews; s is null while previews are off (the sign-in check then
// answers a page saying so).
routeList routes(const routeKit& k, previewService* s);

// Returns the root handler with preview hosts in front of root: a request whose host, lower-cased
// and without its port, ends with "." and the preview domain goes to the preview service whatever
// its path; every other request goes to root.
base::http::Handler withPreviewHosts(previewService& s, base::http::Handler root);

// Returns true iff name is a preview name: a port from 1024 to 65535 in decimal, without a
// leading zero.
bool validPreviewName(std::string_view name);
// Returns the port of a preview name, or 0 when name is not one.
int portName(std::string_view name);

// Writes a small HTML page with a title and a paragraph; body is inserted as markup.
void previewPage(ResponseWriter& w, int status, std::string_view title, std::string_view body);
// Returns text escaped for HTML: &, ', <, > and " as &amp;, &#39;, &lt;, &gt; and &#34;.
std::string htmlEscape(std::string_view text);

}  // namespace dovrel::dovreld::previews
