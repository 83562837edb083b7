// Keeping work copies in step with Gitea and the platform's registry.
//
// Syncer brings every repository of one registered work copy in step with Gitea (fetch, compare,
// push) and reports the new state to the platform when it changed or has grown old; a copy whose
// directory vanished is marked removed. LocalChanges tells what removing a copy would lose,
// NoticeStaleCard tells the member when a branch moved past its method card, WorkDirs lists the
// entries of the projects' code directories, and Jobs runs the periodic jobs.
//
// Nothing here takes a lock: callers hold the work copy's path lock while they sync, inspect or
// remove it. A Syncer is immutable once built and may be shared by threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "research/internal/dovrelapi/client.h"
#include "base/record.h"
#include "research/internal/dovrelapi/work_copy.h"
#include "research/internal/workcopy/git.h"
#include "research/internal/workcopy/layout.h"

namespace dovrel::worksync {

using SyncMap = std::map<std::string, dovrelapi::RepoSync>;

// The problem recorded for every repository while the member's home is missing.
inline constexpr std::string_view kHomeMissing = "成员的 HOME 目录不存在";

// Code of the error of a sync that found the copy's directory gone while the whole projects
// directory is missing too (an unmounted team root): nothing is marked.
inline constexpr std::string_view kProjectsMissing = "projects_missing";

// Returns true iff two sync maps say the same: the same keys, and per key the same head, ahead,
// dirty and error, and pushed_at absent in both or the same instant in both.
bool SameSync(const SyncMap& a, const SyncMap& b);

// Returns true iff a registered repository dir may be joined to a work-copy path: "." or a clean
// relative path that stays inside (no "..", not absolute, no empty or "." elements).
bool ValidRepoDir(std::string_view dir);

// Returns the directory of a repository inside a work copy ("." is the copy itself).
std::string RepoPath(const std::string& copyPath, const std::string& dir);

// Called when the head of a copy's first repository moved: the copy, that repository's
// directory and the new head.
using MovedFunc = std::function<void(const base::Context&, const dovrelapi::WorkCopy&,
                                     const std::string& dir, const std::string& head)>;

// What one sync did.
struct SyncOutcome {
  dovrelapi::WorkCopy copy;         // the platform's answer to the report, else the given copy
  int pushed = 0;                   // repositories pushed by this sync
  int problems = 0;                 // repositories with a sync problem
  // The report failed, the directory is gone unmarked, or a Git command of the copy was stopped
  // at its time limit (code workcopy::kGitTimedOut: nothing was reported, nothing more ran).
  std::optional<base::Error> error;
};

struct Syncer {
  std::string ProjectsDir;  // <team root>/projects
  std::string Home;         // the member's home; no Git runs while it is missing
  workcopy::Git Git;
  const dovrelapi::Client* API = nullptr;
  std::function<base::Time()> Now;  // the service clock
  base::Logger Log;
  MovedFunc Moved;  // may be empty
  // The Git host's clone base: fetches and pushes go to its address of each repository
  // (workcopy::RepoURL), never to the copy's own remote.
  std::string CloneBase;

  // Synchronises every repository of copy, whose directory path the caller has checked, and
  // reports the state when force, when it changed, or when the last report is an hour old.
  // A directory that is gone is marked removed (reason "missing") while the projects directory
  // exists; otherwise the error has code kProjectsMissing and nothing is marked. A Git command
  // stopped at the runner's time limit ends the sync there, without a report.
  SyncOutcome Sync(const base::Context& ctx, const dovrelapi::WorkCopy& copy,
                   const std::string& path, bool force) const;
};

// One repository of a work copy with work that removing the copy would lose.
struct LocalChange {
  std::string repo_dir;  // the repository's registered dir ("." for the code repository)
  bool dirty = false;    // uncommitted changes, untracked files or a stash
  int64_t unpushed = 0;  // commits on local branches that no branch of origin holds
};

const base::Record& recordOf(const LocalChange*);
nlohmann::ordered_json ToJSON(const LocalChange& c);

// Answer of LocalChanges: the changes, or the dir of the repository that failed and its error.
struct LocalChangesResult {
  std::vector<LocalChange> changes;
  std::string failedDir;
  std::optional<base::Error> error;
};

// Inspects every repository of copy (in registered order) inside the copy's directory dir.
// Directories that hold no repository are skipped; a registered dir that would leave the copy is
// a failure of that repository.
LocalChangesResult LocalChanges(const base::Context& ctx, const workcopy::Git& git,
                                const dovrelapi::WorkCopy& copy, const std::string& dir);

// Pushes the run tags of every repository of copy inside its directory dir; answers the short
// error line of the last failure, or "".
std::string PushRunTags(const base::Context& ctx, const workcopy::Git& git, const std::string& cloneBase,
                        const dovrelapi::WorkCopy& copy, const std::string& dir);

// Tells the member through the inbox when head, the new head of the copy's first repository in
// dir, left the method card of the copy's issue behind. Every failure is logged, none returned.
void NoticeStaleCard(const base::Context& ctx, const dovrelapi::Client& api, const workcopy::Git& git,
                     const base::Logger& log, const dovrelapi::WorkCopy& copy, const std::string& dir,
                     const std::string& head);

// Entries of the projects' code directories other than main: directories (a link is not one)
// and other entries, each sorted by bytes.
struct CodeEntries {
  std::vector<std::string> dirs;
  std::vector<std::string> others;
};

// Lists the code directories of every project of the team root; an unreadable one is skipped.
CodeEntries WorkDirs(const workcopy::Layout& layout);

// Periodic jobs, each on a thread of its own. A job runs its step at once, then at every tick of
// its period until the context ends; a tick that falls due while the step runs is held (one at
// most), so an overrunning step is followed at once by the next, and further ticks are dropped.
class Jobs {
 public:
  using Step = std::function<void(const base::Context&)>;

  explicit Jobs(base::Logger log) : log_(std::move(log)) {}
  // Waits for every started job.
  ~Jobs();
  Jobs(const Jobs&) = delete;
  Jobs& operator=(const Jobs&) = delete;

  // Starts one job; at the end of ctx it logs "job stopped" with job = name.
  void Start(const base::Context& ctx, std::string name, std::chrono::nanoseconds period, Step step);
  // Blocks until every started job has stopped.
  void Wait();

 private:
  base::Logger log_;
  std::mutex mu_;
  std::vector<std::thread> threads_;  // guarded by mu_
};

}  // namespace dovrel::worksync
