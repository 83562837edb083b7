// Package docspaces: every project's doc space (projects/<p>/docs) committed on main per member
// and pushed to its Gitea repository <p>/<p>-docs, from what the sessions report writing.
//
// spaceService keeps in memory a change record for every path that a session announced it was
// about to write (which session, which member, when) and which sessions are inside an agent
// turn. Changes are committed at two moments: at the end of a session's turn, what was recorded
// for that session; and on the periodic sweep, everything else, except files that a still-busy
// session recorded less than busyWait ago. Every commit goes through a temporary index, one per
// member, so the space's own index and the files a person is editing stay untouched. After each
// round the space is pushed, at most once per push cadence; when Gitea moved on, the local
// commits are replayed on top of it in a temporary work tree.
//
// The space's Git folder lives outside the work tree, in <root>/var/docs-git/<p>.git, and every
// Git command runs without the user's or the system's configuration, with hooks off and the
// Gitea token only in an HTTP header.
//
// Threads: request tasks (activity), one task per turn end, the sweep job and the callers of
// ensure share the service. A space's path lock serialises all Git work on it; mu_ guards the
// tables and is taken after a space lock, never around a Git command.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "research/cmd/dovreld/core/core.h"
#include "research/internal/teamfs/space_git.h"
#include "research/internal/workcopy/layout.h"

namespace dovrel::dovreld::docspaces {

// One change record: who announced writing a path of a space, and when.
struct spaceRecord {
  std::string Session;  // the session id
  std::string Member;   // the member's name as the live session knows it
  base::Time At = base::kZeroTime;
};

// One changed path of a space.
struct spaceChange {
  std::string path;   // relative to the work tree, "/"-separated
  bool gone = false;  // the path is to be removed from the commit

  bool operator==(const spaceChange&) const = default;
};

// The fixed limits of the service. Tests shorten them; the service uses the defaults.
struct spaceLimits {
  base::Duration busyWait = std::chrono::minutes(15);   // a busy mark and a fresh record hold a file back
  base::Duration pushEvery = std::chrono::seconds(60);  // push cadence per space
  base::Duration pushSlack = std::chrono::seconds(2);   // tolerance of the cadence
  base::Duration warnEvery = std::chrono::hours(1);     // gap between two identical warnings
  int64_t maxFile = 10485760;                           // larger regular files are not committed
  base::Duration gitLimit{};    // one local Git command; zero: the Git deadline (DOVREL_GIT_DEADLINE)
  base::Duration identLimit{};  // the identity lookup, as a local command; zero: as gitLimit
  base::Duration netLimit = std::chrono::minutes(5);    // one Git command that talks to Gitea
  base::Duration turnEndLimit = std::chrono::minutes(5);  // one turn-end task
  size_t maxRecords = 20000;                            // records per space
};

// A space located from a written path.
struct located {
  std::string rel;  // relative to the space's root
  workcopy::SpaceSpec space;
};

// The copy of a space's records taken for a commit round, and whether each of their sessions was
// busy at that moment.
struct recordSnapshot {
  std::map<std::string, spaceRecord> records;  // by path relative to the space
  std::set<std::string> busy;                  // sessions among them busy at the snapshot

  // Returns true iff session was busy when the snapshot was taken.
  bool busyAt(const std::string& session) const { return busy.contains(session); }
};

// Decides whether a record is removed: path, session, member, time and whether the session is
// busy now.
using pruneFunc = std::function<bool(const std::string& rel, const std::string& session, const std::string& member,
                                     base::Time at, bool busyNow)>;

// The outcome of one commit round.
struct roundResult {
  int commits = 0;
  std::optional<base::Error> err;  // the first failure of the round
};

class spaceService {
 public:
  // Builds the service over the core with the doc-space settings of its configuration (copied),
  // the core's clock and logger, and the given limits.
  explicit spaceService(core::workService& ws, spaceLimits limits = {});
  // Cancels the turn-end tasks still running and waits for them.
  ~spaceService();
  spaceService(const spaceService&) = delete;
  spaceService& operator=(const spaceService&) = delete;

