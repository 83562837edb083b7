// Operations on one Git repository of a work copy, and the folders of work copies.
//
// The Git operations are members of Git (git.h); their records are here. Each operation is a
// fixed sequence of Git commands run through the work-copy runner, on the folder it is given; none
// keeps state or takes a lock. Callers hold the work copy's per-path lock while they call them.
// The remote is always named "origin".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "research/internal/workcopy/git.h"

namespace dovrel::workcopy {

// Answer of Git::Clone.
struct CheckoutResult {
  // Branch the copy was started from: "main" when the requested base was empty, a commit or missing.
  std::string BaseBranch;
  // Commit it was started from; for an existing branch the merge base (empty when none).
  std::string BaseCommit;
  // The branch already existed on the remote; the new local branch tracks it.
  bool Existing = false;
  // The requested base was neither a remote branch nor a commit, so main was used.
  bool FellBack = false;
};

// Answer of Git::Sync. Error is empty, or one of "missing", "本地没有分支 <branch>",
// "无法连接 Gitea：<reason>", "diverged", "推送失败：<reason>", or a short Git error (also the
// error of a command stopped at its time limit, which ends the sync at once).
struct SyncResult {
  std::string Head;           // commit of the local branch; empty when unreadable
  long long Ahead = 0;        // local commits the remote lacks; 0 after a push
  bool Dirty = false;         // uncommitted or untracked changes
  bool Pushed = false;        // this call pushed the branch
  std::string Error;          // empty, or what went wrong
  bool RemoteBranch = false;  // the branch exists on the remote (after this call)
  long long BaseAhead = -1;   // local commits the remote base lacks; -1 when not computed
  // A command was stopped at the runner's time limit; Error is its short error and nothing after
  // it ran, so the other figures are not the repository's.
  bool TimedOut = false;
};

// Answer of Git::Inspect.
struct LocalChanges {
  bool Dirty = false;      // uncommitted or untracked changes, or a stash
  long long Unpushed = 0;  // commits on local branches that no branch of origin contains
};

// Appends the service's entries to .git/info/exclude where they are missing.
base::Status WriteExcludes(const std::string& dir);

// Returns true iff dir/.git exists (file or folder; a final link is not followed).
bool IsGitRepo(const std::string& dir);

// Returns what `git branch --show-current` prints in the repository at dir (the branch HEAD names,
// "" for a detached HEAD), read from its Git folder without starting Git, when the folder is a
// plain one of this account: .git a folder with objects and refs, no extensions in its settings,
// HEAD a branch below refs/heads with a plain name that is no symbolic reference itself, or a
// commit id. nullopt otherwise: Git must answer.
std::optional<std::string> HeadBranch(const std::string& dir);

// Removes dir and everything below it; a missing dir is success. When that fails, every folder of
// the tree gets mode 0700 and removal is tried once more. Symbolic links are never followed and
// nothing outside the tree is touched.
base::Status RemoveTree(const std::string& dir);

// Gives dir and everything below it the team root's personal modes, never following a symbolic
// link: folders 2770, files 0660 (0770 when the owner may execute them), and the group of dir's
// parent (a personal folder of the team root carries the team's group). Git makes a clone with
// the service's umask; this makes it the team's and no other account's. A group that cannot be
// given is left as it is.
base::Status PersonalModes(const std::string& dir);

// Answer of MkdirPersonal: the folders created, outermost first, and the error if it failed.
// Both can be set: the folders made before a failure are the caller's to remove.
struct MkdirResult {
  std::vector<std::string> created;
  std::optional<base::Error> error;
};

// Creates dir and the missing levels between root (which must exist) and it with the personal
// kind; existing levels stay as they are. Tolerates another request making an upper level at the
// same moment.
MkdirResult MkdirPersonal(const std::string& root, const std::string& dir);

// Returns the last non-empty line of a Git command's standard error in err, or else the first
// line of err's text; at most 200 bytes.
std::string shortGitError(const base::Error& err);

// Returns text, or err's text when text is empty; cut before its first line end and to at most
// 200 bytes (at a character boundary).
std::string firstLine(std::string_view text, const base::Error* err);

}  // namespace dovrel::workcopy
