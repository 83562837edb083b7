#include "research/cmd/dovreld/gpu/gpu.h"

namespace dovrel::dovreld::gpu {

gpuService::gpuService(const gpuConfig& cfg, workcopies::workService& work, const runActivity* runs, base::Logger log)
    : cfg_(&cfg), work_(&work), runs_(runs), log_(std::move(log)) {}

}  // namespace dovrel::dovreld::gpu
