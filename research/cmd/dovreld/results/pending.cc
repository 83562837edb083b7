// What results and the home feed have not built yet: their routes answer 501 not_implemented
// (their lines say pending) and the notifier ends at once. Each stub is replaced here by the
// feature's own code.
#include "research/cmd/dovreld/results/results.h"

namespace dovrel::dovreld::results {

base::Result<metricsAnswer> resultsService::handleMetrics(const base::Context&, const caller&, const metricsQuery&) {
  return base::Fail(errNotImplemented());
}
base::Result<reportsAnswer> resultsService::handleReports(const base::Context&, const caller&, const reportsQuery&) {
  return base::Fail(errNotImplemented());
}
base::Status resultsService::handleResultsSummary(const Request&, const caller&, const summaryQuery&,
                                                  ResponseWriter&) {
  return base::Fail(errNotImplemented());
}

waitFunc homeService::startLoop(const base::Context&) { return core::ended(); }
base::Result<waitingAnswer> homeService::handleWaiting(const base::Context&, const caller&, const noInput&) {
  return base::Fail(errNotImplemented());
}
base::Result<runningAnswer> homeService::handleRunning(const base::Context&, const caller&, const noInput&) {
  return base::Fail(errNotImplemented());
}
base::Result<seenAnswer> homeService::handleSeen(const base::Context&, const caller&, const seenIn&) {
  return base::Fail(errNotImplemented());
}

}  // namespace dovrel::dovreld::results
