// What the work-copy feature has not built yet: its routes answer 501 not_implemented (their
// lines say pending). Each stub is replaced here by the feature's own code.
#include "research/cmd/dovreld/workcopies/workcopies.h"

namespace dovrel::dovreld::workcopies {

base::Result<spaceAnswer> copyService::handleSpaceStatus(const base::Context&, const caller&, const spaceIn&) {
  return base::Fail(errNotImplemented());
}

}  // namespace dovrel::dovreld::workcopies