  // The list of spaces (registry.cc).

  // Returns the cached list of spaces, loaded afresh when none is held or it is 30 s old.
  std::vector<workcopy::SpaceSpec> spaces();
  // Returns the spaces of the projects of the team root, in the projects' order.
  std::vector<workcopy::SpaceSpec> loadSpaces() const;
  // Drops the cached list, so that a new project's space is seen at once.
  void forgetSpaces();

  // Change records and busy marks (registry.cc).

  // Returns the space that holds an absolute path and the path relative to it, also through
  // symbolic links and for paths that do not exist yet; none for any other path and for a
  // space's root itself.
  std::optional<located> locate(std::string_view path);
  // Records that session (of member) is about to write path; paths outside every space and in
  // a space's .git are ignored, as are new paths of a full space.
  void record(const std::string& session, const std::string& member, std::string_view path);
  // Marks the session busy now (true) or removes its mark.
  void setBusy(const std::string& session, bool busy);
  // Returns the Paths of the spaces that hold a record of session, ascending, each once.
  std::vector<std::string> spacesOf(const std::string& session) const;
  // Returns a copy of a space's records and their sessions' busy marks of this moment.
  recordSnapshot snapshotRecords(const std::string& space) const;
  // Removes each record of the space for which decide answers true.
  void pruneRecords(const std::string& space, const pruneFunc& decide);
  // Logs msg at warn unless the same key was logged less than warnEvery ago.
  void warnLimited(const std::string& key, std::string_view msg, base::LogAttrs attrs);

  // The Git engine (engine.cc).

  // Returns the Gitea token read afresh from the token file, trimmed; "" when unreadable.
  std::string token() const;
  // Returns the variables that send the token as a Basic header to URLs below the clone base;
  // none without a token.
  std::vector<std::string> authEnv() const;
  // Returns the commit identity: user.name and user.email of the service home's .gitconfig,
  // else name and the configured e-mail. A lookup that fails or hangs past identLimit gives them.
  std::pair<std::string, std::string> memberIdent(const base::Context& ctx, const std::string& name) const;
  // Returns the Git runner of a space (its Git folder outside the work tree).
  teamfs::spaceGit gitOf(const workcopy::SpaceSpec& space) const;
  // Returns the remote URL of a space: <clone base>/<owner>/<repo>.git.
  std::string remoteURL(const workcopy::SpaceSpec& space) const;
  // Sets a space up from its Gitea repository unless its Git folder exists; waits for the
  // space's lock. Sessions, placements and lineage call it before they use a space.
  base::Status ensure(const base::Context& ctx, const workcopy::SpaceSpec& space);
  // ensure for a caller that holds the space's lock.
  base::Status ensureLocked(const base::Context& ctx, const workcopy::SpaceSpec& space);
  // Returns the changed paths of the space's work tree, sorted.
  base::Result<std::vector<spaceChange>> changes(const base::Context& ctx, const teamfs::spaceGit& g) const;
  // Commits the space's changes, one commit per member: only session's records at a turn end
  // (session not empty), everything not held back by a busy session at a sweep. The caller holds
  // the space's lock.
  roundResult commitRound(const base::Context& ctx, const std::string& session, const workcopy::SpaceSpec& space);
  // Commits one group's paths through a temporary index with the given author; returns the new
  // commit id, or "" when the tree did not change.
  base::Result<std::string> commitPaths(const base::Context& ctx, const teamfs::spaceGit& g,
                                        const std::vector<spaceChange>& paths, const std::string& name,
                                        const std::string& email);

  // Pushing (push.cc). The caller holds the space's lock.

  // Pushes the space's main to Gitea when there is a token, local commits and the cadence
  // allows; results are logged.
  void pushIfDue(const base::Context& ctx, const workcopy::SpaceSpec& space);
  // Returns how many local commits origin does not have.
  base::Result<int64_t> ahead(const base::Context& ctx, const teamfs::spaceGit& g) const;
  // Pushes main; when Gitea refuses a non-fast-forward, replays the local commits onto the
  // remote branch and pushes once more.
  base::Status push(const base::Context& ctx, const teamfs::spaceGit& g);
  // Replays the local commits onto origin/main in a temporary work tree and moves the space to
  // the result. A conflict leaves the space as it was.
  base::Status rebase(const base::Context& ctx, const teamfs::spaceGit& g);

