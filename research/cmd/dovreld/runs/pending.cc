// What the run feature has not built yet: its handlers answer 501 not_implemented, the watcher
// knows no runs and its loop ends at once. Each is replaced here by the feature's own code.
#include "research/cmd/dovreld/runs/runs.h"

namespace dovrel::dovreld::runs {

bool runWatch::busyInstance(std::string_view) const { return false; }
bool runWatch::hasRun(std::string_view) const { return false; }
std::vector<std::string> runWatch::activeRunsOn(std::string_view) const { return {}; }

waitFunc runService::startWatch(const base::Context&) { return ended(); }
void runService::handleRunCreate(Request& r, ResponseWriter& w) { pendingRaw(log_, w, r); }
Answer runService::handlePull(Request&) { return pending(); }
Answer runService::handleList(Request&) { return pending(); }
Answer runService::handleGet(Request&) { return pending(); }
Answer runService::handleStop(Request&) { return pending(); }

}  // namespace dovrel::dovreld::runs
