// The caller's credential, and the service's errors for failed platform calls.
//
// dovreld never checks a member's password or token itself: it passes the caller's own credential
// on to the platform, which decides. credentialReader reads that credential from a request (a
// bearer token, or the browser login cookie whose Origin must be allowed on anything but GET and
// HEAD); serverError and asAPIError turn a failed platform call into the service's own error,
// in one place, by the platform's status:
//
//   401 -> 401 not_logged_in      403 -> 403 forbidden        400 -> 400 invalid_request
//   404 -> 404 not_found with the caller's text, or 403 forbidden without one
//   anything else, no answer included -> 502 server_unavailable
//
// The mapped errors keep the platform failure as their cause, so every mapped failure is logged
// at warn; the credential refusals keep none and are logged at debug.
//
// It also remembers, for a while, which credentials the platform last answered as good and for
// whom (learn/forget, fed by the caller check), so that the HTTP server can count a request
// against the share of the person it belongs to (checkedCaller) before any platform call: every
// credential of one person (personal tokens, the login cookie, the task tokens of the person's
// agents) is one caller there, and an unknown credential is no caller of its own.
//
// Every function may run on many request threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/http/request.h"
#include "research/cmd/dovreld/frame/api.h"
#include "research/internal/dovrelapi/client.h"

namespace dovrel::dovreld {

// The browser login cookie of the platform.
inline constexpr std::string_view kLoginCookie = "talvora_auth";
// The field of an answer that names the person whose credential the request brought, once the
// platform has answered it as good (checkedCaller, "u:" and the user id): the instance's entry
// counts that credential's next requests against the person rather than against the address
// they come from. It tells whoever sent the credential only their own user id.
inline constexpr std::string_view kCallerField = "X-Dovrel-Caller";

// Reads the caller's credential from requests, for the browser origins it is given.
class credentialReader {
 public:
  // allowedOrigins are normalised origins (normalizeOrigin), as the work-copy settings hold them.
  explicit credentialReader(std::vector<std::string> allowedOrigins);

  // Returns the caller's credential: the bearer token, or the login cookie when its shape is a
  // browser session and, for methods other than GET and HEAD, the Origin is allowed. A refusal is
  // an apiError: 401 not_logged_in, 403 forbidden or 403 bad_origin.
  base::Result<dovrelapi::Credential> credential(const base::http::Request& r) const;
  // Returns true iff a browser origin may act with the login cookie.
  bool originAllowed(std::string_view origin) const;

  // Notes that the platform answered cred as good just now, for the user (its person: a task
  // token's user is the member the agent works for) with id person.
  void learn(const dovrelapi::Credential& cred, std::string_view person) const;
  // Notes that the platform refused cred.
  void forget(const dovrelapi::Credential& cred) const;
  // Returns the name of the person whose credential r brings when the platform answered it as
  // good within the last kCheckedFor ("u:" and the user id); "" otherwise. Cheap and never waits
  // on the platform (it runs on the HTTP server's event loop); a thread asks the table again only
  // when it has changed or its own answer is older than kMemoFor.
  std::string checkedCaller(const base::http::Request& r) const;

  // How long a good answer vouches for a credential here, and how many are remembered per
  // person: one person's many credentials push out that person's oldest, never anyone else's
  // (credentials answered for nobody in particular count as one person).
  static constexpr std::chrono::minutes kCheckedFor{10};
  static constexpr size_t kMaxCheckedPerPerson = 256;
  // How long a thread reuses its own last answers for a credential.
  static constexpr std::chrono::seconds kMemoFor{1};

 private:
  struct checked {
    std::chrono::steady_clock::time_point at;  // when last answered good
    std::string caller;                        // checkedCaller's answer
    std::string person;                        // whose list holds the key ("" for nobody's)
    std::list<std::string>::iterator pos;      // the key's place in it
  };
  // Takes key out of the table and its person's list (under the lock).
  void dropLocked(std::unordered_map<std::string, checked>::iterator it) const;
  // Looks key up in the table (under the lock).
  std::string lookup(const std::string& key, std::chrono::steady_clock::time_point now) const;

  std::vector<std::string> allowed_;
  mutable std::mutex mu_;
  // The checked credentials by key (see checkedCaller).
  mutable std::unordered_map<std::string, checked> checked_;
  // Each person's checked keys, the one answered good longest ago first.
  mutable std::unordered_map<std::string, std::list<std::string>> byPerson_;
  // Changes whenever the table answers a credential differently (learned anew, forgotten).
  mutable std::atomic<uint64_t> gen_{1};
};

// Returns the service's error for a failed platform call. Only an APIError of the platform client
// carries a status; every other failure counts as no answer. notFound, when not empty, is the
// message of a platform 404, used as it is.
apiError serverError(const base::Error& err, std::string_view notFound = {});

// Returns the apiError in err's chain as it is (not the error wrapping it), or else
// serverError(err, notFound).
base::Error asAPIError(const base::Error& err, std::string_view notFound = {});

}  // namespace dovrel::dovreld
