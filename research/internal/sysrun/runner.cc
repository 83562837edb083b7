/*
 * Starts, queries and stops units, either with systemd-run and systemctl under the user manager
 * or, when Proc is set, through that object. On the systemd path each operation builds an argument
 * list and hands it to exec, which runs the command with a time limit and a small environment of
 * its own. A failed command comes back as an error whose Error payload keeps the arguments, stderr
 * and cause, and StderrTail later shortens that to something worth showing.
 */
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/process.h"
#include "base/strings.h"
#include "research/internal/sysrun/sysrun.h"

namespace dovrel::sysrun {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kDefaultTimeout = 30s;
// systemctl stop waits until the unit is down, so this leaves room for the 60 seconds that
// stopSeconds grants by default.
constexpr base::Duration kStopTimeout = 90s;
// Bounds the wait for output pipes that a child of systemd-run or systemctl might still hold.
constexpr base::Duration kPipeWait = 5s;

// A unit that is still deactivating counts as active, because its processes may not be gone yet.
constexpr std::array<std::string_view, 5> kActiveStates = {"active", "activating", "deactivating", "reloading",
                                                            "refreshing"};

// Zero or a negative duration means the spec set no stop time, which gives 60 seconds.
std::string stopSeconds(base::Duration d) {
  if (d <= base::Duration::zero()) return "60";
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

base::Error NewError(std::vector<std::string> args, std::string stderr_text, base::Error cause) {
  // The message is built first, since the payload below takes the arguments, stderr and cause by
  // move.
  std::string text = fmt::format("{}: {}: {}", base::Join(args, " "), cause.message(), base::TrimSpace(stderr_text));
  return base::Error(std::move(text))
      .WithCause(cause)
      .WithPayload(Error{std::move(args), std::move(stderr_text), std::move(cause)});
}

base::Result<std::string> unitName(std::string_view name) {
  static const RE2 pattern("^[A-Za-z0-9:_.@-]+$");
  std::string_view shortName = name;
  // Both spellings of a unit yield one name: "a.service" and "a" give "a", while ".service" alone
  // becomes empty and is refused below.
  if (shortName.size() >= 8 && shortName.ends_with(".service")) shortName.remove_suffix(8);
  // The pattern allows dots, so "." and ".." need their own test; a slash never matches, which
  // matters because Supervise builds file names from the result.
  if (shortName.empty() || shortName == "." || shortName == ".." || !RE2::FullMatch(shortName, pattern)) {
    return base::Fail("sysrun: bad unit name " + base::Quote(shortName));
  }
  return std::string(shortName);
}

// Builds the systemd-run command line. With --expand-environment=no a "$" in the command reaches
// the program as written, and --collect unloads the unit even after a failure, so its name can be
// used again.
std::vector<std::string> StartArgs(const StartSpec& spec) {
  std::vector<std::string> args = {"--user",
                                   "--quiet",
                                   "--collect",
                                   "--expand-environment=no",
                                   "--unit=" + spec.Unit,
                                   "--description=" + spec.Description,
                                   "-p",
                                   "WorkingDirectory=" + spec.WorkDir,
                                   "-p",
                                   "KillMode=control-group",
                                   "-p",
                                   "TimeoutStopSec=" + stopSeconds(spec.StopTimeout),
                                   "-p",
                                   "StandardInput=null"};
  for (const std::string& p : spec.Props) args.insert(args.end(), {"-p", p});
  for (const std::string& e : spec.PassEnv) args.insert(args.end(), {"-E", e});
  // Ends the options: a dash in the unit's own command must not be read as one of systemd-run's.
  args.push_back("--");
  args.insert(args.end(), spec.Argv.begin(), spec.Argv.end());
  return args;
}

// Returns the last n non-blank lines of the failed command's stderr, each trimmed: with n = 2,
// "a\n\nb\nc" gives "b\nc". An error without an Error payload gives its plain message.
std::string StderrTail(const base::Error& err, int n) {
  const Error* e = err.As<Error>();
  if (e == nullptr) return err.message();
  std::vector<std::string_view> lines;
  for (std::string_view line : base::Split(base::TrimSpace(e->Stderr), "\n")) {
    line = base::TrimSpace(line);
    if (!line.empty()) lines.push_back(line);
  }
  // The command printed nothing, or no lines were asked for, so the cause has to explain the
  // failure.
  if (n <= 0 || lines.empty()) return e->Err.message();
  if (lines.size() > static_cast<size_t>(n)) lines.erase(lines.begin(), lines.end() - n);
  return base::Join(lines, "\n");
}

std::optional<std::string> osLookup(std::string_view name) {
  const char* v = ::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// ---- Runner ----

std::string Runner::runtimeDir() const {
  if (!RuntimeDir.empty()) return RuntimeDir;
  return "/run/user/" + std::to_string(::getuid());
}

std::vector<std::string> Runner::env() const {
  // An unset PATH and an empty one are treated alike.
  std::string path = osLookup("PATH").value_or("");
  if (path.empty()) path = "/usr/local/bin:/usr/bin:/bin";
  // The user manager is reached through XDG_RUNTIME_DIR, so systemctl --user depends on this
  // entry.
  std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtimeDir(), "PATH=" + path};
  if (std::string lang = osLookup("LANG").value_or(""); !lang.empty()) env.push_back("LANG=" + lang);
  return env;
}

base::Result<std::string> Runner::exec(const base::Context& ctx, base::Duration limit, const std::string& program,
                                       std::vector<std::string> args) const {
  // A limit that is not positive falls back to Timeout, and that in turn to 30 seconds; Start and
  // IsActive pass {} to get this.
  if (limit <= base::Duration::zero()) limit = Timeout;
  if (limit <= base::Duration::zero()) limit = kDefaultTimeout;
  std::vector<std::string> command = {program};
  command.insert(command.end(), args.begin(), args.end());

  base::ProcessSpec ps;
  ps.argv = command;
  ps.env = env();
  ps.dir = "/";
  ps.stdout_to = base::Output::Capture();
  ps.stderr_to = base::Output::Capture();
  ps.cancel = base::CancelMode::kKillChild;
  ps.wait_delay = kPipeWait;
  base::Context limited = ctx.WithTimeout(limit);
  auto res = base::Run(limited, ps);
  limited.Cancel();
  if (!res) {
    // The error carries a ProcessResult when there is output to report. It stays reachable through
    // the cause, where IsActive looks for the stdout of a failed command.
    const base::ProcessResult* r = res.error().As<base::ProcessResult>();
    return base::Fail(NewError(std::move(command), r != nullptr ? r->stderr_text : "", res.error()));
  }
  return std::move(res->stdout_text);
}

base::Status Runner::Start(const base::Context& ctx, const StartSpec& spec) const {
  if (spec.Unit.empty() || spec.Argv.empty()) return base::Fail("sysrun: empty unit or command");
  if (Proc) return Proc->start(ctx, spec);
  if (auto name = unitName(spec.Unit); !name) return base::Fail(name.error());
  auto out = exec(ctx, {}, SystemdRun, StartArgs(spec));
  if (!out) return base::Fail(out.error());
  return base::Ok();
}

base::Result<bool> Runner::IsActive(const base::Context& ctx, std::string_view unit) const {
  auto name = unitName(unit);
  if (!name) return base::Fail(name.error());
  if (Proc) return Proc->isActive(*name);
  auto out = exec(ctx, {}, Systemctl, {"--user", "is-active", "--", std::string(unit)});
  // systemctl ends non-zero for every unit that is not active, so only a silent failure counts.
  std::string text;
  if (out) {
    text = *out;
  } else if (const auto* r = out.error().As<base::ProcessResult>()) {
    text = r->stdout_text;
  }
  std::string_view state = base::TrimSpace(text);
  // Only the first line is the state; without a newline find returns npos and substr keeps
  // everything.
  state = state.substr(0, state.find('\n'));
  // A non-zero exit that printed "inactive" is an answer and returns false; with no state printed,
  // the failure itself is returned.
  if (state.empty() && !out) return base::Fail(out.error());
  return std::find(kActiveStates.begin(), kActiveStates.end(), state) != kActiveStates.end();
}

base::Status Runner::Stop(const base::Context& ctx, std::string_view unit) const {
  auto name = unitName(unit);
  if (!name) return base::Fail(name.error());
  if (Proc) return Proc->stop(ctx, *name);
  auto out = exec(ctx, kStopTimeout, Systemctl, {"--user", "stop", "--", std::string(unit)});
  if (!out) return base::Fail(out.error());
  return base::Ok();
}

// Skips unitName on purpose, as its pattern would refuse the "*" of a glob such as "job-*".
base::Status Runner::StopMatching(const base::Context& ctx, std::string_view pattern) const {
  if (Proc) return Proc->stop(ctx, pattern);
  auto out = exec(ctx, kStopTimeout, Systemctl, {"--user", "stop", "--", std::string(pattern)});
  if (!out) return base::Fail(out.error());
  return base::Ok();
}

}  // namespace dovrel::sysrun
