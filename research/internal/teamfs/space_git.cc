/*
 * Derives a doc space's Git folder from its path alone and runs single git commands as child
 * processes, turning a run that fails into one error with the arguments, the folder and the
 * captured stderr.
 */
#include "research/internal/teamfs/space_git.h"

#include "base/files.h"
#include "base/process.h"
#include "research/internal/workcopy/git.h"

namespace dovrel::teamfs {

std::string gitDirOf(std::string_view teamRoot, std::string_view spacePath) {
  std::string name = "invalid";
  // With root /t, the space /t/projects/p/docs has the parent /t/projects/p, so rel is "p"; a
  // parent elsewhere gives a path that starts with "..".
  if (auto rel = base::Rel(base::Join(teamRoot, "projects"), base::Dir(spacePath)); rel && !rel->starts_with("..")) {
    name = *rel;
  }
  return base::Join(teamRoot, "var/docs-git") + "/" + name + ".git";
}

base::Result<std::string> spaceGit::run(const base::Context& ctx, std::chrono::nanoseconds limit,
                                        const std::vector<std::string>& env, const std::optional<std::string>& input,
                                        std::vector<std::string> args) const {
  if (limit <= std::chrono::nanoseconds::zero()) limit = std::chrono::minutes(2);
  std::vector<std::string> childEnv = workcopy::ChildEnv(Home);
  childEnv.push_back("GIT_CONFIG_GLOBAL=/dev/null");
  childEnv.push_back("GIT_CONFIG_NOSYSTEM=1");
  if (!GitDir.empty()) {
    childEnv.push_back("GIT_DIR=" + GitDir);
    childEnv.push_back("GIT_WORK_TREE=" + WorkTree);
  }
  childEnv.insert(childEnv.end(), env.begin(), env.end());
  // Git takes -c settings before the subcommand, so they lead and args follow; the empty
  // credential.helper clears the list of helpers.
  std::vector<std::string> full = {"-c", "core.hooksPath=/dev/null", "-c", "safe.directory=*", "-c",
                                   "credential.helper="};
  full.insert(full.end(), args.begin(), args.end());
  base::ProcessSpec spec = workcopy::Group(WorkTree, childEnv, "git", full);
  if (input) spec.stdin_from = base::Input::String(*input);
  spec.stdout_to = base::Output::Capture();
  spec.stderr_to = base::Output::Capture();
  base::Context limited = ctx.WithTimeout(limit);
  auto res = base::Run(limited, spec);
  // Asked before limited.Cancel() below, which would itself end the context this call inspects.
  const std::optional<base::Error> stopped = res ? std::nullopt : workcopy::GitStopped(ctx, limited, limit);
  limited.Cancel();
  if (!res) {
    workcopy::GitError ge;
    ge.Args = std::move(args);
    ge.Dir = WorkTree;
    if (const auto* pr = res.error().As<base::ProcessResult>()) ge.Stderr = pr->stderr_text;
    return base::Fail(workcopy::GitFailure(std::move(ge), res.error(), stopped));
  }
  // Strips newlines alone: "a \n\n" becomes "a ".
  std::string out = std::move(res->stdout_text);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace dovrel::teamfs
