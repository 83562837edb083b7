// Account routes: who holds a credential, and minting personal tokens.
#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"
#include "testkit/fakeplatform/impl.h"

namespace testkit::fakeplatform {

using ojson = nlohmann::ordered_json;

namespace {

void me(Impl& p, Call& c) {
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
  if (who->by_cookie && !who->csrf_ok) {
    return ReplyError(c.w, 403, "CSRF validation failed", "csrf_failed");
  }
  if (who->agent || who->user.refused) {
    return ReplyError(c.w, 403, "this credential cannot create tokens", "forbidden");
  }
  auto body = ParseObject(c);
  if (!body) return;
  std::string name;
  if (!base::GetString(*body, "name", &name) || base::TrimSpace(name).empty()) {
    return ReplyError(c.w, 400, "name is required", "invalid_request");
  }
  IssueToken(p, c, kPersonalTokenPrefix, name, Grant{who->user.id, "", ""});
}

}  // namespace

void IssueToken(Impl& p, Call& c, std::string_view prefix, const std::string& name, Grant grant) {
  std::string token = std::string(prefix) + base::RandomHex(20);
  {
    std::lock_guard lock(p.mu);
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
