// Routes the instance supervisor calls: owner tokens for the entry's gate.
#include "base/json.h"
#include "base/strings.h"
#include "testkit/fakeplatform/impl.h"

namespace testkit::fakeplatform {

namespace {

// Mints a token of the instance's owner; 409 while nobody has logged in to the instance.
void mintDaemonToken(Impl& p, Call& c) {
  if (!p.ServiceKeyOK(c)) return;
  auto body = ParseObject(c);
  if (!body) return;
  std::string name;
  if (!base::GetString(*body, "name", &name) || base::TrimSpace(name).empty()) {
    return ReplyError(c.w, 400, "name is required", "invalid_request");
  }
  std::string owner;
  {
    std::lock_guard lock(p.mu);
    owner = p.state.instance_owner;
  }
  if (owner.empty()) return ReplyError(c.w, 409, "the instance has no owner yet", "no_owner");
  IssueToken(p, c, kDaemonTokenPrefix, name, Grant{owner, "", ""});
}

}  // namespace

void AddLumbrantRoutes(Impl& p) { p.Route("POST /api/dovrel/internal/lumbrant/daemon-token", mintDaemonToken); }

}  // namespace testkit::fakeplatform
