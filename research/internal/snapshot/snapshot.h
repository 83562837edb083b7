// Package snapshot: the exact code of a run, recorded as a Git commit and tag.
//
// Take turns the working tree of one repository (staged and unstaged edits, new files that are
// not ignored, deletions) into a commit built in a temporary index, tags it run/<run id> and
// pushes the tag to origin. The user's index, HEAD, branches and working tree stay exactly as
// they were. Files above a size limit stay out of the tree and are recorded with size and digest
// instead; the lock and environment files at the top of the repository are recorded with their
// digests. A failed push is only a warning: the work copy's automatic push sends every run tag
// again later.
//
// Functions keep no state; several may run at once, also on one repository (each has its own
// temporary index). The caller serialises snapshots of one work copy with its path lock.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "research/internal/dovrelapi/run.h"
#include "research/internal/workcopy/git.h"

namespace dovrel::snapshot {

// What Take is asked.
struct Opts {
  std::string Home;    // HOME of every git child
  std::string Member;  // fallback author and committer name; part of the tag message
  std::string Issue;   // the work copy's issue key, part of the tag message; may be empty
  std::string RunID;   // the tag is run/<RunID>
  // The largest file taken into the snapshot; not positive means 10 MiB.
  int64_t MaxFile = 0;
  // Time limit of the tag push; not positive means 120 s.
  base::Duration PushTimeout{0};
  // How long a git child may go without progress (workcopy::Git::Stall): a repository whose Git
  // waits for what never comes (a FIFO for HEAD, a host that stopped answering) ends the
  // snapshot there, with code workcopy::kGitTimedOut. Not positive: no such limit.
  base::Duration Stall{0};
  // How git children are built; empty means workcopy::Direct.
  workcopy::CmdFunc Cmd;
  // Where the tag is pushed: the service's address of the repository, never the copy's remote,
  // with the configuration of that push (the credential helper). Empty: no push (the
  // autopush's later).
  std::string PushURL;
  std::vector<workcopy::ConfigPair> PushConfig;
};

// What Take made.
struct Result {
  // The repository's record in the run's manifest. Take fills everything but gitea_repo, with
  // dir the last element of the repository's path; both lists are never absent.
  dovrelapi::RunRepo Repo;
  // Why no snapshot was taken (a missing folder, no repository, no commit yet), for people;
  // empty when one was taken.
  std::string Skipped;
  // The note that the tag push failed and will be retried; empty otherwise.
  std::string Warning;
};

// Snapshots the repository whose top directory is dir. An error means no snapshot can be made
// and the run must not start ("<name>: tag run/<id> already exists", "<name>: <cause>"); a result
// with Skipped set means there is nothing to snapshot and the run goes on.
base::Result<Result> Take(const base::Context& ctx, const std::string& dir, const Opts& opts);

// Returns the commit a checkout's HEAD names (40 or 64 lower-case hex digits), or "" when dir is
// no repository or HEAD names nothing. Only g's Home and Cmd are used; the repository may belong
// to another account.
std::string MainBranch(const base::Context& ctx, const workcopy::Git& g, const std::string& dir);

// Returns true iff a file name at a repository's top is one of the recorded lock and environment
// files (uv.lock, requirements*.txt, pyproject.toml, ...).
bool IsLockFile(std::string_view name);

}  // namespace dovrel::snapshot
