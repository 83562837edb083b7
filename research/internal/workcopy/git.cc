#include "research/internal/workcopy/git.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/strings.h"

namespace dovrel::workcopy {
namespace {

using namespace std::chrono_literals;

// Variables of the service's environment that reach Git and DVC children, in this order.
constexpr const char* kAllowList[] = {
    "PATH",        "LANG",        "LC_ALL",   "LC_CTYPE",  "http_proxy", "https_proxy",
    "no_proxy",    "all_proxy",   "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY",
};

constexpr auto kDefaultTimeout = 10min;
// How long a cancelled group gets between SIGTERM and SIGKILL, and how long output still held by
// descendants is waited for.
constexpr auto kGroupGrace = 10s;

base::ProcessSpec plain(const std::string& dir, const std::vector<std::string>& env,
                        const std::string& program, const std::vector<std::string>& args) {
  base::ProcessSpec spec;
  spec.argv.reserve(args.size() + 1);
  spec.argv.push_back(program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = env;
  spec.dir = dir;
  spec.cancel = base::CancelMode::kKillChild;
  return spec;
}

}  // namespace

base::ProcessSpec Direct(const std::string& dir, const std::vector<std::string>& env,
                         const std::string& program, const std::vector<std::string>& args) {
  return plain(dir, env, program, args);
}

base::ProcessSpec Group(const std::string& dir, const std::vector<std::string>& env,
                        const std::string& program, const std::vector<std::string>& args) {
  base::ProcessSpec spec = plain(dir, env, program, args);
  spec.new_group = true;
  spec.cancel = base::CancelMode::kTermGroup;
  spec.wait_delay = kGroupGrace;
  return spec;
}

base::ProcessSpec Trusted(const std::string& dir, const std::vector<std::string>& env,
                          const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> with = env;
  with.push_back("GIT_CONFIG_GLOBAL=/dev/null");
  with.push_back("GIT_CONFIG_NOSYSTEM=1");
  return plain(dir, with, program, args);
}

std::string RepoURL(std::string_view cloneBase, std::string_view owner, std::string_view repo) {
  return fmt::format("{}/{}/{}.git", base::TrimRight(cloneBase, "/"), owner, repo);
}

std::string RemoteOf(std::string_view cloneBase, std::string_view owner, std::string_view repo) {
  if (owner.empty() || repo.empty()) return "origin";
  return RepoURL(cloneBase, owner, repo);
}

std::vector<std::string> ChildEnv(const std::string& home) {
  std::vector<std::string> env = {"HOME=" + home};
  for (const char* name : kAllowList) {
    const char* value = std::getenv(name);
    if (std::string_view(name) == "PATH") {
      env.push_back(value != nullptr && *value != '\0' ? std::string("PATH=") + value
                                                       : "PATH=/usr/local/bin:/usr/bin:/bin");
    } else if (value != nullptr) {  // defined, even when empty
      env.push_back(std::string(name) + "=" + value);
    }
  }
  env.push_back("GIT_TERMINAL_PROMPT=0");
  env.push_back("GIT_OPTIONAL_LOCKS=0");
  return env;
}

std::string tailLines(std::string_view text, int n) {
  std::vector<std::string_view> lines;
  for (std::string_view line : base::Split(base::TrimSpace(text), "\n")) {
    line = base::TrimSpace(line);
    if (!line.empty()) lines.push_back(line);
  }
  size_t keep = std::min(lines.size(), static_cast<size_t>(std::max(n, 0)));
  std::vector<std::string_view> last(lines.end() - static_cast<std::ptrdiff_t>(keep), lines.end());
  return base::Join(last, "\n");
}

std::string GitError::Tail(int n) const { return tailLines(Stderr, n); }

std::string GitError::Error() const {
  return fmt::format("git {} (in {}): {}: {}", base::Join(Args, " "), Dir, Err.message(), Tail(3));
}

std::string GitStderr(const base::Error& err, int n) {
  const GitError* ge = err.As<GitError>();
  return ge == nullptr ? std::string() : ge->Tail(n);
}

bool GitTimedOut(const base::Error& err) { return err.Is(kGitTimedOut); }

std::optional<base::Error> GitStopped(const base::Context& ctx, const base::Context& limited,
                                      std::chrono::nanoseconds limit) {
  if (!limited.Done()) return std::nullopt;
  if (auto own = ctx.Err()) return own;
  return base::Error(fmt::format("timed out after {}", base::FormatDuration(limit)), std::string(kGitTimedOut));
}

std::optional<base::Error> GitLimitStopped(const base::Context& ctx, const base::Context& limited,
                                           std::chrono::nanoseconds limit, std::chrono::nanoseconds stall,
                                           const base::Error& err) {
  if (auto why = GitStopped(ctx, limited, limit)) return why;
  if (!err.Is(base::kStalled)) return std::nullopt;
  return base::Error(fmt::format("timed out after {} without progress", base::FormatDuration(stall)),
                     std::string(kGitTimedOut));
}

base::Error GitFailure(GitError ge, const base::Error& cause, const std::optional<base::Error>& stopped) {
  std::string code;
  if (stopped) {
    // The signal that ended the child says less than why it was sent.
    ge.Err = stopped->WithCause(cause);
    if (stopped->Is(kGitTimedOut)) code = kGitTimedOut;
  } else {
    ge.Err = cause;
  }
  std::string text = ge.Error();
  return base::Error(std::move(text), std::move(code)).WithPayload(std::move(ge)).WithCause(cause);
}

const std::vector<ConfigPair>& CommandResets() {
  // Every setting through which a repository's own configuration (which its member writes) or a
  // home's could have Git run a program, read or write a file of the service's, or reach another
  // place than the service's own Git host. Given on the command line, they come after the
  // repository's values; multi-valued lists are emptied by an empty value.
  static const std::vector<ConfigPair> resets = {
      {"core.hooksPath", "/dev/null"},
      {"core.fsmonitor", "false"},
      {"core.sshCommand", "false"},
      {"core.gitProxy", ""},
      {"core.askPass", ""},
      {"core.pager", "cat"},
      {"core.editor", "false"},
      {"sequence.editor", "false"},
      {"core.attributesFile", "/dev/null"},
      {"core.alternateRefsCommand", ""},
      {"credential.helper", ""},
      {"diff.external", ""},
      {"http.cookieFile", ""},
      {"http.saveCookies", "false"},
      {"commit.gpgSign", "false"},
      {"tag.gpgSign", "false"},
      {"push.gpgSign", "false"},
      {"log.showSignature", "false"},
      {"submodule.recurse", "false"},
      {"fetch.recurseSubmodules", "false"},
      {"push.recurseSubmodules", "no"},
      {"gc.auto", "0"},
      {"maintenance.auto", "false"},
      // The service speaks HTTP(S) to its Git host; no other network transport may be named, whatever a
      // protocol.<name>.allow of the repository says.
      {"protocol.allow", "never"},
      {"protocol.http.allow", "always"},
      {"protocol.https.allow", "always"},
      // Local paths: the stand-ins of tests, and an install whose Git host is on disk. A local
      // transport runs git-upload-pack or git-receive-pack, never a program a remote's
      // configuration names (remoteResets).
      {"protocol.file.allow", "always"},
      {"protocol.ext.allow", "never"},
      {"protocol.fd.allow", "never"},
      {"protocol.ssh.allow", "never"},
      {"protocol.git.allow", "never"},
  };
  return resets;
}

std::vector<ConfigPair> NamedResets(std::string_view names) {
  // Keys as Git lists them: section and variable in lower case, the subsection as written.
  std::vector<ConfigPair> out;
  for (std::string_view key : base::Split(names, std::string_view("\0", 1))) {
    size_t first = key.find('.');
    size_t last = key.rfind('.');
    if (first == std::string_view::npos || last == first) continue;
    std::string_view section = key.substr(0, first);
    std::string_view var = key.substr(last + 1);
    std::string name(key.substr(0, last + 1));
    if (section == "filter" && (var == "clean" || var == "smudge" || var == "process")) {
      out.push_back({name + std::string(var), ""});
    } else if (section == "filter" && var == "required") {
      out.push_back({name + "required", "false"});
    } else if (section == "diff" && (var == "command" || var == "textconv")) {
      out.push_back({name + std::string(var), ""});
    } else if (section == "merge" && var == "driver") {
      out.push_back({name + "driver", ""});
    }
  }
  return out;
}

std::vector<std::string> Git::env() const { return envWith({}); }

std::vector<std::string> Git::envWith(const std::vector<ConfigPair>& named) const {
  std::vector<std::string> env = ChildEnv(Home);
  // Neither the machine's nor the home's configuration or attributes: the home may be a
  // person's, who writes it.
  env.push_back("GIT_CONFIG_NOSYSTEM=1");
  env.push_back("GIT_CONFIG_GLOBAL=/dev/null");
  env.push_back("GIT_ATTR_NOSYSTEM=1");
  const std::vector<ConfigPair>& resets = CommandResets();
  // The resets come first, so that the runner's own pairs (its credential helper) follow the
  // emptied lists.
  size_t i = 0;
  auto add = [&](const ConfigPair& p) {
    env.push_back(fmt::format("GIT_CONFIG_KEY_{}={}", i, p.Key));
    env.push_back(fmt::format("GIT_CONFIG_VALUE_{}={}", i, p.Value));
    i++;
  };
  for (const ConfigPair& p : resets) add(p);
  for (const ConfigPair& p : named) add(p);
  for (const ConfigPair& p : Config) add(p);
  env.push_back(fmt::format("GIT_CONFIG_COUNT={}", i));
  return env;
}

base::Result<Git::scanned> Git::scanNamed(const base::Context& ctx, const std::string& dir) const {
  // Drivers (filters, diff and merge drivers) and URL rewrites are named by the repository; the
  // names in force are listed first (includes followed), so that each driver's command is emptied.
  // Only the files are listed: neither the runner's pairs nor resets take part.
  std::vector<std::string> env = ChildEnv(Home);
  env.push_back("GIT_CONFIG_NOSYSTEM=1");
  env.push_back("GIT_CONFIG_GLOBAL=/dev/null");
  base::ProcessSpec spec =
      Direct(dir, env, "git", {"-c", "core.hooksPath=/dev/null", "config", "--includes", "--name-only", "-z", "--list"});
  spec.stdout_to = base::Output::Capture();
  spec.capture_limit = kOutputLimit;
  spec.stop_at_limit = true;
  spec.stall_limit = Stall;  // a FIFO for .git/config waits no longer than any command
  auto res = base::Run(ctx, spec);
  // Outside a repository the list is empty, and "config --list" of no file may exit 1.
  if (!res) {
    const auto* pr = res.error().As<base::ProcessResult>();
    if (pr == nullptr || pr->exit.code != 1) return base::Fail(res.error());
    return scanned{};
  }
  scanned out{.resets = NamedResets(res->stdout_text)};
  for (std::string_view key : base::Split(res->stdout_text, std::string_view("\0", 1))) {
    if (key.starts_with("url.") && (key.ends_with(".insteadof") || key.ends_with(".pushinsteadof"))) {
      out.rewrite = std::string(key);
      break;
    }
  }
  return out;
}

namespace {

// The resets of the programs a local transport would run for the remote a command names: the
// command's first argument after the subcommand that is no option (a remote's name or an
// address: Git looks a configured remote of that very name up either way).
std::vector<ConfigPair> remoteResets(const std::vector<std::string>& args) {
  std::vector<ConfigPair> out;
  bool sub = false;
  for (size_t i = 0; i < args.size(); i++) {
    if (!sub && (args[i] == "-c" || args[i] == "-C")) {
      i++;
      continue;
    }
    if (args[i] == "--" || args[i].starts_with("-")) continue;
    if (!sub) {
      sub = true;
      continue;
    }
    out.push_back({"remote." + args[i] + ".uploadpack", "git-upload-pack"});
    out.push_back({"remote." + args[i] + ".receivepack", "git-receive-pack"});
    break;
  }
  return out;
}

// Whether a command of these arguments reaches a remote address.
bool reachesRemote(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); i++) {
    if (args[i] == "-c" || args[i] == "-C") {
      i++;
      continue;
    }
    if (args[i].starts_with("-")) continue;
    static const std::vector<std::string_view> remote = {"fetch", "push", "pull", "clone", "ls-remote", "remote",
                                                         "submodule", "archive", "fetch-pack", "send-pack"};
    return std::find(remote.begin(), remote.end(), args[i]) != remote.end();
  }
  return false;
}

}  // namespace

