// What the home feed has not built yet: their routes answer 501 not_implemented
// (their lines say pending) and the notifier ends at once. Each stub is replaced here by the
// feature's own code.
#include "research/cmd/dovreld/results/results.h"

namespace dovrel::dovreld::results {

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
