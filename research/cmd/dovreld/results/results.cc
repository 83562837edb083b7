#include "research/cmd/dovreld/results/results.h"

namespace dovrel::dovreld::results {

resultsService::resultsService(workcopies::workService& work, runs::runLookup& lookup, base::Logger log)
    : work_(&work), lookup_(&lookup), log_(std::move(log)) {}

homeService::homeService(const homeConfig& cfg, workcopies::workService& work, runs::runLookup& lookup,
                         runs::runService* runs, gpu::gpuService* gpu, const sessions::stateSource* sessions,
                         base::Logger log)
    : cfg_(&cfg),
      work_(&work),
      lookup_(&lookup),
      runs_(runs),
      gpu_(gpu),
      sessions_(sessions),
      log_(std::move(log)) {}

}  // namespace dovrel::dovreld::results
