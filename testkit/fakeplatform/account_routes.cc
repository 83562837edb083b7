// Account routes: who holds a credential, and minting personal tokens.
#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"
#include "testkit/fakeplatform/impl.h"

namespace testkit::fakeplatform {

using ojson = nlohmann::ordered_json;

namespace {

// The entry's loopback key stands for the instance owner: answers as the owner with a fresh
// login cookie, or false when the request is no loopback login.
bool loopbackLogin(Impl& p, Call& c) {
  std::string key = c.r.Header("X-Lumbrant-Client");
  if (key.empty() || p.options.entry_key.empty()) return false;
  std::optional<User> owner;
  Login login;
  {
    // The owner is copied and the login made under the lock; the reply is written after its
    // release.
    std::lock_guard lock(p.mu);
    if (key == p.options.entry_key) {
      if (const User* u = p.state.UserByID(p.state.instance_owner)) {
        owner = *u;
        login = NewLogin(p.state, u->id);
      }
    }
  }
  // With both keys present the request counts as handled: a wrong key or a missing owner gets 401
  // here, and true tells me() to write nothing more.
  if (!owner) {
    ReplyError(c.w, 401, "not logged in", "unauthorized");
    return true;
  }
  base::http::Cookie cookie{.name = std::string(kAuthCookie), .value = login.cookie, .path = "/", .http_only = true};
  c.w.header().Add("Set-Cookie", cookie.String());
  Reply(c.w, 200, ojson{{"id", owner->id}, {"name", owner->name}, {"email", owner->email}});
  return true;
}

void me(Impl& p, Call& c) {
  // An Authorization header takes precedence, so the loopback key is looked at only without one.
  if (c.r.Header("Authorization").empty() && loopbackLogin(p, c)) return;
  auto who = p.Authenticate(c);
  if (!who) return;
  if (who->user.refused) return ReplyError(c.w, 403, "account is blocked", "forbidden");
  ojson out = ojson::object();
  out["id"] = who->user.id;
  out["name"] = who->user.name;
  out["email"] = who->user.email;
  Reply(c.w, 200, out);
}

void mintToken(Impl& p, Call& c) {
  auto who = p.Authenticate(c);
  if (!who) return;
  // Only callers identified by cookie need the CSRF check; other credentials skip it.
  if (who->by_cookie && !who->csrf_ok) {
    return ReplyError(c.w, 403, "CSRF validation failed", "csrf_failed");
  }
  if (who->agent || who->user.refused) {
    return ReplyError(c.w, 403, "this credential cannot create tokens", "forbidden");
  }
  auto body = ParseObject(c);
  if (!body) return;
  std::string name;
  // A name of spaces alone is refused, but an accepted name is passed on untrimmed, so " ci "
  // comes back with its spaces.
  if (!base::GetString(*body, "name", &name) || base::TrimSpace(name).empty()) {
    return ReplyError(c.w, 400, "name is required", "invalid_request");
  }
  IssueToken(p, c, kPersonalTokenPrefix, name, Grant{who->user.id, "", ""});
}

}  // namespace

// Shared by the routes that hand out tokens. Only the grant is stored, under the full token with
// its prefix; the id and name appear just in the reply.
void IssueToken(Impl& p, Call& c, std::string_view prefix, const std::string& name, Grant grant) {
  std::string token = std::string(prefix) + base::RandomHex(20);
  {
    std::lock_guard lock(p.mu);
    // Stored before the 201 goes out, so the client can use the token as soon as it has it.
    p.state.tokens[token] = std::move(grant);
  }
  ojson out = ojson::object();
  out["id"] = base::NewUUID();
  out["name"] = name;
  out["token"] = token;
  Reply(c.w, 201, out);
}

void AddAccountRoutes(Impl& p) {
  p.Route("GET /api/me", me);
  p.Route("POST /api/tokens", mintToken);
}

}  // namespace testkit::fakeplatform
