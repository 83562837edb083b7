// What the session feature has not built yet: its routes answer 501 not_implemented (their lines
// say pending). Each stub is replaced here by the feature's own code.
#include "research/cmd/dovreld/sessions/sessions.h"

namespace dovrel::dovreld::sessions {

base::Result<contextAnswer> sessionRecords::handleSessionContext(const base::Context&, const caller&,
                                                                 const sessionIn&) {
  return base::Fail(errNotImplemented());
}

}  // namespace dovrel::dovreld::sessions
