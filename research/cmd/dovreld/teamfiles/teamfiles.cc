#include "research/cmd/dovreld/teamfiles/teamfiles.h"

namespace dovrel::dovreld::teamfiles {

fsService::fsService(workcopies::workService& work, std::string root, base::Logger log)
    : work_(&work), root_(std::move(root)), log_(std::move(log)) {}

}  // namespace dovrel::dovreld::teamfiles
