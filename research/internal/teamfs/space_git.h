// The Git side of a doc space that reading its history needs: where the space's Git folder lives
// (outside its work tree, below <team root>/var/docs-git) and the runner of Git commands for one
// space, which sees neither the user's nor the system's Git configuration, runs no hooks, never
// asks for credentials, and runs in a process group of its own that is ended with the command.
//
// Values are immutable; any thread may run commands.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace dovrel::teamfs {

// Returns the Git folder of the doc space whose work tree is spacePath:
// <root>/var/docs-git/<the space's parent relative to <root>/projects>.git, for example
// var/docs-git/<p>.git for projects/<p>/docs; "invalid.git" takes the name's place when the
// parent does not lie below the projects folder. No file is looked at.
std::string gitDirOf(std::string_view teamRoot, std::string_view spacePath);

// Runs Git commands for one doc space.
struct spaceGit {
  std::string Home;      // HOME of the children (the service's home)
  std::string WorkTree;  // where the commands run
  std::string GitDir;    // the space's Git folder; empty: Git finds it from the work tree

  // Runs git with args in the work tree, bounded by limit (2 minutes when not positive) and ctx,
  // with env added to the child's environment and input on its standard input. Returns the
  // standard output without trailing line ends; a failure carries a workcopy::GitError, and a
  // command stopped at limit fails with code workcopy::kGitTimedOut.
  base::Result<std::string> run(const base::Context& ctx, std::chrono::nanoseconds limit,
                                const std::vector<std::string>& env, const std::optional<std::string>& input,
                                std::vector<std::string> args) const;
};

}  // namespace dovrel::teamfs
