#include "research/cmd/dovreld/lineage/lineage.h"

namespace dovrel::dovreld::lineage {

lineageService::lineageService(workcopies::workService& work, runs::runLookup& lookup, runs::runService* runs,
                               sessions::sessionService* term, base::Logger log)
    : work_(&work), lookup_(&lookup), runs_(runs), term_(term), log_(std::move(log)) {}

}  // namespace dovrel::dovreld::lineage
