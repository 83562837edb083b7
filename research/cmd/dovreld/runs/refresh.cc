// The refresh of an issue's run counts: runs that the platform still lists as starting or running
// are indexed again from their manifests, so a run that ended since its last row counts now.
#include "base/files.h"
#include "base/strings.h"
#include "research/cmd/dovreld/runs/runs.h"
#include "research/internal/dovrelapi/run_index.h"

namespace dovrel::dovreld::runs {

bool ownRunDir(const workcopy::Layout& layout, const dovrelapi::RunIndex& row) {
  const std::string& project = row.project;
  if (project.empty() || project == "." || project == ".." || project.find('/') != std::string::npos) return false;
  if (!dovrelapi::IsRunID(row.run_id)) return false;
  const std::string want = base::Join(layout.OutputsRoot(project), row.run_id);
  if (row.dir != want) return false;
  // A link planted in the team root must not lead the reads elsewhere.
  base::Result<std::string> real = base::EvalSymlinks(want);
  base::Result<std::string> root = base::EvalSymlinks(layout.Root);
  if (!real || !root) return false;
  return real->starts_with(*root + "/");
}

void runService::refreshIssueRuns(const base::Context& ctx, const std::string& workspaceID,
                                  const std::string& issueID) {
  auto rows = core_->api().ListRunIndex(ctx, {.WorkspaceID = workspaceID, .States = {"starting", "running"}});
  if (!rows) {
    log_.Warn("lineage: cannot list runs to refresh", {{"issue", issueID}, {"err", rows.error()}});
    return;
  }
  for (const dovrelapi::RunIndex& row : *rows) {
    if (row.issue_id.value_or("") != issueID || row.dir.empty()) continue;
    if (!ownRunDir(core_->layout(), row)) continue;
    base::Result<dovrelapi::Manifest> m = readManifest(row.dir);
    if (!m) continue;
    const std::string live = state(ctx, row.dir, *m);
    lookup_->index(ctx, *m, row.dir, live, true);
  }
}

}  // namespace dovrel::dovreld::runs
