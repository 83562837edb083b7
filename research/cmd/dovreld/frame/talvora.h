// The platform's account routes: who holds a browser login cookie, whose is a bearer token, and
// minting a personal token for a member.
//
// talvoraClient is separate from the platform client of dovrelapi: it sends neither the workspace
// header nor the service key, writes no platform record, and reports "not logged in", "refused"
// and "CSRF check failed" as sentinel errors (errNotLoggedIn, errUserRefused, errCSRFFailed) that
// callers test with Error::Is(<sentinel>.code()). It logs nothing, retries nothing and caches
// nothing: every call asks the platform afresh.
//
// One talvoraClient serves every request thread at once; it holds no mutable state.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/url.h"

namespace dovrel::dovrelapi {
class Record;
}

namespace dovrel::dovreld {

// Prefixes of the platform's own tokens: personal tokens, agent task tokens and daemon tokens.
inline constexpr std::string_view kPersonalTokenPrefix = "tlp_";
inline constexpr std::string_view kAgentTokenPrefix = "tla_";
inline constexpr std::string_view kDaemonTokenPrefix = "tld_";

// Largest account answer read.
inline constexpr size_t kMaxAccountAnswer = 1 << 20;

// The platform answered 401.
inline const base::Error errNotLoggedIn("talvora: not logged in", "talvora_not_logged_in");
// The platform answered 403 on /api/me, or on /api/tokens for a bearer caller.
inline const base::Error errUserRefused("talvora: user refused", "talvora_user_refused");
// The platform answered 403 on /api/tokens for a cookie caller.
inline const base::Error errCSRFFailed("talvora: CSRF validation failed", "talvora_csrf_failed");

// The answer of GET /api/me.
struct talvoraUser {
  std::string id;
  std::string name;
  std::string email;
};

// The field list of talvoraUser (dovrelapi/record.h).
const dovrelapi::Record& recordOf(const talvoraUser*);

class talvoraClient {
 public:
  // base is the platform's base URL (path without trailing "/"); http is shared with the platform
  // client and carries the upstream time limit.
  talvoraClient(base::URL base, std::shared_ptr<const base::http::Client> http);

  // Returns who holds the login cookie: id and name as sent, e-mail trimmed (never empty).
  base::Result<talvoraUser> currentUser(const base::Context& ctx, std::string_view cookie) const;
  // Returns the user id of a bearer token, as sent.
  base::Result<std::string> tokenUser(const base::Context& ctx, std::string_view token) const;
  // Mints a personal token for the member logged in by cookie; a 403 is errCSRFFailed, so that
  // the caller may try its next CSRF value.
  base::Result<std::string> mintToken(const base::Context& ctx, std::string_view cookie,
                                      std::string_view csrf, std::string_view name) const;
  // Mints a personal token with the member's own bearer token; a 403 is errUserRefused.
  base::Result<std::string> mintTokenAs(const base::Context& ctx, std::string_view bearer,
                                        std::string_view name) const;

 private:
  using Decorate = std::function<void(base::http::ClientRequest&)>;

  // GET /api/me with the credential that decorate puts on the request.
  base::Result<talvoraUser> me(const base::Context& ctx, const Decorate& decorate) const;
  // POST /api/tokens; forbidden is the error for a 403.
  base::Result<std::string> postToken(const base::Context& ctx, std::string_view name,
                                      const base::Error& forbidden, const Decorate& decorate) const;
  // Returns the URL of a route under the base path.
  std::string urlOf(std::string_view route) const;

  base::URL base_;
  std::shared_ptr<const base::http::Client> http_;  // never null
};

// Returns true iff s has the shape of a browser login session (a JSON web token): not one of the
// platform's token kinds, and three non-empty dot-separated parts of unpadded base64url
// characters. Neither signature nor expiry is checked; the platform decides those.
bool looksLikeSessionJWT(std::string_view s);

}  // namespace dovrel::dovreld
