// Finding the work copy that holds a directory: what the run, lineage, GPU and data-push routes
// ask when a caller names its current directory.
#include "base/files.h"
#include "base/strings.h"
#include "research/cmd/dovreld/frame/credential.h"
#include "research/cmd/dovreld/core/core.h"

namespace dovrel::dovreld::core {

// Maps a directory to the active work copy that holds it. The layout turns cwd into a project and
// directory name, and the directory built from these is searched for among the platform's rows of
// the caller's workspace. The spelling test runs before any listing, so /a/../b gets 400. A place
// outside the layout and a copy that is not listed give the same 404, worded by the calling route.
base::Result<std::pair<dovrelapi::WorkCopy, std::string>> workService::workCopyAt(const base::Context& ctx,
                                                                                const dovrelapi::Caller& caller,
                                                                                const std::string& cwd,
                                                                                const std::string& message) const {
  if (cwd.empty() || cwd.front() != '/' || base::Clean(cwd) != cwd) {
    return base::Fail(apiErr(400, "invalid_request", "cwd 必须是规范的绝对路径。"));
  }
  auto at = layout().Locate(cwd);
  if (!at) return base::Fail(apiErr(404, "not_found", "{}", message));
  const std::string want = layout().ExpDir(at->Project, at->DirName);
  auto copies = api().ListWorkCopies(ctx, false);
  if (!copies) return base::Fail(serverError(copies.error()));
  for (dovrelapi::WorkCopy& c : *copies) {
    if (base::Clean(c.path) != want || !base::EqualFold(c.workspace_id, caller.workspace.id)) continue;
    // Skipped, not refused: an inactive row with the same path must not hide an active one later
    // in the list.
    if (c.status != "active") continue;
    auto path = checkedPath(c);
    if (!path) {
      return base::Fail(apiErr(500, "internal_error", "工作副本的登记路径与命名规则不符。").because(path.error()));
    }
    return std::pair{std::move(c), std::move(*path)};
  }
  return base::Fail(apiErr(404, "not_found", "{}", message));
}

}  // namespace dovrel::dovreld::core
