// The Git runner of work copies.
//
// Every Git command of the service runs through Git::Run: the child gets a fixed, minimal
// environment (ChildEnv) instead of the service's own, neither the system's nor the home's Git
// configuration, every setting that names a program reset (CommandResets, NamedResets: a work
// copy's .git/config is its member's to write, and nothing it names runs as the service), only
// HTTP(S) and local transports, configuration in GIT_CONFIG_* variables, each command has a time limit, and a failure comes back as an error with
// a GitError payload that keeps the arguments, the folder and the standard error. Features that
// start git or dvc with arguments of their own use ChildEnv and the builders Direct, Group and
// Trusted directly.
//
// A Git value is immutable once built and may be used from several threads at once; each command
// has its own child and buffers. Callers serialise commands on one work copy.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"

namespace dovrel::workcopy {

struct CheckoutResult;
struct SyncResult;
struct LocalChanges;

// One Git configuration key and its value, given to every command of a runner.
struct ConfigPair {
  std::string Key;
  std::string Value;
};

// Builds the description of a child that runs program with args in dir with exactly env. What
// happens when the command's context ends is part of the description.
using CmdFunc = std::function<base::ProcessSpec(const std::string& dir,
                                                const std::vector<std::string>& env,
                                                const std::string& program,
                                                const std::vector<std::string>& args)>;

// An ordinary child, killed alone (SIGKILL) when the context ends; its output is read until every
// holder of it has closed it.
base::ProcessSpec Direct(const std::string& dir, const std::vector<std::string>& env,
                         const std::string& program, const std::vector<std::string>& args);

// A child that leads a process group of its own, together with the programs it starts (transport
// programs, the credential helper's shell). When the context ends the whole group gets SIGTERM and,
// 10 s later, SIGKILL if any of it still runs; output that descendants keep open is not
// waited for beyond 10 s after the child's end or the cancellation.
base::ProcessSpec Group(const std::string& dir, const std::vector<std::string>& env,
                        const std::string& program, const std::vector<std::string>& args);

// As Direct, with the user's and the system's Git configuration files ignored.
base::ProcessSpec Trusted(const std::string& dir, const std::vector<std::string>& env,
                          const std::string& program, const std::vector<std::string>& args);

// Returns the address of a repository of the Git host under cloneBase: "<base>/<owner>/<repo>.git".
std::string RepoURL(std::string_view cloneBase, std::string_view owner, std::string_view repo);

// Returns where the service fetches a copy's repository from and pushes it to: RepoURL, or the
// remote "origin" for a repository registered without its owner's or its own name (the
// service registers both for every copy it makes).
std::string RemoteOf(std::string_view cloneBase, std::string_view owner, std::string_view repo);

// Returns the base environment of every git and dvc child: HOME, the allow-listed variables of
// the service's own environment (PATH has a default), GIT_TERMINAL_PROMPT=0, GIT_OPTIONAL_LOCKS=0.
std::vector<std::string> ChildEnv(const std::string& home);

// Code of the error of a command refused because the repository's configuration rewrites
// addresses (url.<base>.insteadOf), which no setting on the command line can undo.
inline constexpr std::string_view kGitConfigRefused = "git_config_refused";

// The settings every command of a Git runner gets first: hooks off, and every setting through
// which a repository's or a home's configuration could have Git run a program, touch a file of
// the service's or use another transport than HTTP(S) or a local path, set to do nothing.
const std::vector<ConfigPair>& CommandResets();

// Returns the resets of the named drivers among names (Git's "config --name-only -z --list"):
// the clean, smudge and process commands of filters (and required false), diff commands and
// text conversions, merge drivers, each emptied.
std::vector<ConfigPair> NamedResets(std::string_view names);

// Payload of the error of a failed Git command (err.As<GitError>()).
struct GitError {
  std::vector<std::string> Args;  // as the caller gave them, without the runner's hooks pair
  std::string Dir;                // where the command ran
  std::string Stderr;             // the whole standard error
  base::Error Err{""};            // how the process ended, or why it could not start

  // Returns the last n non-empty lines of Stderr.
  std::string Tail(int n) const;
  // Returns the error's text: "git <args> (in <dir>): <err>: <last 3 lines of stderr>".
  std::string Error() const;
};

// Returns the last n non-empty lines of text, each trimmed, joined by "\n".
std::string tailLines(std::string_view text, int n);

// Returns tailLines(Stderr, n) of the first GitError in err's chain, or "".
std::string GitStderr(const base::Error& err, int n);

// Code of the error of a Git command that was stopped because its own time limit passed (the
// runner's Timeout, or the limit a caller gave spaceGit); the caller's own context ending is
// not it. err.Is(kGitTimedOut) finds it through wrapping.
inline constexpr std::string_view kGitTimedOut = "git_timed_out";

// Returns whether err, or an error it wraps, is a Git command stopped at its own time limit.
bool GitTimedOut(const base::Error& err);

// Returns why a command run under limited, which is ctx bounded by limit, was stopped before it
// ended: nullopt while limited has not ended; ctx's own error when ctx ended (its client left, its
// deadline passed); else "timed out after <limit>" with code kGitTimedOut. Ask before releasing
// limited.
std::optional<base::Error> GitStopped(const base::Context& ctx, const base::Context& limited,
                                      std::chrono::nanoseconds limit);

// Returns why a command run with Git::Run's limits was stopped before it ended: GitStopped's
// answer, else, when err is the child's end at its stall limit, "timed out after <stall> without
// progress" with code kGitTimedOut; nullopt when it was not stopped.
std::optional<base::Error> GitLimitStopped(const base::Context& ctx, const base::Context& limited,
                                           std::chrono::nanoseconds limit, std::chrono::nanoseconds stall,
                                           const base::Error& err);

// Returns the error of a failed Git command: ge as payload, ge.Error() as text, cause (the
// process error) as cause. stopped, when set, is why the command was stopped (GitStopped): it
// becomes ge.Err, with the process error as its cause, and its code kGitTimedOut marks the whole
// error.
base::Error GitFailure(GitError ge, const base::Error& cause, const std::optional<base::Error>& stopped);

// The most output of one git command that Git::Run takes when its caller names no limit.
inline constexpr size_t kOutputLimit = size_t{64} << 20;

// Runs git for work copies and other features of the service.
struct Git {
  // HOME of every child (the member's home for work copies).
  std::string Home;
  // Time limit of one command; not positive means 10 minutes. A command stopped by it fails
  // with code kGitTimedOut.
  std::chrono::nanoseconds Timeout{0};
  // How long one command may go without progress (base::ProcessSpec::stall_limit: it and the
  // programs it started read, write, compute or move bytes on a TCP socket); not positive means
  // no such limit. A command stopped by it fails with code kGitTimedOut ("timed out after
  // <Stall> without progress"): Git that waits for a FIFO or for a peer that stopped answering
  // ends there, a push that moves goes on within Timeout.
  std::chrono::nanoseconds Stall{0};
  // How children are built; empty means Direct.
  CmdFunc Cmd;
  // Configuration given to every command through the environment, in order.
  std::vector<ConfigPair> Config;

