/*
 * Builds the route table of the GPU feature, tying each HTTP method and path to a handler of the
 * one service passed in, all behind the same gate. The remote call is the exception in form: it is
 * registered through gatedRaw rather than gated.
 */
#include "research/cmd/dovreld/gpu/gpu.h"

namespace dovrel::dovreld::gpu {

routeList routes(const routeKit& k, gpuService* s) {
  using G = gpuService;
  const gate& g = k.gates().gpu;
  return {
      k.gated("GET /dovrel/api/gpu/instances", g, s, &G::handleInstances),
      k.gated("POST /dovrel/api/gpu/instances/{id}/release", g, s, &G::handleRelease),
      k.gated("POST /dovrel/api/gpu/instances/{id}/power-off", g, s, &G::handlePowerOff),
      k.gated("GET /dovrel/api/gpu/leases", g, s, &G::handleLeases),
      k.gated("GET /dovrel/api/gpu/mine", g, s, &G::handleMine),
      k.gated("POST /dovrel/api/gpu/report", g, s, &G::handleReport),
      k.gated("GET /dovrel/api/gpu/images", g, s, &G::handleImages),
      k.gated("POST /dovrel/api/gpu/images/{id}/forget", g, s, &G::handleForgetImage),
      k.gatedRaw("POST /dovrel/api/remote", g, s, &G::handleRemote),
  };
}

}  // namespace dovrel::dovreld::gpu
