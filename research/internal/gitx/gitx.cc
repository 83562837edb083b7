/*
 * Builds the environment for a git child process, runs git in it with both outputs captured, and
 * turns a failed or cut-off run into one error text. Run calls env() anew for each command, so a
 * change to the process environment reaches the next command. Neither method changes the Git
 * value.
 */
#include "research/internal/gitx/gitx.h"

#include <unistd.h>

#include <fmt/format.h>

#include "base/process.h"
#include "base/strings.h"

extern char** environ;

namespace dovrel::gitx {

std::vector<std::string> Git::env() const {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; e++) {
    std::string_view entry = *e;
    // An inherited GIT_DIR would point git away from the dir that Run sets, and inherited
    // GIT_CONFIG_KEY_n entries could clash with the numbered ones below.
    if (entry.starts_with("GIT_CONFIG_") || entry.starts_with("GIT_DIR=") ||
        entry.starts_with("GIT_WORK_TREE=")) {
      continue;
    }
    env.emplace_back(entry);
  }
  // An empty credential.helper keeps any helper away: the header is the only credential.
  std::vector<std::string> ours = {
      "GIT_TERMINAL_PROMPT=0",
      "GIT_CONFIG_NOSYSTEM=1",
      "GIT_AUTHOR_NAME=" + Name,
      "GIT_AUTHOR_EMAIL=" + Email,
      "GIT_COMMITTER_NAME=" + Name,
      "GIT_COMMITTER_EMAIL=" + Email,
      "GIT_CONFIG_COUNT=3",
      "GIT_CONFIG_KEY_0=http.extraHeader",
      "GIT_CONFIG_VALUE_0=Authorization: token " + Token,
      "GIT_CONFIG_KEY_1=credential.helper",
      "GIT_CONFIG_VALUE_1=",
      "GIT_CONFIG_KEY_2=advice.detachedHead",
      "GIT_CONFIG_VALUE_2=false",
  };
  // A new pair needs a higher GIT_CONFIG_COUNT: git reads indexes 0 to COUNT-1, so with 3 a pair
  // numbered 3 is ignored.
  env.insert(env.end(), ours.begin(), ours.end());
  return env;
}

base::Result<std::string> Git::Run(const base::Context& ctx, const std::string& dir,
                                   const std::vector<std::string>& args) const {
  base::ProcessSpec spec;
  spec.argv.push_back("git");
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = env();
  spec.dir = dir;
  spec.stdout_to = base::Output::Capture();
  spec.stderr_to = base::Output::Capture();
  spec.capture_limit = kOutputLimit;
  spec.stop_at_limit = true;
  auto res = base::Run(ctx, spec);
  // A result can be present yet truncated; partial output is never returned as success.
  if (res && !res->truncated) return std::string(base::TrimSpace(res->stdout_text));
  std::string stderrText;
  // Null when the error carries no process result; stderrText then stays empty.
  if (const auto* pr = res ? &*res : res.error().As<base::ProcessResult>()) {
    stderrText = std::string(base::TrimSpace(pr->stderr_text));
  }
  if (!Token.empty()) stderrText = base::ReplaceAll(stderrText, Token, "<token>");
  const std::string why = res ? fmt::format("output larger than {} bytes", kOutputLimit) : res.error().message();
  return base::Fail(fmt::format("git {} (in {}): {}: {}", base::Join(args, " "), dir, why, stderrText));
}

}  // namespace dovrel::gitx
