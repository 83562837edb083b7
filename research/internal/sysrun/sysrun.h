// Units: long-lived background programs that dovreld starts for terminal sessions (the session
// holder) and local runs (the run wrapper), and that keep running when dovreld stops or restarts.
//
// A Runner starts a unit, tells whether it is still active and stops it, with one of two back
// ends chosen at configuration time: transient systemd user services (`systemd-run --user`,
// `systemctl --user`), or process units of our own. A process unit is a set of files in a units
// directory and a supervisor process, `lab sysrun-supervise <Dir>/<unit>.json` (supervise.h):
//
//   <unit>.json  the spec, written here, read and deleted by the supervisor
//   <unit>.pid   "<supervisor pid> <its start time>\n" while the unit lives
//   <unit>.exit  "<exit code>\n" once it has ended
//   <unit>.log   output of the supervisor and the unit's program (removed when empty)
//
// A pid file counts only when its start time matches the process that has its pid now, so a
// reused pid never makes a dead unit look alive; every check removes the stale files it meets.
// The pid file format binds the instance supervisor and installer too, which count and stop
// session units by these files.
//
// Unit names are checked against one pattern wherever they come from, so no name can reach a
// stop as a pattern; stopping several units by a shell pattern is the separate StopMatching.
//
// Runner and Proc are plain values without locks or state in memory: every coordination goes
// through the files, and they may be used from any number of threads at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/process.h"

namespace dovrel::sysrun {

// How long a process unit is given to stop after TERM when its spec names no time (ms).
inline constexpr int64_t kDefaultStopMs = 60000;

// The payload of a failed unit command (err.As<sysrun::Error>()); the base::Error that carries it
// reads "<Args joined by blanks>: <Err>: <Stderr trimmed>" and has Err as its cause.
struct Error {
  std::vector<std::string> Args;  // the command line that failed, program first
  std::string Stderr;             // its standard error, or the tail of a process unit's log
  base::Error Err{""};            // the cause
};

// Returns the base::Error for a failed unit command.
base::Error NewError(std::vector<std::string> args, std::string stderr_text, base::Error cause);

// One request to start a unit.
struct StartSpec {
  std::string Unit;                  // unit name, with or without ".service"
  std::string Description;           // human description
  std::string WorkDir;               // working directory of the program
  std::vector<std::string> Argv;     // the program and its arguments
  std::vector<std::string> Props;    // extra "Key=Value" unit properties (systemd units only)
  std::vector<std::string> PassEnv;  // names of variables of our environment passed into the unit
  base::Duration StopTimeout{0};     // grace between the stop signal and the kill; <= 0 means 60 s
};

// The process-unit back end.
struct Proc {
  std::string Dir;         // absolute, cleaned directory of the unit files
  std::string Supervisor;  // path of the lab program
  // How long a start waits for the supervisor's pid file.
  base::Duration StartWait = std::chrono::seconds(5);
  // How long a stop waits after SIGTERM before it kills a supervisor.
  base::Duration StopWait = std::chrono::seconds(90);

  // Starts the unit and returns once its supervisor runs (or the program has already ended).
  base::Status start(const base::Context& ctx, const StartSpec& spec) const;
  // Returns whether the unit with this short name runs; removes a stale pid file.
  base::Result<bool> isActive(std::string_view name) const;
  // Stops the units whose short names match pattern (a shell pattern) and waits until their
  // supervisors are gone.
  base::Status stop(const base::Context& ctx, std::string_view pattern) const;
  // Removes .log and .exit files unchanged for 14 days, unless their unit is active.
  void pruneLogs() const;
};

// Starts, checks and stops units.
struct Runner {
  std::string SystemdRun = "systemd-run";  // the systemd-run program (path or name)
  std::string Systemctl = "systemctl";     // the systemctl program (path or name)
  std::string RuntimeDir;  // the user manager's runtime directory; empty: /run/user/<our uid>
  // Time limit of each systemd-run and `systemctl is-active` call; <= 0 means 30 s.
  base::Duration Timeout{0};
  // When set, every operation uses process units and the systemd fields are not used.
  std::optional<sysrun::Proc> Proc;

  // Starts the unit and returns once it runs.
  base::Status Start(const base::Context& ctx, const StartSpec& spec) const;
  // Returns whether the unit still runs.
  base::Result<bool> IsActive(const base::Context& ctx, std::string_view unit) const;
  // Stops the unit and waits until it is gone.
  base::Status Stop(const base::Context& ctx, std::string_view unit) const;
  // Stops every unit whose name matches the shell pattern (such as "dovrel-session-*") and
  // waits until they are gone.
  base::Status StopMatching(const base::Context& ctx, std::string_view pattern) const;

 private:
  base::Result<std::string> exec(const base::Context& ctx, base::Duration limit, const std::string& program,
                                 std::vector<std::string> args) const;
  std::vector<std::string> env() const;
  std::string runtimeDir() const;
};

// Returns the arguments of systemd-run for spec.
std::vector<std::string> StartArgs(const StartSpec& spec);

// Returns a short text of a start or stop failure for people: for a unit command's error, the
// last n non-empty lines of its standard error (or its cause's text when there are none); for
// any other error, its own text.
std::string StderrTail(const base::Error& err, int n);

// Returns the start time of pid from /proc (clock ticks since boot, as text), or "" when unknown.
std::string StartTime(pid_t pid);

// Returns the fields of a /proc/<pid>/stat text after the command name (state, parent, group...).
std::vector<std::string> statFields(std::string_view stat);

// Returns true while pid exists and is no zombie.
bool procAlive(pid_t pid);

// Writes data to path + ".tmp" with mode 0600 and renames it over path.
base::Status writeFile0600(const std::string& path, std::string_view data);

// Returns name without one trailing ".service", or "sysrun: bad unit name %q" when the rest is
// empty, "." or "..", or holds anything but letters, digits and ":_.@-".
base::Result<std::string> unitName(std::string_view name);

// A pid file's line.
struct PidLine {
  pid_t pid = 0;
  std::string start;  // start time as text
  bool valid = false;
};

// Splits a pid file's text: exactly two fields, the first a decimal pid greater than 1.
PidLine parsePidLine(std::string_view text);

// Looks up a variable of our environment; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// Returns the looked-up value from this process's environment.
std::optional<std::string> osLookup(std::string_view name);

// Returns the environment of a process unit: PATH (ours, or a default), then LANG, HOME, USER,
// LOGNAME, TMPDIR, XDG_RUNTIME_DIR and the pass names, each once and only when set.
std::vector<std::string> procEnv(const std::vector<std::string>& pass, const EnvLookup& lookup = osLookup);

// Hands a started child to the process's one reaper thread, which reaps it once it ends and
// then calls ended on that thread (ended must not block). However many children are followed,
// they cost one thread, started by the first call.
void reapInBackground(base::Process proc, std::function<void()> ended);

// Returns the last n bytes of the file at path ("" when it cannot be read).
std::string tailFile(const std::string& path, size_t n);

}  // namespace dovrel::sysrun
