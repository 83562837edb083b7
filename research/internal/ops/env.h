// Package ops: the provisioning engine of the team root.
//
// The engine brings the pieces of a project into being: the shared directories of the team root,
// the project's directory and files, its Gitea organisation and private repositories with their
// first commits, the shared checkouts and the history copies of the project files. Every step
// first looks at what exists and changes only what is missing or different, so a run may be
// repeated at any time, and a run right after a successful one changes nothing.
//
// Env is one run: configuration, clients, the change log it writes, the errors it collects and
// the lock that keeps two runs on one team root apart. The engine writes nothing to the service's
// log; what it has to say goes to the change log, one line per change, warning, note or error.
// A step that fails collects its error and the run goes on with what does not depend on it; the
// entry points end with Err().
//
// An Env is used by one thread; nothing in it is locked. The file lock <team root>/etc/ops.lock
// serialises runs on one team root across threads and processes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "base/timefmt.h"
#include "research/internal/gitea/gitea.h"
#include "research/internal/gitx/gitx.h"
#include "research/internal/opsconfig/opsconfig.h"
#include "research/internal/project/project.h"
#include "research/internal/talvora/talvora.h"
#include "research/internal/templates/templates.h"
#include "research/internal/workcopy/layout.h"

namespace dovrel::ops {

class Env {
 public:
  // Returns a run for cfg: the Gitea client on Gitea.URL with Gitea.AdminToken (a URL that does
  // not parse is the error), the platform client on Talvora.URL sending Talvora.Token, and the
  // Git runner with the admin token and the commit identity. Change lines go to out.
  static base::Result<std::unique_ptr<Env>> New(opsconfig::Config cfg, bool dryRun, bool verbose,
                                                std::ostream& out);

  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  const opsconfig::Config Cfg;
  gitea::Client Gitea;
  talvora::Client Talvora;  // the caller may replace it, say with one acting as a member
  gitx::Git Git;
  const bool DryRun;   // report every change with "would " in front and change nothing
  const bool Verbose;  // also write note lines
  std::ostream& Out;   // the change log
  std::function<base::Time()> Now;  // the clock of dated history copies (system time)
  // How often Lock looks again while another run holds the lock.
  std::chrono::milliseconds LockPoll{500};

  // Takes the exclusive lock <team root>/etc/ops.lock, creating etc (but never the team root)
  // and the file (0600). Held by another run: without wait the answer is nullopt; with wait Lock
  // looks again every LockPoll until it is free or ctx ends (the context's error). The lock is
  // released when the returned FileLock is destroyed or unlocked.
  base::Result<std::optional<base::FileLock>> Lock(const base::Context& ctx, bool wait);

  // Returns Ok when nothing was collected, else the error "<n> error(s)".
  base::Status Err() const;
  // Returns the number of change lines written so far.
  int Changes() const { return changes_; }
  // Returns the collected errors, oldest first.
  const std::vector<base::Error>& Errors() const { return errs_; }
  // Returns the DVC program to run: the configured one (unchecked), else <team root>/bin/dvc when
  // it is an executable regular file, else `dvc` on PATH, else "".
  std::string DVCBin() const;

  // Entry point for a new project: imports existing code when importURL is given (not in a dry
  // run), writes the project's files and finds or makes its platform project, then syncs it.
  base::Status InitProject(const base::Context& ctx, std::string_view name,
                           std::string_view titleOrID, std::string_view importURL);
  // Syncs one project (all when one is empty) and the projects supplied beside those on disk;
  // returns Err().
  base::Status sync(const base::Context& ctx, std::string_view one,
                    std::vector<project::Project> supplied);

  // The change log. change writes "<category>:" padded to 8 columns, a blank, "would " in a
  // dry run, and text; warn "warning: <text>"; note (only when Verbose) "note:    <text>";
  // fail "error:   <error>" and collects the error.
  void change(std::string_view category, std::string_view text);
  void warn(std::string_view text);
  void note(std::string_view text);
  void fail(const base::Error& err);

