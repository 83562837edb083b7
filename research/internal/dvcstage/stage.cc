/*
 * Sets up, empties and drives a DVC repository kept in one directory. Ensure compares the
 * configuration on disk with the wanted settings and calls Run for whatever differs, and Run
 * starts a single dvc process and condenses its outcome into a short error. Ensure has to come
 * first, because Run works inside the directory it creates. No state is held in memory between
 * calls.
 */
#include "research/internal/dvcstage/stage.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/files.h"
#include "base/io.h"
#include "base/process.h"
#include "base/strings.h"
#include "research/internal/dvcstage/dvcfiles.h"

namespace dovrel::dvcstage {

// Can be repeated: when the settings already match, no dvc process starts and the returned list is
// empty.
base::Result<std::vector<std::string>> Stage::Ensure(const base::Context& ctx) const {
  if (base::Status made = base::MkdirAll(Dir, 0750); !made) return base::Fail(made.error());
  std::vector<std::string> fixed;
  std::string out;
  const std::string config = base::Join({Dir, ".dvc", "config"});
  if (!base::Lstat(config)) {
    if (base::Status init = Run(ctx, kSetupTimeout, {"init", "--no-scm", "-q"}, &out); !init) {
      return base::Fail(init.error());
    }
    fixed.push_back("dvc init --no-scm in " + Dir);
  }
  // Read after a possible init, so that a fresh repository's own file is compared. The limit is 16
  // MiB.
  base::Result<std::string> text = base::ReadFileLimited(config, 16 << 20);
  if (!text) return base::Fail(text.error());
  const Config c = ParseConfig(*text);
  const std::pair<std::string, std::string> want[] = {
      {"cache.dir", Cache}, {"cache.type", "hardlink"}, {"core.analytics", "false"}};
  for (const auto& [setting, value] : want) {
    base::CutResult name = base::Cut(setting, ".");
    // An absent setting reads as "", which differs from "hardlink" or "false" and so gets written.
    if (c.Get(name.before, name.after) == value) continue;
    if (base::Status set = Run(ctx, kSetupTimeout, {"config", setting, value}, &out); !set) {
      return base::Fail(set.error());
    }
    fixed.push_back(fmt::format("dvc config {} {}", setting, value));
  }
  return fixed;
}

base::Status Stage::Clean() const {
  base::Result<std::vector<std::string>> names = base::ReadDirNames(Dir);
  if (!names) return base::Fail(names.error());
  for (const std::string& n : *names) {
    // Removing .dvc would lose the repository and its settings, and Ensure would have to run init
    // again.
    if (n == ".dvc" || n == ".dvcignore") continue;
    if (base::Status gone = base::RemoveAll(base::Join(Dir, n)); !gone) return gone;
  }
  return base::Ok();
}

base::Status Stage::Run(const base::Context& ctx, base::Duration limit, const std::vector<std::string>& args,
                        std::string* output) const {
  base::Context limited = ctx.WithTimeout(limit);
  base::ProcessSpec spec;
  spec.program = DVC;
  spec.argv = {DVC};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = Env;
  spec.dir = Dir;
  spec.stdout_to = base::Output::Combined();
  spec.stderr_to = base::Output::Combined();
  spec.cancel = base::CancelMode::kKillChild;
  spec.wait_delay = std::chrono::seconds(5);
  base::Result<base::ProcessResult> ran = base::Run(limited, spec);
  // A failed run may still carry a process result in its error; its output is then kept for the
  // caller. Without one, *output becomes empty.
  const base::ProcessResult* result = ran ? &*ran : ran.error().As<base::ProcessResult>();
  *output = result ? std::string(base::TrimSpace(result->combined)) : "";
  // Must be worked out before Cancel below, which ends the context itself.
  const bool timedOut = !ran && limited.Done() && limited.Err() && limited.Err()->Is(base::kDeadlineExceeded);
  limited.Cancel();
  if (ran) return base::Ok();
  // Messages name just the subcommand, such as "dvc config"; the check avoids indexing an empty
  // list.
  const std::string first = args.empty() ? "" : args[0];
  if (timedOut) return base::Fail(fmt::format("dvc {}: timed out after {}", first, base::FormatDuration(limit)));
  const std::string how = result ? result->exit.String() : ran.error().message();
  return base::Fail(fmt::format("dvc {}: {}: {}", first, how, LastLine(*output)));
}

}  // namespace dovrel::dvcstage
