// What the file page's sources share and nothing else needs.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "research/cmd/dovreld/teamfiles/teamfiles.h"

namespace dovrel::dovreld::teamfiles {

// The active work copies of this team root (the platform's list, kept to ours()), asked for on
// first use and at most once per request.
// Returns the refusal of a caller over a share (429 too_many_requests, the text names what is
// busy) and sets w's Retry-After; the route writes it.
base::Error overShare(ResponseWriter& w, std::string_view what);

class fsService::copyList {
 public:
  copyList(const base::Context& ctx, core::workService& core);

  // Returns the copies; null when the platform's list failed.
  const std::vector<dovrelapi::WorkCopy>* get();
  // Returns the list's failure once get() has met one.
  const std::optional<base::Error>& error() const { return err_; }

 private:
  const base::Context& ctx_;
  core::workService* core_;
  bool loaded_ = false;
  std::vector<dovrelapi::WorkCopy> copies_;
  std::optional<base::Error> err_;
};

}  // namespace dovrel::dovreld::teamfiles
