// The calls an instance's own programs make of its platform server: the health probe and the
// instance owner's tokens for lumbrant's agent daemon set-up.
#include "testkit/fakeplatform/impl.h"

namespace testkit::fakeplatform {

using ojson = nlohmann::ordered_json;

namespace {

void health(Impl&, Call& c) { Reply(c.w, 200, ojson{{"status", "ok"}}); }

void daemonToken(Impl& p, Call& c) {
  if (!p.ServiceKeyOK(c)) return;
  std::string owner;
  {
    std::lock_guard lock(p.mu);
    if (p.state.UserByID(p.state.instance_owner) != nullptr) owner = p.state.instance_owner;
  }
  if (owner.empty()) return ReplyError(c.w, 409, "this instance has no owner yet", "no_owner");
  auto minted = MintNamedToken(p, c, owner);
  if (!minted) return;
  Reply(c.w, 201, ojson{{"name", minted->first}, {"token", minted->second}});
}

}  // namespace

void AddInstanceRoutes(Impl& p) {
  p.Route("GET /health", health);
  p.Route("POST /api/dovrel/internal/lumbrant/daemon-token", daemonToken);
}

}  // namespace testkit::fakeplatform
