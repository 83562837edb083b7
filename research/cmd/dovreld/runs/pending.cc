// What the run feature has not built yet: its routes answer 501 not_implemented (their lines say
// pending), the watcher knows no runs and its loop ends at once. Each stub is replaced here by the
// feature's own code.
#include "research/cmd/dovreld/runs/runs.h"

namespace dovrel::dovreld::runs {

bool runWatch::busyInstance(std::string_view) const { return false; }
bool runWatch::hasRun(std::string_view) const { return false; }
std::vector<std::string> runWatch::activeRunsOn(std::string_view) const { return {}; }

waitFunc runService::startWatch(const base::Context&) { return core::ended(); }

base::Result<pullAnswer> runService::handlePull(const base::Context&, const caller&, const pullIn&) {
  return base::Fail(errNotImplemented());
}

}  // namespace dovrel::dovreld::runs
