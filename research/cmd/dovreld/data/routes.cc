/*
 * Maps the publish and push endpoints to the dataService handlers, putting publish requests behind
 * the work gate and pushes behind the gpu gate.
 */
#include "research/cmd/dovreld/data/data.h"

namespace dovrel::dovreld::data {

routeList routes(const routeKit& k, dataService* s) {
  using D = dataService;
  const gate& g = k.gates().work;
  return {
      k.gated("POST /dovrel/api/publish-requests", g, s, &D::handlePublishCreate),
      k.gated("GET /dovrel/api/publish-requests", g, s, &D::handlePublishList),
      k.gatedRaw("POST /dovrel/api/data/push", k.gates().gpu, s, &D::handleDataPush),
  };
}

}  // namespace dovrel::dovreld::data
