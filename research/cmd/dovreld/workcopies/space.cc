// The doc space as work copies use it: getting a project's doc space and the issue's folder in it
// ready before an agent or a session works on the issue.
#include <fmt/format.h>

#include "base/files.h"
#include "base/strings.h"
#include "research/cmd/dovreld/workcopies/workcopies.h"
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
  // levels up to the folder would plant a project that does not exist.
  std::string projectDir = core_->layout().ProjectDir(p.Name);
  if (!core::isDir(projectDir)) return space;
  const std::string& key = res.Issue.identifier;
  std::string bad = badFolderName(key);
  workcopy::MkdirResult made;
  if (bad.empty()) {
    made = workcopy::MkdirPersonal(projectDir, base::Join(space.Path, key));
  } else {
    made.error = base::Error(bad);
  }
  if (made.error) {
    core_->log().Warn("cannot create issue folder in doc space", {{"space", space.Path}, {"issue", key}, {"err", *made.error}});
  }
  return space;
}

}  // namespace dovrel::dovreld::workcopies
