// What the work-copy feature has not built yet: its handlers answer 501 not_implemented. Each is
// replaced here by the feature's own code.
#include "research/cmd/dovreld/workcopies/workcopies.h"

namespace dovrel::dovreld::workcopies {

Answer workService::handleSpaceStatus(Request&) { return pending(); }

}  // namespace dovrel::dovreld::workcopies
