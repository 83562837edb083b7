// What the file page's sources share and nothing else needs.
#pragma once

#include <optional>
#include <vector>

#include "research/cmd/dovreld/teamfiles/teamfiles.h"

namespace dovrel::dovreld::teamfiles {

// The active work copies of this team root (the platform's list, kept to ours()), asked for on
// first use and at most once per request.
class fsService::copyList {
 public:
  copyList(const base::Context& ctx, workcopies::workService& work);

  // Returns the copies; null when the platform's list failed.
  const std::vector<dovrelapi::WorkCopy>* get();
  // Returns the list's failure once get() has met one.
  const std::optional<base::Error>& error() const { return err_; }

 private:
  const base::Context& ctx_;
  workcopies::workService* work_;
  bool loaded_ = false;
  std::vector<dovrelapi::WorkCopy> copies_;
  std::optional<base::Error> err_;
};

}  // namespace dovrel::dovreld::teamfiles
