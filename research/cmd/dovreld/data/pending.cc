// What the data feature has not built yet: its routes answer 501 not_implemented (their lines say
// pending). Each stub is replaced here by the feature's own code.
#include "research/cmd/dovreld/data/data.h"

namespace dovrel::dovreld::data {

base::Status dataService::handleDataPush(const Request&, const caller&, const pushIn&, ResponseWriter&) {
  return base::Fail(errNotImplemented());
}

}  // namespace dovrel::dovreld::data
