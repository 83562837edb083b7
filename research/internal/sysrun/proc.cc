/*
 * Runs units as detached, supervised processes whose state lives in files of one directory, named
 * after the unit. A start writes the unit's spec, launches the supervisor on it and waits for a
 * pid file naming that supervisor, or for an exit file if it has already ended. Checks and stops
 * find units again through the pid files alone, and believe one only while its pid and start time
 * match a live process, so that a reused pid is not taken for the unit. Pid files that fail this
 * test are removed along the way, and each start also clears out old logs.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <set>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/io.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "research/internal/sysrun/sysrun.h"

namespace dovrel::sysrun {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartPoll = 10ms;
constexpr auto kStopPoll = 20ms;
constexpr auto kPruneAge = std::chrono::hours(14 * 24);
// Bytes of the log quoted in the error when a supervisor ends during its start.
constexpr size_t kLogTail = 2048;

std::string path(const std::string& dir, std::string_view name, std::string_view ext) {
  return dir + "/" + std::string(name) + std::string(ext);
}

// The result is dropped because the file is often absent already, as before a unit's first start.
void removeQuietly(const std::string& p) { (void)base::Remove(p); }

// Returns the pid file's line; the start time is not checked here.
std::optional<PidLine> readPidFile(const std::string& p) {
  // A missing, unreadable or malformed file gives the same empty result, so start simply polls
  // again.
  auto text = base::ReadRegularFile(p);
  if (!text) return std::nullopt;
  PidLine line = parsePidLine(*text);
  if (!line.valid) return std::nullopt;
  return line;
}

bool exists(const std::string& p) { return static_cast<bool>(base::Lstat(p)); }

// Returns true iff the process of a pid file still runs: the same start time, and no zombie (a
// supervisor killed hard stays one until its parent reaps it, with its start time unchanged).
bool running(const PidLine& line) {
  if (!line.valid) return false;
  auto stat = base::ReadFileLimited("/proc/" + std::to_string(line.pid) + "/stat", 4096);
  if (!stat) return false;
  std::vector<std::string> fields = statFields(*stat);
  // The list begins at the state, which is field 3 of the stat line, so index 19 is field 22, the
  // start time. Both sides are compared as text.
  return fields.size() >= 20 && fields[0] != "Z" && fields[19] == line.start;
}

}  // namespace

// Accepts exactly two fields, as in "4242 98765" for pid 4242 with start time 98765. Any other
// text gives a line with valid unset, which running treats as not running.
PidLine parsePidLine(std::string_view text) {
  std::vector<std::string_view> fields = base::Fields(text);
  if (fields.size() != 2) return {};
  // Digits only: the pid is written by us in decimal, never signed or spaced.
  if (fields[0].empty() || fields[0].size() > 10 || fields[0].find_first_not_of("0123456789") != std::string_view::npos) {
    return {};
  }
  // Ten digits at most cannot overflow a long long: 9999999999 converts and is then refused by the
  // range check. Pids 0 and 1 are refused too, since kill takes 0 as the caller's own process
  // group and 1 is init.
  long long pid = std::stoll(std::string(fields[0]));
  if (pid <= 1 || pid > INT32_MAX) return {};
  return PidLine{static_cast<pid_t>(pid), std::string(fields[1]), true};
}

// PATH comes first and has a fallback when unset or empty. Each name is taken once, so a PATH in
// pass changes nothing; names without a value are left out.
std::vector<std::string> procEnv(const std::vector<std::string>& pass, const EnvLookup& lookup) {
  std::string p = lookup("PATH").value_or("");
  if (p.empty()) p = "/usr/local/bin:/usr/bin:/bin";
  std::vector<std::string> env = {"PATH=" + p};
  std::set<std::string, std::less<>> seen = {"PATH"};
  std::vector<std::string> names = {"LANG", "HOME", "USER", "LOGNAME", "TMPDIR", "XDG_RUNTIME_DIR"};
  names.insert(names.end(), pass.begin(), pass.end());
  for (const std::string& name : names) {
    if (!seen.insert(name).second) continue;
    if (auto v = lookup(name)) env.push_back(name + "=" + *v);
  }
  return env;
}

// Writes beside the target and renames, so a reader finds the old text or the whole new one, never
// a part.
base::Status writeFile0600(const std::string& p, std::string_view data) {
  const std::string tmp = p + ".tmp";
  auto fd = base::Open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd) return base::Fail(fd.error());
  // The mode given to open counts only for a new file, so a leftover .tmp is brought to 0600
  // before data goes in.
  if (::fchmod(fd->get(), 0600) != 0) return base::Fail(base::PathError("chmod", tmp, errno));
  if (auto st = base::WriteAll(fd->get(), data); !st) return base::Fail(base::Error::Wrap(st.error(), "write " + tmp));
  // Closed by hand because close can report a late write error; release keeps the owner from
  // closing it again.
  if (::close(fd->release()) != 0) return base::Fail(base::PathError("close", tmp, errno));
  return base::Rename(tmp, p);
}

std::string tailFile(const std::string& p, size_t n) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer.
  auto fd = base::Open(p, O_RDONLY | O_NONBLOCK);
  if (!fd) return "";
  struct stat st;
  // A file of 5000 bytes with n = 2048 is read from offset 2952, possibly in mid-line; a shorter
  // one is read from its start.
  if (::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) > n) {
    ::lseek(fd->get(), st.st_size - static_cast<off_t>(n), SEEK_SET);
  }
  std::string buf(n, '\0');
  ssize_t got = ::read(fd->get(), buf.data(), n);
  if (got <= 0) return "";
  buf.resize(static_cast<size_t>(got));
  return buf;
}

// ---- Proc ----

base::Result<bool> Proc::isActive(std::string_view name) const {
  const std::string pidPath = path(Dir, name, ".pid");
  auto text = base::ReadRegularFile(pidPath);
  if (!text) {
    // No pid file means not active; any other read error is passed on, as it leaves the state
    // unknown.
    if (text.error().Is(base::kNotExist)) return false;
    return base::Fail(text.error());
  }
  if (running(parsePidLine(*text))) return true;
  removeQuietly(pidPath);
  return false;
}

void Proc::pruneLogs() const {
  auto names = base::ReadDirNames(Dir);
  if (!names) return;
  const auto cutoff = std::chrono::system_clock::now() - kPruneAge;
  for (const std::string& name : *names) {
    std::string_view unit;
    if (name.ends_with(".log")) {
      unit = std::string_view(name).substr(0, name.size() - 4);
    } else if (name.ends_with(".exit")) {
      unit = std::string_view(name).substr(0, name.size() - 5);
    } else {
      continue;
    }
    auto st = base::Lstat(Dir + "/" + name);
    if (!st) continue;
    const auto mtime = std::chrono::system_clock::time_point(
        std::chrono::seconds(st->st_mtim.tv_sec) + std::chrono::nanoseconds(st->st_mtim.tv_nsec));
    if (mtime > cutoff) continue;
    // A quiet unit can run on with an old log, so age alone is not enough. If the check fails, the
    // file is kept as well.
    auto active = isActive(unit);
    if (!active || *active) continue;
    removeQuietly(Dir + "/" + name);
  }
}

base::Status Proc::start(const base::Context& ctx, const StartSpec& spec) const {
  auto name = unitName(spec.Unit);
  if (!name) return base::Fail(name.error());
  if (auto st = base::MkdirAll(Dir, 0700); !st) return st;
  if (auto active = isActive(*name); active && *active) {
    return base::Fail(NewError({"start", *name}, "Unit " + *name + ".service already exists.",
                               base::Error("unit exists")));
  }
  pruneLogs();

  nlohmann::ordered_json doc;
  doc["unit"] = *name;
  if (!spec.Description.empty()) doc["description"] = spec.Description;
  doc["work_dir"] = spec.WorkDir;
  doc["argv"] = spec.Argv;
  doc["env"] = procEnv(spec.PassEnv);
  // 1500ms becomes 1500; zero or a negative time takes the default.
  doc["stop_timeout_ms"] = spec.StopTimeout > base::Duration::zero()
                               ? std::chrono::duration_cast<std::chrono::milliseconds>(spec.StopTimeout).count()
                               : kDefaultStopMs;
  auto text = base::MarshalJSON(doc);
  if (!text) return base::Fail(text.error());

  const std::string specPath = path(Dir, *name, ".json");
  const std::string pidPath = path(Dir, *name, ".pid");
  const std::string exitPath = path(Dir, *name, ".exit");
  // Files of an earlier run must go before the launch: an old exit file would make a supervisor
  // that fails at once look like a finished unit.
  removeQuietly(pidPath);
  removeQuietly(exitPath);
  if (auto st = writeFile0600(specPath, *text); !st) return st;

  const std::string logPath = path(Dir, *name, ".log");
  auto log = base::Open(logPath, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (!log) return base::Fail(log.error());

  std::vector<std::string> command = {Supervisor, "sysrun-supervise", specPath};
  base::ProcessSpec ps;
  ps.argv = command;
  ps.program = Supervisor;
  ps.dir = "/";
  // The supervisor gets only the basic variables; those in PassEnv reach the program through the
  // spec.
  ps.env = procEnv({});
  ps.stdin_from = base::Input::Null();
  ps.stdout_to = base::Output::Fd(log->get());
  ps.stderr_to = base::Output::Fd(log->get());
  // A session of its own: the unit leaves our process group and terminal and outlives us.
  ps.new_session = true;
  auto proc = base::Process::Start(ps);
  // The child holds its own copy of the log descriptor, so ours can go.
  log->reset();
  if (!proc) {
    removeQuietly(specPath);
    return base::Fail(NewError(command, "", proc.error()));
  }
  const pid_t supervisor = proc->pid();
  // Reap the supervisor whenever it ends, so that it never lingers as our zombie.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // The flag is shared because the callback may run long after start has returned.
  reapInBackground(std::move(*proc), [ended] { ended->store(true); });

  const auto deadline = std::chrono::steady_clock::now() + StartWait;
  for (;;) {
    // Only the pid just launched counts as started.
    if (auto line = readPidFile(pidPath); line && line->pid == supervisor) return base::Ok();
    if (ended->load()) {
      // The program may have run to its end before we looked; its exit file says so.
      if (exists(exitPath)) return base::Ok();
      removeQuietly(specPath);
      return base::Fail(NewError(command, tailFile(logPath, kLogTail), base::Error("supervisor exited")));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Fail(NewError(command, "", base::Error("supervisor did not start")));
    }
    if (ctx.WaitFor(kStartPoll)) return base::Fail(*ctx.Err());
  }
}

base::Status Proc::stop(const base::Context& ctx, std::string_view unit) const {
  std::string_view pattern = unit;
  if (pattern.size() >= 8 && pattern.ends_with(".service")) pattern.remove_suffix(8);
  // A trial match, so that a malformed pattern fails before any unit is signalled and even when
  // there are none.
  if (auto ok = base::Match(pattern, ""); !ok) return base::Fail(ok.error());

  std::vector<pid_t> pids;
  auto names = base::ReadDirNames(Dir);
  if (names) {
    for (const std::string& name : *names) {
      if (!name.ends_with(".pid")) continue;
      std::string_view shortName = std::string_view(name).substr(0, name.size() - 4);
      auto match = base::Match(pattern, shortName);
      if (!match) return base::Fail(match.error());
      if (!*match) continue;
      const std::string pidPath = Dir + "/" + name;
      auto text = base::ReadRegularFile(pidPath);
      if (!text) continue;
      PidLine line = parsePidLine(*text);
      if (running(line)) {
        ::kill(line.pid, SIGTERM);
        pids.push_back(line.pid);
      } else {
        removeQuietly(pidPath);
      }
    }
  }

  // All units have been signalled by now and share one deadline, so with a StopWait of 20 s three
  // stubborn units take about 20 s, not 60. Once it has passed, each one still alive is killed
  // without further waiting.
  const auto deadline = std::chrono::steady_clock::now() + StopWait;
  for (pid_t pid : pids) {
    while (procAlive(pid)) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid, SIGKILL);
        break;
      }
      // A cancelled wait returns early, but the SIGTERMs are already sent.
      if (ctx.WaitFor(kStopPoll)) return base::Fail(*ctx.Err());
    }
  }
  return base::Ok();
}

}  // namespace dovrel::sysrun
