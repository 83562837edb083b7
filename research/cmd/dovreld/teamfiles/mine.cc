// The member's files: the active work copies with their state, and the newest files in them.
#include <algorithm>

#include "base/files.h"
#include "research/cmd/dovreld/frame/credential.h"
#include "research/cmd/dovreld/teamfiles/internal.h"

namespace dovrel::dovreld::teamfiles {

namespace {

// Length of the recent list sent to the member, across all copies together.
constexpr size_t kRecent = 20;
// The recent files are cut to kRecent whenever they grow past this, so at most 81 are held.
constexpr size_t kRecentSlack = 80;

}  // namespace

// Files with equal times come in no fixed order; a list of n or fewer is sorted and kept whole.
std::vector<fsRecent> newest(std::vector<fsRecent> list, size_t n) {
  std::sort(list.begin(), list.end(), [](const fsRecent& a, const fsRecent& b) { return a.mtime > b.mtime; });
  if (list.size() > n) list.resize(n);
  return list;
}

base::Result<fsMineResponse> fsService::mine(const base::Context& ctx, const fsCaller&) {
  auto all = work_->api().ListWorkCopies(ctx, false);
  if (!all) return base::Fail(serverError(all.error()));
  fsMineResponse out;
  std::vector<std::string> ids;  // in step with out.copies
  std::vector<fsRecent> recent;
  for (const dovrelapi::WorkCopy& w : work_->ours(*all)) {
    if (w.state == "removed") continue;
    auto rel = base::Rel(area_->projectsPath(), base::Clean(w.path));
    // Keeps only a path that is itself the root of a copy; a folder deeper inside one, or a path
    // for which CopyOf has no value, is skipped.
    if (!rel || teamfs::CopyOf(*rel) != *rel) continue;
    fsCopy c{.id = w.id,
             .project = w.project,
             .subproject = w.subproject,
             .dir = w.dir_name,
             .path = *rel,
             .branch = w.branch,
             .agent = w.agent_name,
             .state = w.state};
    // A stand-by without title, replaced below when issueRefs() finds the issue.
    if (w.issue) c.issue = fsIssue{.identifier = w.issue_identifier, .status = w.issue->status, .closed = w.issue->closed};
    if (auto it = w.sync.find("."); it != w.sync.end()) {
      c.ahead = it->second.ahead;
      c.pushed_at = it->second.pushed_at;
    }
    // Not null even when git failed; dirty_files is then 0 and the files below carry no letter.
    copyStatusPtr status = copyStatus(ctx, *rel);
    c.dirty_files = status->count;

    // Counted anew for each copy, so a huge one cannot use up the others' share. Past the limit
    // the walk stops, and changed_at and recent cover only what was visited.
    int64_t visited = 0;
    const std::string prefix = *rel + "/";
    (void)area_->Walk(*rel, [&](const std::string& path, const teamfs::DirEntry& e) -> base::Status {
      if (++visited > kMineWalk) return base::Fail(teamfs::SkipAll());
      if (!e.isRegular()) return base::Ok();
      auto info = e.info();
      if (!info) return base::Ok();
      base::Time mtime = teamfs::ModTime(*info);
      if (!c.changed_at || mtime > *c.changed_at) c.changed_at = mtime;
      std::string git;
      // The walk's paths start at the projects folder, the status keys at the copy, hence the cut
      // prefix.
      if (auto it = status->files.find(path.substr(prefix.size())); it != status->files.end()) git = it->second;
      recent.push_back(fsRecent{path, mtime, std::move(git)});
      // The 81st file triggers a cut to 20. A dropped file already has 20 at least as new ahead of
      // it, so it could not have made the final list.
      if (recent.size() > kRecentSlack) recent = newest(std::move(recent), kRecent);
      return base::Ok();
    });
    out.copies.push_back(std::move(c));
    // Pushed even when empty, to keep the indexes equal; issueRefs() skips empty identifiers.
    ids.push_back(w.issue_identifier);
  }

  std::unordered_map<std::string, fsIssue> issues = issueRefs(ctx, ids);
  for (size_t i = 0; i < out.copies.size(); ++i) {
    if (auto it = issues.find(ids[i]); it != issues.end()) out.copies[i].issue = it->second;
  }
  // Newest change first, copies without a dated file last and in their listed order, which the
  // stable sort preserves.
  std::stable_sort(out.copies.begin(), out.copies.end(), [](const fsCopy& a, const fsCopy& b) {
    if (a.changed_at.has_value() != b.changed_at.has_value()) return a.changed_at.has_value();
    return a.changed_at && *a.changed_at > *b.changed_at;
  });
  // Up to 80 files may still be held, in no order, so a last sort and cut is needed.
  out.recent = newest(std::move(recent), kRecent);
  return out;
}

}  // namespace dovrel::dovreld::teamfiles