  // The team root's `projects` directory.
  std::string projectsDir() const;
  // Loads the projects on disk (collecting every failure), adds the supplied ones not on disk,
  // runs the use check, and returns them all, or only the project named one (when it is given).
  std::vector<project::Project> LoadProjects(std::string_view one,
                                             const std::vector<project::Project>& supplied);
  // Makes sure path is a directory with mode (creating only the last element); returns whether
  // it exists or, in a dry run, will exist.
  bool ensureDir(const std::string& path, mode_t mode);
  // Makes sure the file at path holds data, writing it atomically with exactly mode when it
  // differs; an unchanged file keeps its mode. Returns whether it holds or will hold data.
  bool writeFile(const std::string& path, std::string_view data, mode_t mode);
  // Checks the team root and makes projects, dvc and etc below it.
  void ensureBaseDirs();

  // Project files and their history.

  // Renders the project set for name with label and parses the result as a project file.
  base::Result<std::pair<templates::Files, project::Project>> renderProject(std::string_view name,
                                                                          std::string_view label);
  // Writes a new project's project.yaml and CLAUDE.md once, after finding or making its platform
  // project. In a dry run that would write project.yaml, returns the planned project.
  base::Result<std::optional<project::Project>> initProject(const base::Context& ctx,
                                                            std::string_view name,
                                                            std::string_view titleOrID);
  // Writes data to a path at which nothing exists; returns whether it was (or would be) written.
  bool writeOnce(const std::string& path, std::string_view data);
  // Keeps the latest and dated copies of a project's files below etc/history/<name>.
  void syncHistory(std::string_view name);
  std::string historyDir(std::string_view name) const;
  // Returns the free dated name beside a latest copy: "<path>.<stamp>", then "-2", "-3", ...
  std::string datedName(const std::string& path) const;

  // Project sync.

  base::Result<std::optional<project::Project>> ensureDatasets(const base::Context& ctx);
  void checkTalvoraProjects(const base::Context& ctx, const std::vector<project::Project>& projects);
  void syncProject(const base::Context& ctx, const project::Project& p);
  bool ensureOrg(const base::Context& ctx, std::string_view org);
  void ensureRepo(const base::Context& ctx, std::string_view org, std::string_view repo,
                  std::string_view set, const templates::RepoData& data);
  base::Status pushInitial(const base::Context& ctx, std::string_view org, std::string_view repo,
                           const templates::Files& files);
  void syncProjectDirs(const base::Context& ctx, const project::Project& p);
  void ensureMainClone(const base::Context& ctx, std::string_view org, std::string_view repo,
                       const std::string& target);
  void ensureSpaceClone(const base::Context& ctx, std::string_view org, std::string_view repo,
                        const std::string& target);
  bool clone(const base::Context& ctx, std::string_view org, std::string_view repo,
             const std::string& target);
  void dvcCheckout(const base::Context& ctx, const std::string& checkout);
  // Clones the import bare into <tmp>/src.git and returns that path.
  base::Result<std::string> cloneImport(const base::Context& ctx, std::string_view importURL,
                                        const std::string& tmp);
  // Pushes the bare clone of an import into the project's empty (or new) code repository.
  base::Status importCode(const base::Context& ctx, std::string_view name,
                          std::string_view importURL, const std::string& bare);

  // Returns the team-root layout.
  workcopy::Layout layout() const { return workcopy::Layout{Cfg.TeamRoot}; }

 private:
  Env(opsconfig::Config cfg, gitea::Client g, talvora::Client t, bool dryRun, bool verbose,
      std::ostream& out);

  // Returns the names of the directories below projects that hold a project.yaml, sorted.
  std::vector<std::string> projectNames();
  base::Result<project::Project> loadProject(const std::string& name);
  void checkUses(const std::vector<project::Project>& list, const std::vector<std::string>& names);

  int changes_ = 0;
  std::vector<base::Error> errs_;
  std::set<std::string, std::less<>> planned_;  // directories a dry run announced
};

// Returns NewEnv's run: Env::New.
inline base::Result<std::unique_ptr<Env>> NewEnv(opsconfig::Config cfg, bool dryRun, bool verbose,
                                                 std::ostream& out) {
  return Env::New(std::move(cfg), dryRun, verbose, out);
}

}  // namespace dovrel::ops
