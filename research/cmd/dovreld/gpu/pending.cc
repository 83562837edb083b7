// What the GPU feature has not built yet: its handlers answer 501 not_implemented and its loops
// end at once. Each is replaced here by the feature's own code.
#include "research/cmd/dovreld/gpu/gpu.h"

namespace dovrel::dovreld::gpu {

waitFunc gpuService::startLoops(const base::Context&) { return ended(); }
Answer gpuService::handleInstances(Request&) { return pending(); }
Answer gpuService::handleRelease(Request&) { return pending(); }
Answer gpuService::handlePowerOff(Request&) { return pending(); }
Answer gpuService::handleLeases(Request&) { return pending(); }
Answer gpuService::handleMine(Request&) { return pending(); }
Answer gpuService::handleReport(Request&) { return pending(); }
Answer gpuService::handleImages(Request&) { return pending(); }
Answer gpuService::handleForgetImage(Request&) { return pending(); }
void gpuService::handleRemote(Request& r, ResponseWriter& w) { pendingRaw(log_, w, r); }

}  // namespace dovrel::dovreld::gpu
