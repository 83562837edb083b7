/*
 * Talks to the account service over HTTP: it finds the user behind a cookie or bearer token and
 * mints personal tokens. Public methods differ mainly in the credential they add, passed as a
 * callback to one of two shared requests, me() for GET and postToken() for POST. Those map the
 * status to an error, decode the body into a record and leave further checks to the caller. A
 * purely local test tells whether a string has the form of a session JWT.
 */
#include "research/cmd/dovreld/frame/talvora.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "research/internal/dovrelapi/client.h"
#include "research/internal/dovrelapi/record.h"

namespace dovrel::dovreld {

// The pointer is never read; its type alone selects the overload. The record is built on the first
// call and then shared, and C++ makes that initialisation thread-safe.
const dovrelapi::Record& recordOf(const talvoraUser*) {
  static const dovrelapi::Record r("talvoraUser", {
      {"id", &talvoraUser::id},
      {"name", &talvoraUser::name},
      {"email", &talvoraUser::email},
  });
  return r;
}

namespace {

// The answer of POST /api/tokens.
struct tokenAnswer {
  std::string token;
};

const dovrelapi::Record& recordOf(const tokenAnswer*) {
  static const dovrelapi::Record r("token answer", {{"token", &tokenAnswer::token}});
  return r;
}

// Reads the first JSON value of an answer as an object (null gives no members); a value cut at
// the read limit fails.
base::Result<nlohmann::json> decodeAnswer(const base::http::ClientResponse& resp,
                                          std::string_view what) {
  auto j = base::ParseFirstJSON(resp.body);
  if (!j) return j;
  // Null becomes an empty object, so it passes on to the record reader instead of failing the
  // object test below.
  if (j->is_null()) return nlohmann::json::object();
  if (auto s = base::ExpectObject(*j, what); !s) return base::Fail(s.error());
  return j;
}

}  // namespace

talvoraClient::talvoraClient(base::URL base, std::shared_ptr<const base::http::Client> http)
    : base_(std::move(base)), http_(std::move(http)) {}

// The route is appended to the base path, so a base path "/gw" and "/api/me" give "/gw/api/me".
// When the base has an escaped path, it gets the same suffix, because the two forms must describe
// the same path.
std::string talvoraClient::urlOf(std::string_view route) const {
  base::URL u = base_;
  u.path = base_.path + std::string(route);
  u.raw_path = base_.raw_path.empty() ? "" : base_.raw_path + std::string(route);
  return u.String();
}

base::Result<talvoraUser> talvoraClient::me(const base::Context& ctx,
                                            const Decorate& decorate) const {
  base::http::ClientRequest req;
  req.url = urlOf("/api/me");
  req.max_body = kMaxAccountAnswer;
  // The credential is added before the fixed header, so a callback cannot replace Accept. It runs
  // before this method returns, which is why the callers' lambdas may capture string views.
  decorate(req);
  req.headers.Set("Accept", "application/json");
  auto resp = http_->Do(ctx, req);
  if (!resp) return base::Fail(base::Error::Wrap(resp.error(), "talvora: GET /api/me"));
  switch (resp->status) {
    case 200:
      break;
    case 401:
      // 401 and 403 become fixed errors that callers can tell apart from a transport failure or
      // any other status, which is reported by its number.
      return base::Fail(errNotLoggedIn);
    case 403:
      return base::Fail(errUserRefused);
    default:
      return base::Fail(fmt::format("talvora: GET /api/me: status {}", resp->status));
  }
  auto j = decodeAnswer(*resp, "talvoraUser");
  talvoraUser u;
  // The record is read only when the body parsed; otherwise the parse error takes its place, so
  // both failures get the same context below.
  base::Status s = j ? dovrelapi::ReadRecordInto(*j, &u) : base::Status(base::Fail(j.error()));
  if (!s) return base::Fail(base::Error::Wrap(s.error(), "talvora: decode /api/me"));
  return u;
}

base::Result<talvoraUser> talvoraClient::currentUser(const base::Context& ctx,
                                                     std::string_view cookie) const {
  auto u = me(ctx, [cookie](base::http::ClientRequest& r) {
    r.cookies.emplace_back(std::string(dovrelapi::kAuthCookie), std::string(cookie));
  });
  if (!u) return u;
  // Trimming comes before the emptiness test, so an email of only spaces is refused like a missing
  // one.
  u->email = std::string(base::TrimSpace(u->email));
  if (u->id.empty() || u->email.empty()) {
    return base::Fail("talvora: /api/me returned no user id or email");
  }
  return u;
}

base::Result<std::string> talvoraClient::tokenUser(const base::Context& ctx,
                                                   std::string_view token) const {
  auto u = me(ctx, [token](base::http::ClientRequest& r) {
    r.headers.Set("Authorization", "Bearer " + std::string(token));
  });
  if (!u) return base::Fail(u.error());
  // Only the id matters here, so unlike in currentUser an empty email does not fail the call.
  return u->id;
}

base::Result<std::string> talvoraClient::mintToken(const base::Context& ctx,
                                                   std::string_view cookie, std::string_view csrf,
                                                   std::string_view name) const {
  // A cookie request also carries the CSRF token, so its 403 is reported as a CSRF failure;
  // mintTokenAs sends none and reports a refused user.
  return postToken(ctx, name, errCSRFFailed, [cookie, csrf](base::http::ClientRequest& r) {
    r.cookies.emplace_back(std::string(dovrelapi::kAuthCookie), std::string(cookie));
    r.headers.Set("X-CSRF-Token", csrf);
  });
}

base::Result<std::string> talvoraClient::mintTokenAs(const base::Context& ctx,
                                                     std::string_view bearer,
                                                     std::string_view name) const {
  return postToken(ctx, name, errUserRefused, [bearer](base::http::ClientRequest& r) {
    r.headers.Set("Authorization", "Bearer " + std::string(bearer));
  });
}

base::Result<std::string> talvoraClient::postToken(const base::Context& ctx,
                                                   std::string_view name,
                                                   const base::Error& forbidden,
                                                   const Decorate& decorate) const {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["name"] = name;
  base::http::ClientRequest req;
  req.method = "POST";
  req.url = urlOf("/api/tokens");
  req.body = *base::MarshalJSON(body);
  req.max_body = kMaxAccountAnswer;
  decorate(req);
  // Set after the callback, so the content type always matches the JSON body built above.
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json");
  auto resp = http_->Do(ctx, req);
  if (!resp) return base::Fail(base::Error::Wrap(resp.error(), "talvora: POST /api/tokens"));
  switch (resp->status) {
    case 200:
    case 201:
      break;
    case 401:
      return base::Fail(errNotLoggedIn);
    case 403:
      // The same status means different things for the two credentials, so the caller supplies
      // this error.
      return base::Fail(forbidden);
    default:
      return base::Fail(fmt::format("talvora: POST /api/tokens: status {}", resp->status));
  }
  auto j = decodeAnswer(*resp, "token answer");
  tokenAnswer answer;
  base::Status s = j ? dovrelapi::ReadRecordInto(*j, &answer) : base::Status(base::Fail(j.error()));
  if (!s) return base::Fail(base::Error::Wrap(s.error(), "talvora: decode /api/tokens"));
  const std::string& token = answer.token;
  // A success status is not enough: an answer that decodes but holds another kind of token is
  // refused, so callers get only tokens with the personal prefix.
  if (!token.starts_with(kPersonalTokenPrefix)) {
    return base::Fail("talvora: /api/tokens returned no personal token");
  }
  return token;
}

// Judges the form alone and verifies no signature, so true does not mean that the token is valid.
// Known token prefixes are ruled out first; then exactly three non-empty parts of base64url
// characters are needed. "a.b.c" passes, while "a.b", "a..c" and "a.b.c=" fail, the last because
// padding is not in the accepted set.
bool looksLikeSessionJWT(std::string_view s) {
  for (std::string_view prefix : {kPersonalTokenPrefix, kAgentTokenPrefix, kDaemonTokenPrefix}) {
    if (s.starts_with(prefix)) return false;
  }
  auto parts = base::Split(s, ".");
  if (parts.size() != 3) return false;
  for (std::string_view part : parts) {
    if (part.empty()) return false;
    for (char c : part) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
      if (!ok) return false;
    }
  }
  return true;
}

}  // namespace dovrel::dovreld
