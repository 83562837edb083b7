// The publish stage: a DVC repository without Git in a directory only the service writes, where
// published data is copied and taken into the shared cache with `dvc add`. Ensure makes and
// repairs it, Clean empties it between intakes, Run runs one `dvc` command in it under a fixed
// environment and time limit.
//
// A Stage is a plain value; one intake uses it at a time.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace dovrel::dvcstage {

// The time limit of `dvc init` and of each `dvc config` that Ensure runs.
inline constexpr base::Duration kSetupTimeout = std::chrono::seconds(60);

struct Stage {
  std::string Dir;               // the stage directory
  std::string Cache;             // the shared cache the stage must use
  std::string DVC;               // absolute path of the dvc program
  std::vector<std::string> Env;  // the whole environment of every dvc process

  // Creates the stage (0750) and makes it a DVC repository that uses Cache with hard links and
  // no analytics; returns a line for each thing it had to fix.
  base::Result<std::vector<std::string>> Ensure(const base::Context& ctx) const;
  // Removes everything in the stage but .dvc and .dvcignore.
  base::Status Clean() const;
  // Runs dvc with args in the stage, killed when limit passes or ctx ends; returns the combined
  // output, trimmed, also on failure (through *output).
  base::Status Run(const base::Context& ctx, base::Duration limit, const std::vector<std::string>& args,
                   std::string* output) const;
};

}  // namespace dovrel::dvcstage
