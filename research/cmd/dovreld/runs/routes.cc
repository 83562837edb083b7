/*
 * Builds the route table of the run feature: it ties each method and path to a runService handler
 * behind the shared runs gate, with only run creation going through gatedRaw.
 */
#include "research/cmd/dovreld/runs/runs.h"

namespace dovrel::dovreld::runs {

routeList routes(const routeKit& k, runService* s) {
  using R = runService;
  const gate& g = k.gates().runs;
  return {
      k.gatedRaw("POST /dovrel/api/runs", g, s, &R::handleRunCreate),
      k.gated("POST /dovrel/api/runs/{id}/pull", g, s, &R::handlePull),
      k.gated("GET /dovrel/api/runs", g, s, &R::handleList),
      k.gated("GET /dovrel/api/runs/{id}", g, s, &R::handleGet),
      k.gated("POST /dovrel/api/runs/{id}/stop", g, s, &R::handleStop),
  };
}

}  // namespace dovrel::dovreld::runs
