// The doc space as work copies use it: getting a project's doc space and the issue's folder in it
// ready before an agent or a session works on the issue.
#include <fmt/format.h>

#include <algorithm>

#include "base/files.h"
#include "base/strings.h"
#include "research/cmd/dovreld/workcopies/workcopies.h"
#include "research/internal/teamfs/space_git.h"
#include "research/internal/workcopy/repo.h"

namespace dovrel::dovreld::workcopies {

namespace {

// Returns why an issue key cannot name a folder of its own, or "" when it can. The key comes
// from the platform; a slash or a dot element would put the folder somewhere else.
std::string badFolderName(std::string_view key) {
  if (key.empty()) return "the issue has no key";
  if (key == "." || key == ".." || key.find('/') != std::string_view::npos || key.find('\0') != std::string_view::npos) {
    return fmt::format("issue key {} is not a folder name", base::Quote(key));
  }
  return "";
}

}  // namespace

std::optional<workcopy::SpaceSpec> copyService::prepareSpace(const base::Context& ctx, const resolved& res) {
  if (!res.Map.Managed || res.Map.Project == nullptr) return std::nullopt;
  const project::Project& p = *res.Map.Project;
  workcopy::SpaceSpec space = core_->layout().Space(p);
  if (spaceHook_) {
    if (base::Status st = spaceHook_(ctx, space); !st) {
      core_->log().Warn("doc space not ready", {{"space", space.Path}, {"err", st.error()}});
    }
  }
  // Without the project directory the team root is not set up (or not mounted): making the
  // levels up to the folder would plant a project that does not exist, so nothing is made and
  // the warning says why.
  std::string projectDir = core_->layout().ProjectDir(p.Name);
  const std::string& key = res.Issue.identifier;
  std::string bad = badFolderName(key);
  workcopy::MkdirResult made;
  if (!core::isDir(projectDir)) {
    made.error = base::Error(fmt::format("{} does not exist", projectDir));
  } else if (bad.empty()) {
    made = workcopy::MkdirPersonal(projectDir, base::Join(space.Path, key));
  } else {
    made.error = base::Error(bad);
  }
  if (made.error) {
    core_->log().Warn("cannot create issue folder in doc space", {{"space", space.Path}, {"issue", key}, {"err", *made.error}});
  }
  return space;
}

base::Result<spaceAnswer> copyService::handleSpaceStatus(const base::Context& ctx, const caller& c, const spaceIn& in) {
  std::string issue(base::TrimSpace(in.issue));
  if (!validIssueRef(issue)) {
    return base::Fail(apiErr(400, "invalid_request", "issue 参数必须是 issue 的 id 或编号（如 DEV-12）。"));
  }
  base::Result<resolved> res = core_->resolve(ctx, c.Credential, issue);
  if (!res) return base::Fail(res.error());
  if (!res->Map.Managed || res->Map.Project == nullptr) return spaceAnswer{};
  const workcopy::SpaceSpec space = core_->layout().Space(*res->Map.Project);
  spaceStatus st{.path = space.Path, .issue_dir = space.Path + "/" + res->Issue.identifier};
  st.exists = core::isDir(space.Path);
  // Only reads: no lock, no set-up, no issue folder.
  const std::string gitDir = teamfs::gitDirOf(cfg_->TeamRoot, space.Path);
  base::Result<struct stat> gd = base::Lstat(gitDir);
  st.git_repo = st.exists && gd && S_ISDIR(gd->st_mode);
  if (st.git_repo) {
    teamfs::spaceGit g{.Home = cfg_->Home, .WorkTree = space.Path, .GitDir = gitDir};
    base::Result<std::string> out = g.run(ctx, core_->gitDeadline(), {}, std::nullopt, {"status", "--porcelain", "-uall"});
    if (!out) return base::Fail(core::gitFailed("读取文档空间的状态失败", out.error()));
    if (!out->empty()) st.changed = std::count(out->begin(), out->end(), '\n') + 1;
  }
  return spaceAnswer{.docs_space = std::move(st)};
}

}  // namespace dovrel::dovreld::workcopies