base::ProcessSpec Git::Command(const std::string& dir, const std::vector<std::string>& env,
                               const std::string& program,
                               const std::vector<std::string>& args) const {
  return Cmd ? Cmd(dir, env, program, args) : Direct(dir, env, program, args);
}

base::Result<std::string> Git::Run(const base::Context& ctx, const std::string& dir,
                                   std::vector<std::string> args, size_t keep) const {
  auto limit = Timeout > std::chrono::nanoseconds::zero()
                   ? Timeout
                   : std::chrono::duration_cast<std::chrono::nanoseconds>(kDefaultTimeout);
  auto fail = [&](const base::Error& cause, const std::string& stderrText, const std::optional<base::Error>& stopped) {
    GitError ge;
    ge.Args = std::move(args);
    ge.Dir = dir;
    ge.Stderr = stderrText;
    return base::Fail(GitFailure(std::move(ge), cause, stopped));
  };
  base::Context limited = ctx.WithTimeout(limit);
  auto named = scanNamed(limited, dir);
  if (!named) {
    const std::optional<base::Error> stopped = GitLimitStopped(ctx, limited, limit, Stall, named.error());
    limited.Cancel();
    return fail(named.error(), "", stopped);
  }
  if (!named->rewrite.empty() && reachesRemote(args)) {
    // No setting on the command line undoes a rewrite, which could lead the service's
    // credentials or transport anywhere.
    limited.Cancel();
    const std::string why = fmt::format(
        "the repository's Git configuration rewrites addresses ({}); remove it with git config --unset", named->rewrite);
    return fail(base::Error(why, std::string(kGitConfigRefused)), why, std::nullopt);
  }
  if (reachesRemote(args)) {
    std::vector<ConfigPair> more = remoteResets(args);
    named->resets.insert(named->resets.end(), more.begin(), more.end());
  }
  base::ProcessSpec spec = Command(dir, envWith(named->resets), "git", args);
  spec.stdout_to = base::Output::Capture();
  spec.stderr_to = base::Output::Capture();
  const bool bounded = keep != static_cast<size_t>(-1);
  spec.capture_limit = bounded ? keep : kOutputLimit;
  spec.stop_at_limit = true;
  spec.stall_limit = Stall;
  auto res = base::Run(limited, spec);
  const std::optional<base::Error> stopped =
      res ? std::nullopt : GitLimitStopped(ctx, limited, limit, Stall, res.error());
  limited.Cancel();  // releases the time limit at once
  if (!res) {
    const auto* pr = res.error().As<base::ProcessResult>();
    return fail(res.error(), pr != nullptr ? pr->stderr_text : std::string(), stopped);
  }
  // A caller's own limit answers the output cut there (it asked for a byte more than it shows);
  // past the default limit, or with the standard error cut, nothing sound is left to answer.
  if (res->truncated && (!bounded || res->stdout_text.size() < spec.capture_limit)) {
    return fail(base::Error(fmt::format("output larger than {} bytes", spec.capture_limit)), res->stderr_text, stopped);
  }
  std::string out = std::move(res->stdout_text);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

base::Result<bool> Git::ok(const base::Context& ctx, const std::string& dir,
                           std::vector<std::string> args) const {
  auto out = Run(ctx, dir, std::move(args));
  if (out) return true;
  // Only a process that ended normally has an exit status; one ended by a signal is an error, and
  // so is one that was stopped, however it ended.
  const auto* pr = out.error().As<base::ProcessResult>();
  if (pr != nullptr && out.error().Is(base::kExitError) && pr->exit.signal == 0 && pr->exit.code == 1 &&
      !ctx.Done() && !GitTimedOut(out.error())) {
    return false;
  }
  return base::Fail(out.error());
}

base::Result<long long> Git::count(const base::Context& ctx, const std::string& dir,
                                   std::vector<std::string> args) const {
  args.insert(args.begin(), {"rev-list", "--count"});
  auto out = Run(ctx, dir, std::move(args));
  if (!out) return base::Fail(out.error());
  std::string_view text = base::TrimLeft(*out, " \t\r\n\v\f");
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') digits++;
  if (digits == 0) {
    return base::Fail(fmt::format("git rev-list --count: unexpected output {}", base::Quote(*out)));
  }
  return std::strtoll(std::string(text.substr(0, digits)).c_str(), nullptr, 10);
}

}  // namespace dovrel::workcopy
