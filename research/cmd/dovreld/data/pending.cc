// What the data feature has not built yet: its handlers answer 501 not_implemented. Each is
// replaced here by the feature's own code.
#include "research/cmd/dovreld/data/data.h"

namespace dovrel::dovreld::data {

Answer dataService::handlePublishCreate(Request&) { return pending(); }
Answer dataService::handlePublishList(Request&) { return pending(); }
void dataService::handleDataPush(Request& r, ResponseWriter& w) { pendingRaw(log_, w, r); }

}  // namespace dovrel::dovreld::data
