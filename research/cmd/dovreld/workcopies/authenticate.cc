/*
 * Turns a request's credential into a platform caller: an unusable credential fails before Whoami
 * is asked, and Whoami's errors become API errors.
 */
#include "research/cmd/dovreld/workcopies/workcopies.h"

namespace dovrel::dovreld::workcopies {

base::Result<dovrelapi::Caller> workService::authenticate(const Request& r) const {
  auto cred = credential(r);
  if (!cred) return base::Fail(cred.error());
  auto caller = api_.Whoami(r.context(), *cred);
  if (!caller) return base::Fail(asAPIError(caller.error()));
  caller->short_name = cfg_->Owner;
  return *caller;
}

}  // namespace dovrel::dovreld::workcopies
