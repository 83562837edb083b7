// The work copy that holds a directory, as the run routes ask it.
#include "research/cmd/dovreld/runs/runs.h"

namespace dovrel::dovreld::runs {

base::Result<std::pair<dovrelapi::WorkCopy, std::string>> runLookup::workCopyAt(const base::Context& ctx,
                                                                                const dovrelapi::Caller& caller,
                                                                                const std::string& cwd,
                                                                                const std::string& message) const {
  return core_->workCopyAt(ctx, caller, cwd, message);
}

}  // namespace dovrel::dovreld::runs
