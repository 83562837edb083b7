// Package gitx: the Git runner of project provisioning.
//
// Unlike the work-copy runner, it keeps the service's own environment (without Git's location and
// configuration variables), sends the Gitea administrator token as an HTTP header with every
// request, commits with a fixed identity, and masks the token in its error texts. The token only
// ever travels in the child's environment and the HTTP header, never in a command line or a file.
//
// A Git value is read only once built; several threads may run commands through it at once.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace dovrel::gitx {

// The most output (and standard error) of one command; a command writing more is stopped and fails.
inline constexpr size_t kOutputLimit = size_t{64} << 20;

struct Git {
  std::string Token;  // Gitea administrator token
  std::string Name;   // author and committer name of provisioning commits
  std::string Email;  // author and committer e-mail of those commits

  // Returns the child environment: the service's own without GIT_CONFIG_*, GIT_DIR and
  // GIT_WORK_TREE, then the prompt, identity and configuration entries.
  std::vector<std::string> env() const;

  // Runs git with exactly args in dir ("" keeps the service's folder), bounded only by ctx;
  // returns standard output trimmed at both ends. A failure's text holds the standard error with
  // the token replaced by "<token>". Output past kOutputLimit stops the command and fails it
  // ("... output larger than <n> bytes").
  base::Result<std::string> Run(const base::Context& ctx, const std::string& dir,
                                const std::vector<std::string>& args) const;
};

}  // namespace dovrel::gitx