  // Returns the child environment: ChildEnv(Home), the system's and the home's configuration
  // and attributes off, then CommandResets and the configuration pairs.
  std::vector<std::string> env() const;
  // As env, with named (NamedResets) after CommandResets.
  std::vector<std::string> envWith(const std::vector<ConfigPair>& named) const;
  // What the repository's configuration in dir names (includes followed): the resets of its
  // drivers, and a key that rewrites addresses ("" when none), for which commands that reach a
  // remote are refused with kGitConfigRefused.
  struct scanned {
    std::vector<ConfigPair> resets;
    std::string rewrite;
  };
  base::Result<scanned> scanNamed(const base::Context& ctx, const std::string& dir) const;

  // Describes a child with Cmd (or Direct).
  base::ProcessSpec Command(const std::string& dir, const std::vector<std::string>& env,
                            const std::string& program, const std::vector<std::string>& args) const;

  // Runs one git command in dir, after listing the repository's configuration there
  // (scanNamed); returns its standard output without trailing line ends. At most
  // limit bytes of the output are kept and the command is stopped once it writes more, so a
  // caller that answers a bounded part of a large output asks for one byte more than it answers.
  // Without a limit, output (or standard error) past kOutputLimit fails the command ("... output
  // larger than <n> bytes").
  base::Result<std::string> Run(const base::Context& ctx, const std::string& dir,
                                std::vector<std::string> args, size_t limit = static_cast<size_t>(-1)) const;

  // Runs a command that answers by its exit status: 0 is true, 1 is false, others are errors.
  base::Result<bool> ok(const base::Context& ctx, const std::string& dir,
                        std::vector<std::string> args) const;

  // Runs "rev-list --count" with the given revision arguments and reads the number.
  base::Result<long long> count(const base::Context& ctx, const std::string& dir,
                                std::vector<std::string> args) const;

  // Repository operations (repo.h; the records are defined there).

  // Clones url into dir (whose parent must exist and which must not) and checks out branch, new
  // from base or tracking the remote branch of that name; the clone gets the team's personal
  // modes (PersonalModes) and shares its repository files by group. A failure after the clone
  // itself leaves the clone on disk for the caller to remove.
  base::Result<CheckoutResult> Clone(const base::Context& ctx, const std::string& url,
                                     const std::string& dir, const std::string& branch,
                                     const std::string& base) const;
  // Clone's Git commands, before the modes.
  base::Result<CheckoutResult> cloneSteps(const base::Context& ctx, const std::string& url,
                                          const std::string& dir, const std::string& branch,
                                          const std::string& base) const;
  // Writes each configuration pair into the repository's own configuration, in order.
  base::Status WriteConfig(const base::Context& ctx, const std::string& dir) const;
  // Links DVC data in a fresh clone with "dvc checkout". Answers a warning for people, or ""
  // when there is nothing to say; never fails the caller. An empty dvc path means none was found.
  std::string DVCCheckout(const base::Context& ctx, const std::string& dvc, const std::string& dir,
                          const std::string& label) const;
  // Returns whether the tree has uncommitted or untracked changes.
  base::Result<bool> Dirty(const base::Context& ctx, const std::string& dir) const;
  // Fetches from url (the service's address of the repository, never the copy's remote) into
  // the origin remote branches, compares and pushes one branch there. Never fails: every
  // problem is in SyncResult::Error.
  SyncResult Sync(const base::Context& ctx, const std::string& dir, const std::string& branch,
                  const std::string& base, const std::string& url) const;
  // Returns the local changes that removing the copy would lose.
  base::Result<LocalChanges> Inspect(const base::Context& ctx, const std::string& dir) const;
  // Returns the checked-out branch, "" on a detached head.
  base::Result<std::string> CurrentBranch(const base::Context& ctx, const std::string& dir) const;
  // Pushes the run/ tags to url when there are any; answers whether a push was tried.
  base::Result<bool> PushRunTags(const base::Context& ctx, const std::string& dir, const std::string& url) const;
};

}  // namespace dovrel::workcopy
