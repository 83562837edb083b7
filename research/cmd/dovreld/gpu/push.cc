// The hooks through which machine preparation hands the work copy's data to the data push. The
// data push is a feature of its own; until it is built, nothing is pushed and nothing fails.
#include "research/cmd/dovreld/gpu/gpu.h"

namespace dovrel::dovreld::gpu {

base::Status gpuService::pushData(const base::Context&, remoteCall&, core::stream&, const std::vector<std::string>&) {
  return base::Ok();
}

base::Status gpuService::pushTree(const base::Context&, remoteCall&, const std::string&, const std::string&,
                                  const std::string&) {
  return base::Ok();
}

}  // namespace dovrel::dovreld::gpu