  // Activity, turn end and sweep (activity.cc).

  // Takes one busy or idle report of a live session. An idle report that finds records starts
  // the session's turn end in a task of its own and returns at once.
  void activity(const std::string& session, const std::string& member, const std::string& state,
                const std::string& event, const std::string& tool, const std::string& path,
                const std::string& summary);
  // Commits and pushes what was recorded for session in each space it touched, waiting for
  // each space's lock.
  void turnEnd(const base::Context& ctx, const std::string& session);
  // One round of the sweep job over every space; a space whose lock is held waits for the next.
  void sweep(const base::Context& ctx);
  // The sweep of one space whose lock the caller holds.
  void sweepLocked(const base::Context& ctx, const workcopy::SpaceSpec& space);
  // Waits until every turn-end task started so far has ended.
  void awaitTasks();

 private:
  // Runs a Git command of the space with gitLimit and no input.
  base::Result<std::string> git(const base::Context& ctx, const teamfs::spaceGit& g, std::vector<std::string> args,
                                std::vector<std::string> env = {},
                                const std::optional<std::string>& input = std::nullopt) const;
  // Runs a Git command that talks to Gitea: netLimit and the authorization.
  base::Result<std::string> net(const base::Context& ctx, const teamfs::spaceGit& g,
                                std::vector<std::string> args) const;
  // Returns the commit of HEAD, "" when there is none.
  std::string head(const base::Context& ctx, const teamfs::spaceGit& g) const;
  // Writes the Git folder's configuration and the work tree's .git file.
  base::Status settleGitDir(const workcopy::SpaceSpec& space, const std::string& gitDir) const;
  bool busyLocked(const std::string& session) const;  // mu_ held
  void startTurnEnd(const std::string& session);

  core::workService* ws_;
  const spaceConfig cfg_;
  const spaceLimits lim_;
  base::Logger log_;
  core::pathLocks locks_;  // one per space Path; separate from the work copies' table

  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, spaceRecord>> rec_;  // space Path -> rel -> record
  std::map<std::string, base::Time> busy_;                          // session -> last busy report
  std::map<std::string, base::Time> pushed_;                        // space Path -> last push attempt
  std::map<std::string, base::Time> warned_;                        // warning key -> last logged
  std::optional<std::vector<workcopy::SpaceSpec>> specs_;           // the cached list
  base::Time specsAt_ = base::kZeroTime;

  // The turn-end tasks: each holds tasks_ up while it runs; the destructor cancels stop_.
  std::mutex taskMu_;
  std::condition_variable taskDone_;
  int tasks_ = 0;                     // guarded by taskMu_
  base::Context stop_;                // cancelled by the destructor
};

// Returns err's text trimmed, its line breaks shown as " | ", cut to 500 bytes plus "...".
std::string spaceErr(const base::Error& err);
// Returns the commit message of a group: "docs: <n> file(s)" and its top-level folders.
std::string commitMessage(const std::vector<spaceChange>& paths);
// Returns each path with prefix in front, each followed by one NUL byte.
std::string nulList(std::string_view prefix, const std::vector<std::string>& paths);
// Returns true iff err is Gitea's refusal of a push that is not a fast-forward.
bool nonFastForward(const base::Error& err);
// Returns true iff path is an existing directory that is not a symbolic link.
bool isRealDir(const std::string& path);
// Returns true iff the last element of the relative path rel is named as the temporary file of a
// write in progress: ".<name>.tmp-<suffix>" (atomic writes of the programs here and of the agent's
// tools) or ".<name>.<suffix>.dovrel-tmp" (saves of the file page). Such a file is renamed over
// its target or removed once the write ends; committing it would take half-written bytes.
bool isWriteTemp(std::string_view rel);

}  // namespace dovrel::dovreld::docspaces
