#include "research/cmd/dovreld/workcopies/workcopies.h"

namespace dovrel::dovreld::workcopies {

namespace {

// The answer of the identity and status routes while work copies are off: a client can tell
// "off" from "refused" without a credential.
Answer workCopiesOff(Request&) {
  JSON v = JSON::object();
  v["enabled"] = false;
  return Reply{200, std::move(v)};
}

}  // namespace

routeList routes(const routeKit& k, workService* s, giteaAuth& gitea) {
  using W = workService;
  const gate& g = k.gates().work;
  auto identity = [&](std::string pattern, Answer (W::*m)(Request&)) {
    if (s == nullptr) return k.json(std::move(pattern), workCopiesOff);
    return k.gated(std::move(pattern), g, s, m);
  };
  return {
      {"GET /dovrel/internal/gitea-auth",
       [a = &gitea](Request& r, ResponseWriter& w) { a->handleGiteaAuth(r, w); }},
      identity("GET /dovrel/api/context", &W::handleContext),
      identity("GET /dovrel/api/whoami", &W::handleWhoami),
      identity("GET /dovrel/api/status", &W::handleStatus),

      k.gated("GET /dovrel/api/work-copies", g, s, &W::handleList),
      k.gated("GET /dovrel/api/docs-space", g, s, &W::handleSpaceStatus),
      k.gated("POST /dovrel/api/work-copies", g, s, &W::handleCreate),
      k.gated("GET /dovrel/api/work-copies/lookup", g, s, &W::handleLookup),
      k.gated("POST /dovrel/api/work-copies/{id}/push", g, s, &W::handlePush),
      k.gated("DELETE /dovrel/api/work-copies/{id}", g, s, &W::handleDelete),
      k.gated("POST /dovrel/api/placements", g, s, &W::handlePlacement),
      k.gated("POST /dovrel/api/projects", g, s, &W::handleProjectCreate),
  };
}

}  // namespace dovrel::dovreld::workcopies
