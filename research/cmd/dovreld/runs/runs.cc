#include "research/cmd/dovreld/runs/runs.h"

namespace dovrel::dovreld::runs {

runWatch::runWatch(base::Logger log) : log_(std::move(log)) {}

runLookup::runLookup(workcopies::workService& work, base::Logger log) : work_(&work), log_(std::move(log)) {}

runService::runService(const runConfig& cfg, workcopies::workService& work, runLookup& lookup, runWatch& watch,
                       gpu::gpuService* gpu, base::Logger log)
    : cfg_(&cfg), work_(&work), lookup_(&lookup), watch_(&watch), gpu_(gpu), log_(std::move(log)) {}

}  // namespace dovrel::dovreld::runs
