#include "research/cmd/dovreld/data/data.h"

namespace dovrel::dovreld::data {

dataService::dataService(workcopies::workService& work, gpu::gpuService* gpu, base::Logger log)
    : work_(&work), gpu_(gpu), log_(std::move(log)) {}

}  // namespace dovrel::dovreld::data
