// The calls an instance's own programs make of its platform server: the health probe and the
// instance owner's tokens for lumbrant's agent daemon set-up.
#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"
#include "testkit/fakeplatform/impl.h"

namespace testkit::fakeplatform {

using ojson = nlohmann::ordered_json;

namespace {

void health(Impl&, Call& c) { Reply(c.w, 200, ojson{{"status", "ok"}}); }

void daemonToken(Impl& p, Call& c) {
  if (!p.ServiceKeyOK(c)) return;
  auto body = ParseObject(c);
  if (!body) return;
  std::string name;
  if (!base::GetString(*body, "name", &name) || base::TrimSpace(name).empty()) {
    return ReplyError(c.w, 400, "name is required", "invalid_request");
  }
  std::string token = std::string(kPersonalTokenPrefix) + base::RandomHex(20);
  {
    std::lock_guard lock(p.mu);
    if (p.state.UserByID(p.state.instance_owner) == nullptr) {
      return ReplyError(c.w, 409, "this instance has no owner yet", "no_owner");
    }
    p.state.tokens[token] = Grant{p.state.instance_owner, "", ""};
  }
  Reply(c.w, 201, ojson{{"name", name}, {"token", token}});
}

}  // namespace

void AddInstanceRoutes(Impl& p) {
  p.Route("GET /health", health);
  p.Route("POST /api/dovrel/internal/lumbrant/daemon-token", daemonToken);
}

}  // namespace testkit::fakeplatform
