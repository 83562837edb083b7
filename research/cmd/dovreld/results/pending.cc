// What results and the home feed have not built yet: their handlers answer 501 not_implemented
// and the notifier ends at once. Each is replaced here by the feature's own code.
#include "research/cmd/dovreld/results/results.h"

namespace dovrel::dovreld::results {

Answer resultsService::handleMetrics(Request&) { return pending(); }
Answer resultsService::handleReports(Request&) { return pending(); }
void resultsService::handleResultsSummary(Request& r, ResponseWriter& w) { pendingRaw(log_, w, r); }

waitFunc homeService::startLoop(const base::Context&) { return ended(); }
Answer homeService::handleWaiting(Request&) { return pending(); }
Answer homeService::handleRunning(Request&) { return pending(); }
Answer homeService::handleSeen(Request&) { return pending(); }

}  // namespace dovrel::dovreld::results
