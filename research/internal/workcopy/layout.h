// The team-root layout: where projects, their checkouts, doc spaces and outputs live.
//
// `Layout` spells the paths below a team root (the path functions are pure and lexical), maps a
// directory to the work copy that holds it (`Locate`, `WithinWork`) and loads every project file
// anew on each call (`LoadProjects`). The tree below the root:
//
//   projects/<p>/project.yaml, CLAUDE.md    the project file and the project's notes
//   projects/<p>/code/main                  shared checkout of branch main
//   projects/<p>/code/<dir>                 one work copy, on branch exp/<dir>
//   projects/<p>/docs                       worktree of the doc space <p>-docs
//   projects/<p>/outputs/<sub>              outputs of one run
//   var/docs-git                            Git directories of the doc spaces
//
// A Layout and a Projects value are immutable and may be used from any number of threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "research/internal/project/project.h"

namespace dovrel::workcopy {

// Error code of Locate for every path that is not inside a work copy.
inline constexpr std::string_view kNotInWorkCopy = "not_in_work_copy";

// The project and directory name of one work copy, as Locate finds them.
struct Location {
  std::string Project;
  std::string DirName;

  bool operator==(const Location&) const = default;
};

// One Git repository that a work copy holds: where it sits inside the work copy and where it
// lives in Gitea.
struct RepoSpec {
  std::string Name;
  std::string Dir;
  std::string GiteaOwner;
  std::string GiteaRepo;

  bool operator==(const RepoSpec&) const = default;
};

// A project's doc space; Path is the absolute path of its worktree.
struct SpaceSpec {
  std::string Name;
  std::string Dir;
  std::string GiteaOwner;
  std::string GiteaRepo;
  std::string Path;

  bool operator==(const SpaceSpec&) const = default;
};

// The loaded projects of a team root, sorted by name, and the problems met while loading them.
struct Projects {
  std::vector<std::shared_ptr<const project::Project>> List;
  std::vector<std::string> Problems;

  // Returns the project with exactly this name, or nullptr.
  const project::Project* ByName(std::string_view name) const;
  // Returns the project that serves a platform project: first by identifier (ignoring case),
  // then by title (exactly); either pass is skipped when its argument is empty. nullptr if none.
  const project::Project* ForTalvora(std::string_view id, std::string_view title) const;
  // Returns the closure of used projects of name over this list.
  std::vector<project::Use> Closure(std::string_view name) const;
};

// Returns the code repository of a project as a work copy holds it: the work copy itself.
RepoSpec Repo(const project::Project& p);

struct Layout {
  std::string Root;  // absolute path of the team root

  std::string ProjectsDir() const;
  std::string ProjectDir(std::string_view name) const;
  std::string ProjectFile(std::string_view name) const;
  std::string ProjectClaudeMD(std::string_view name) const;
  std::string CodeRoot(std::string_view name) const;
  std::string MainDir(std::string_view name) const;
  std::string ExpDir(std::string_view name, std::string_view dir) const;
  std::string DocsDir(std::string_view name) const;
  std::string DocsGitDir() const;
  std::string OutputsRoot(std::string_view name) const;
  std::string OutputsDir(std::string_view name, std::string_view sub) const;
  // Returns CodeRoot of every project of the list, in list order.
  std::vector<std::string> CodeRoots(const Projects& projects) const;
  // Returns the doc space of a project.
  SpaceSpec Space(const project::Project& p) const;

  // Returns the work copy that holds an absolute path, also below a work copy and through
  // symbolic links (to the root or to parts that do not exist yet). Fails with
  // "<quoted path> is not an absolute path", or with kNotInWorkCopy.
  base::Result<Location> Locate(std::string_view path) const;

  // Returns true iff path, cleaned, is exactly a work-copy directory (lexically, no links).
  bool WithinWork(std::string_view path) const;

  // Reads every project file below the team root. Never fails: unreadable and invalid files,
  // names that differ from their directory, missing used projects and cycles become problems,
  // and the projects that passed are still answered.
  Projects LoadProjects() const;
};

}  // namespace dovrel::workcopy
