// What the work-copy feature has not built yet: its handlers answer 501 not_implemented and its
// jobs end at once. Each is replaced here by the feature's own code.
#include "research/cmd/dovreld/workcopies/workcopies.h"

namespace dovrel::dovreld::workcopies {

Answer workService::handleList(Request&) { return pending(); }
Answer workService::handleSpaceStatus(Request&) { return pending(); }
Answer workService::handleCreate(Request&) { return pending(); }
Answer workService::handleLookup(Request&) { return pending(); }
Answer workService::handlePush(Request&) { return pending(); }
Answer workService::handleDelete(Request&) { return pending(); }
Answer workService::handleProjectCreate(Request&) { return pending(); }
Answer workService::handlePlacement(Request&) { return pending(); }
Answer workService::handleStatus(Request&) { return pending(); }

waitFunc jobs::start(const base::Context&) { return ended(); }

}  // namespace dovrel::dovreld::workcopies
