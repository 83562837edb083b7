/*
 * Stores the collaborators each service is given and does no work beyond that: no constructor body
 * starts a loop or calls another service. References are kept as pointers, so the configs and
 * services passed in must outlive the object built here. Parameters that are already pointers are
 * kept unchecked.
 */
#include "research/cmd/dovreld/services.h"

namespace dovrel::dovreld {

workService::workService(const config& cfg, const workConfig& work, base::Logger log)
    : cfg_(&cfg), work_(&work), log_(std::move(log)) {}

sessionService::sessionService(const config& cfg, const termConfig& term, workService& work, base::Logger log)
    : cfg_(&cfg), term_(&term), work_(&work), log_(std::move(log)) {}

// cfg_ may be nullptr here, so it must be tested before use; base_ and work_ come from references
// and are set.
runService::runService(const config& base, const runConfig* cfg, workService& work, base::Logger log)
    : base_(&base), cfg_(cfg), work_(&work), log_(std::move(log)) {}

runWatcher::runWatcher(runService& runs, gpuService* gpu, base::Logger log)
    : runs_(&runs), gpu_(gpu), log_(std::move(log)) {}

gpuService::gpuService(const config& base, const gpuConfig& cfg, workService& work, base::Logger log)
    : base_(&base), cfg_(&cfg), work_(&work), log_(std::move(log)) {}

// root is taken by value and moved, so the service owns its copy of the path.
fsService::fsService(workService& work, std::string root, base::Logger log)
    : work_(&work), root_(std::move(root)), log_(std::move(log)) {}

previewService::previewService(const previewConfig& cfg, workService& work, sessionService* term, base::Logger log)
    : cfg_(&cfg), work_(&work), term_(term), log_(std::move(log)) {}

resultsService::resultsService(workService& work, runService& runs, base::Logger log)
    : work_(&work), runs_(&runs), log_(std::move(log)) {}

homeService::homeService(const config& cfg, workService& work, runService* runs, gpuService* gpu, base::Logger log)
    : cfg_(&cfg), work_(&work), runs_(runs), gpu_(gpu), log_(std::move(log)) {}

}  // namespace dovrel::dovreld
