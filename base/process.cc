#include "base/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <unordered_set>

#include "base/duration.h"
#include "base/files.h"
#include "base/procinfo.h"

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace base {

std::string SignalName(int sig) {
  const char* d = sigdescr_np(sig);
  if (d == nullptr) return "signal " + std::to_string(sig);
  std::string name(d);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}

std::string ExitStatus::String() const {
  std::string s = signal != 0 ? "signal: " + SignalName(signal) : "exit status " + std::to_string(code);
  if (core_dumped) s += " (core dumped)";
  return s;
}

// ---- LookPath ----

namespace {

// Checks that path is a file this process may execute.
Status FindExecutable(const std::string& path) {
  auto st = Stat(path);
  if (!st) return Fail(st.error());
  if (S_ISDIR(st->st_mode)) return Fail(ErrnoText(EISDIR));
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0) return Ok();
  // Some sandboxes refuse the check itself; the permission bits then decide.
  if ((errno == ENOSYS || errno == EPERM) && (st->st_mode & 0111) != 0) return Ok();
  return Fail("permission denied", std::string(kPermission));
}

Error ExecError(std::string_view name, Error cause) {
  return Error::Wrap(std::move(cause), "exec: \"" + std::string(name) + "\"");
}

}  // namespace

Result<std::string> LookPath(std::string_view name, std::string_view path_env) {
  std::string file(name);
  if (file.find('/') != std::string::npos) {
    if (auto s = FindExecutable(file); !s) return Fail(ExecError(name, s.error()));
    return file;
  }
  if (!path_env.empty()) {
    size_t start = 0;
    for (;;) {
      size_t colon = path_env.find(':', start);
      std::string_view dir = path_env.substr(start, colon == std::string_view::npos
                                                        ? std::string_view::npos
                                                        : colon - start);
      std::string p = Join(dir.empty() ? "." : dir, file);
      if (FindExecutable(p)) {
        if (!IsAbs(p)) {
          return Fail(ExecError(name, Error("cannot run executable found relative to current "
                                            "directory",
                                            std::string(kExecDot))));
        }
        return p;
      }
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
  }
  return Fail(ExecError(
      name, Error("executable file not found in $PATH", std::string(kExecNotFound))));
}

Status SignalGroup(pid_t pgid, int sig) {
  if (pgid <= 0) return Fail("signal group: bad group id " + std::to_string(pgid));
  if (::kill(-pgid, sig) == 0 || errno == ESRCH) return Ok();
  return Fail(ErrnoError("kill", errno));
}

// ---- Start ----

namespace {

// Applies Go's rule for repeated names: the last entry wins and keeps its position.
std::vector<std::string> DedupEnv(std::vector<std::string> env) {
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> out;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    std::string_view key = *it;
    if (size_t eq = key.find('='); eq != std::string_view::npos) key = key.substr(0, eq);
    if (seen.insert(key).second) out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

struct Pipe {
  UniqueFd read, write;
};

Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Owns the posix_spawn attribute and action objects.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

Result<Process> Process::Start(const ProcessSpec& spec) {
  if (spec.argv.empty()) return Fail("exec: no command");
  std::string program = spec.program;
  if (program.empty()) {
    program = spec.argv[0];
    if (program.find('/') == std::string::npos) {
      const char* path = ::getenv("PATH");
      auto found = LookPath(program, path ? path : "");
      if (!found) return Fail(found.error());
      program = *found;
    }
  }
  // Report a bad directory by its own name rather than as a failure to execute the program.
  if (!spec.dir.empty()) {
    if (auto st = Stat(spec.dir); !st) {
      int e = st.error().As<Errno>() ? st.error().As<Errno>()->value : ENOENT;
      return Fail(PathError("chdir", spec.dir, e));
    }
  }

  if (!spec.terminal.empty() && !spec.new_session) {
    return Fail("exec: a controlling terminal needs a new session");
  }

  Process p;
  SpawnSetup setup;
  auto* actions = setup.actions();
  Pipe in_pipe, out_pipe, err_pipe;
  ProcessSpec streams_only;  // all three streams left alone
  streams_only.stdin_from = Input::Inherit();
  streams_only.stdout_to = streams_only.stderr_to = Output::Inherit();
  const ProcessSpec& io = spec.terminal.empty() ? spec : streams_only;

  if (!spec.terminal.empty()) {
    // The session is made before the file actions run, so the first terminal opened without
    // O_NOCTTY becomes the controlling one.
    ::posix_spawn_file_actions_addopen(actions, 0, spec.terminal.c_str(), O_RDWR, 0);
    ::posix_spawn_file_actions_adddup2(actions, 0, 1);
    ::posix_spawn_file_actions_adddup2(actions, 0, 2);
  }

  switch (io.stdin_from.kind) {
    case Input::Kind::kNull:
      ::posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
      break;
    case Input::Kind::kInherit:
      break;
    case Input::Kind::kFd:
      ::posix_spawn_file_actions_adddup2(actions, io.stdin_from.fd, 0);
      break;
    case Input::Kind::kPipe: {
      auto pp = MakePipe();
      if (!pp) return Fail(pp.error());
      in_pipe = std::move(*pp);
      ::posix_spawn_file_actions_adddup2(actions, in_pipe.read.get(), 0);
      break;
    }
  }

  const bool shared = io.stdout_to.kind == Output::Kind::kPipe &&
                      io.stderr_to.kind == Output::Kind::kPipe && io.stdout_to.combined &&
                      io.stderr_to.combined && !io.stdout_to.keep && !io.stderr_to.keep;
  auto set_output = [&](const Output& o, int target, Pipe& pipe) -> Status {
    switch (o.kind) {
      case Output::Kind::kDiscard:
        ::posix_spawn_file_actions_addopen(actions, target, "/dev/null", O_WRONLY, 0);
        break;
      case Output::Kind::kInherit:
        break;
      case Output::Kind::kFd:
        ::posix_spawn_file_actions_adddup2(actions, o.fd, target);
        break;
      case Output::Kind::kPipe: {
        if (shared && target == 2) {
          ::posix_spawn_file_actions_adddup2(actions, out_pipe.write.get(), 2);
          break;
        }
        auto pp = MakePipe();
        if (!pp) return Fail(pp.error());
        pipe = std::move(*pp);
        ::posix_spawn_file_actions_adddup2(actions, pipe.write.get(), target);
        break;
      }
    }
    return Ok();
  };
  if (auto s = set_output(io.stdout_to, 1, out_pipe); !s) return Fail(s.error());
  if (auto s = set_output(io.stderr_to, 2, err_pipe); !s) return Fail(s.error());
  // Whatever a library opened without O_CLOEXEC must not reach the child either.
  ::posix_spawn_file_actions_addclosefrom_np(actions, 3);
  if (!spec.dir.empty()) ::posix_spawn_file_actions_addchdir_np(actions, spec.dir.c_str());

  auto* attr = setup.attr();
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (spec.new_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    ::posix_spawnattr_setpgroup(attr, 0);
  }
  ::posix_spawnattr_setflags(attr, flags);
  // The child starts with every signal at its default and none blocked, whatever this process
  // ignores or blocks for its own signal handling.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(attr, &none);
  ::posix_spawnattr_setsigdefault(attr, &all);

  std::vector<std::string> env;
  if (spec.inherit_env) {
    for (char** e = environ; e != nullptr && *e != nullptr; e++) env.emplace_back(*e);
  }
  env.insert(env.end(), spec.env.begin(), spec.env.end());
  env = DedupEnv(std::move(env));
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  std::vector<std::string> args = spec.argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid;
  int rc = ::posix_spawn(&pid, program.c_str(), actions, attr, argv.data(), envp.data());
  if (rc != 0) return Fail(PathError("fork/exec", program, rc));
  p.pid_ = pid;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    int e = errno;
    // Without a handle we cannot wait safely; do not leave the child running unsupervised.
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return Fail(ErrnoError("pidfd_open", e));
  }
  p.pidfd_.reset(pidfd);
  p.stdin_ = std::move(in_pipe.write);
  p.stdout_ = std::move(out_pipe.read);
  p.stderr_ = std::move(err_pipe.read);
  return p;
}

// ---- Waiting and signals ----

Result<std::optional<ExitStatus>> Process::Reap(bool block) {
  if (exit_) return exit_;
  siginfo_t info{};
  for (;;) {
    int options = WEXITED | (block ? 0 : WNOHANG);
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
                 options) == 0) {
      break;
    }
    if (errno == EINTR) continue;
    return Fail(ErrnoError("wait", errno));
  }
  if (info.si_pid == 0) return std::optional<ExitStatus>();  // still running (WNOHANG)
  ExitStatus st;
  if (info.si_code == CLD_EXITED) {
    st.code = info.si_status;
  } else {
    st.signal = info.si_status;
    st.core_dumped = info.si_code == CLD_DUMPED;
  }
  exit_ = st;
  return exit_;
}

Result<ExitStatus> Process::Wait() {
  auto r = Reap(true);
  if (!r) return Fail(r.error());
  return **r;
}

Result<std::optional<ExitStatus>> Process::TryWait() { return Reap(false); }

Status Process::Signal(int sig) {
  if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) == 0 || errno == ESRCH) {
    return Ok();
  }
  return Fail(ErrnoError("kill", errno));
}

Status Process::SignalGroup(int sig) { return base::SignalGroup(pid_, sig); }

// ---- Run ----

namespace {

// Writes to a pipe whose reader may be gone without letting SIGPIPE end this process: the
// signal is blocked for the write and, when the write raised it, taken off this thread again.
ssize_t WriteNoSigpipe(int fd, const char* p, size_t n) {
  sigset_t pipe_set, old, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t w = ::write(fd, p, n);
  int e = errno;
  if (w < 0 && e == EPIPE && !was_pending) {
    struct timespec zero {};
    ::sigtimedwait(&pipe_set, nullptr, &zero);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return w;
}

// Tells a child that has made no progress for its stall limit (ProcessSpec::stall_limit).
class StallWatch {
 public:
  using Clock = std::chrono::steady_clock;

  StallWatch(std::chrono::nanoseconds limit, pid_t pid) : limit_(limit), pid_(pid) {
    if (!on()) return;
    every_ = std::clamp<std::chrono::nanoseconds>(limit_ / 10, std::chrono::milliseconds(10), std::chrono::seconds(1));
    work_ = ProcessTreeWork(pid_);
    moved_ = Clock::now();
    next_ = moved_ + every_;
  }

  bool on() const { return limit_.count() > 0; }
  // When to look again.
  Clock::time_point next() const { return next_; }
  // Looks when it is time to: returns true once nothing has changed for the limit.
  bool Stalled() {
    const auto now = Clock::now();
    if (now < next_) return false;
    next_ = now + every_;
    const uint64_t work = ProcessTreeWork(pid_);
    if (work != work_) {
      work_ = work;
      moved_ = now;
      return false;
    }
    return now - moved_ >= limit_;
  }
  Error Why() const { return Error("no progress for " + FormatDuration(limit_), std::string(kStalled)); }

 private:
  std::chrono::nanoseconds limit_;
  pid_t pid_;
  std::chrono::nanoseconds every_{0};
  uint64_t work_ = 0;
  Clock::time_point moved_, next_;
};

// Appends to a capture buffer up to the limit; returns false when bytes were dropped.
bool Keep(std::string& buf, const char* p, size_t n, size_t limit) {
  size_t room = buf.size() < limit ? limit - buf.size() : 0;
  buf.append(p, std::min(room, n));
  return n <= room;
}

}  // namespace

Result<ProcessResult> Run(const Context& ctx, const ProcessSpec& spec) {
  if (spec.cancel != CancelMode::kKillChild && !spec.new_group && !spec.new_session) {
    return Fail("exec: a group cancel mode needs a new process group");
  }
  if (auto err = ctx.Err()) return Fail(*err);
  auto started = Process::Start(spec);
  if (!started) return Fail(started.error());
  Process& proc = *started;

  // The context's end wakes the poll below through an eventfd; the callback owns a reference so
  // that a late call finds the descriptor alive.
  auto wake = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake->valid()) {
    int e = errno;
    (void)proc.Signal(SIGKILL);
    (void)proc.Wait();
    return Fail(ErrnoError("eventfd", e));
  }
  Context::Registration reg = ctx.OnDone([wake] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(wake->get(), &one, sizeof one);
  });

  ProcessResult res;
  res.pid = proc.pid();
  std::string_view to_feed = spec.stdin_from.data;
  if (proc.stdin_pipe().valid()) {
    int fl = ::fcntl(proc.stdin_pipe().get(), F_GETFL);
    ::fcntl(proc.stdin_pipe().get(), F_SETFL, fl | O_NONBLOCK);
    if (to_feed.empty()) proc.stdin_pipe().reset();
  }

  using Clock = std::chrono::steady_clock;
  bool exited = false;
  bool canceled = false;        // ctx ended (or the child stalled) and the cancel action was taken
  bool cancel_landed = false;   // ... and it reached a running child
  bool delay_armed = false;
  bool delay_fired = false;
  bool io_cut = false;          // pipes closed by the wait delay while still open
  bool overflowed = false;      // stopped by stop_at_limit
  Clock::time_point delay_deadline;
  std::optional<Error> wait_err;
  std::optional<Error> stalled;  // why the child was ended at its stall limit
  StallWatch stall(spec.stall_limit, proc.pid());

  auto arm_delay = [&] {
    if (spec.wait_delay.count() > 0 && !delay_armed) {
      delay_armed = true;
      delay_deadline = Clock::now() + spec.wait_delay;
    }
  };
  auto read_into = [&](UniqueFd& fd, const Output& o) {
    char buf[65536];
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) return;
    if (n <= 0) {
      fd.reset();
      return;
    }
    auto len = static_cast<size_t>(n);
    if (o.keep) {
      std::string& own = (&o == &spec.stdout_to) ? res.stdout_text : res.stderr_text;
      if (!Keep(own, buf, len, spec.capture_limit)) res.truncated = true;
    }
    if (o.combined && !Keep(res.combined, buf, len, spec.capture_limit)) res.truncated = true;
    if (res.truncated && spec.stop_at_limit && !overflowed) {
      // Reading the rest only to drop it could take without end: stop the writer instead.
      overflowed = true;
      if (!exited) {
        if (spec.cancel == CancelMode::kKillChild) {
          (void)proc.Signal(SIGKILL);
        } else {
          (void)proc.SignalGroup(SIGKILL);
        }
      }
      proc.stdin_pipe().reset();
      proc.stdout_pipe().reset();
      proc.stderr_pipe().reset();
    }
  };

  for (;;) {
    UniqueFd& in = proc.stdin_pipe();
    UniqueFd& out = proc.stdout_pipe();
    UniqueFd& err = proc.stderr_pipe();
    if (exited && !in.valid() && !out.valid() && !err.valid()) break;

    struct pollfd fds[5];
    int nfds = 0;
    int i_wake = -1, i_pid = -1, i_in = -1, i_out = -1, i_err = -1;
    auto add = [&](int fd, short events) {
      fds[nfds] = {fd, events, 0};
      return nfds++;
    };
    if (!canceled) i_wake = add(wake->get(), POLLIN);
    if (!exited) i_pid = add(proc.pidfd(), POLLIN);
    if (in.valid()) i_in = add(in.get(), POLLOUT);
    if (out.valid()) i_out = add(out.get(), POLLIN);
    if (err.valid()) i_err = add(err.get(), POLLIN);

    std::optional<Clock::time_point> wake_at;
    if (delay_armed && !delay_fired) wake_at = delay_deadline;
    if (!canceled && !exited && stall.on()) wake_at = wake_at ? std::min(*wake_at, stall.next()) : stall.next();
    int timeout = -1;
    if (wake_at) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake_at - Clock::now());
      timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX));
    }
    int n = ::poll(fds, static_cast<nfds_t>(nfds), timeout);
    if (n < 0 && errno != EINTR) {
      // Nothing sensible is left to wait on; end the child so that it does not outlive us.
      int e = errno;
      (void)proc.Signal(SIGKILL);
      (void)proc.Wait();
      return Fail(ErrnoError("poll", e));
    }

    const bool woken = n > 0 && i_wake >= 0 && fds[i_wake].revents != 0;
    if (!woken && !canceled && !exited && stall.on() && stall.Stalled()) stalled = stall.Why();
    if (woken || (stalled && !canceled)) {
      canceled = true;
      int rc = -1;
      switch (spec.cancel) {
        case CancelMode::kKillChild:
          rc = static_cast<int>(::syscall(SYS_pidfd_send_signal, proc.pidfd(), SIGKILL, nullptr, 0));
          break;
        case CancelMode::kKillGroup:
          rc = ::kill(-proc.pid(), SIGKILL);
          break;
        case CancelMode::kTermGroup:
          rc = ::kill(-proc.pid(), SIGTERM);
          break;
      }
      // A child or group that is already gone has finished on its own: no cancellation to report.
      cancel_landed = rc == 0 && !exited;
      arm_delay();
    }
    if (n > 0 && i_pid >= 0 && fds[i_pid].revents != 0) {
      auto st = proc.Wait();
      exited = true;
      if (st) {
        res.exit = *st;
      } else {
        wait_err = st.error();
      }
      arm_delay();
    }
    if (n > 0 && i_in >= 0 && fds[i_in].revents != 0) {
      ssize_t w = WriteNoSigpipe(in.get(), to_feed.data(), std::min<size_t>(to_feed.size(), 65536));
      if (w > 0) to_feed.remove_prefix(static_cast<size_t>(w));
      // A reader that went away is no failure: the child did not want the rest.
      if ((w < 0 && errno != EINTR && errno != EAGAIN) || to_feed.empty()) in.reset();
    }
    if (n > 0 && i_out >= 0 && fds[i_out].revents != 0 && out.valid()) read_into(out, spec.stdout_to);
    if (n > 0 && i_err >= 0 && fds[i_err].revents != 0 && err.valid()) read_into(err, spec.stderr_to);

    if (delay_armed && !delay_fired && Clock::now() >= delay_deadline) {
      delay_fired = true;
      if (canceled && spec.cancel == CancelMode::kTermGroup) {
        // The whole group ends, not the child alone: a helper the child started (a transport, a
        // credential helper's shell) must not outlive a cancelled command.
        (void)proc.SignalGroup(SIGKILL);
      } else if (!exited) {
        (void)proc.Signal(SIGKILL);
      }
      // Descendants may hold the pipes for ever; stop waiting for them.
      if (in.valid() || out.valid() || err.valid()) io_cut = true;
      in.reset();
      out.reset();
      err.reset();
    }
  }

  std::optional<Error> ctx_err = stalled ? stalled : canceled ? ctx.Err() : std::nullopt;
  auto fail = [&](Error e) {
    e = e.WithPayload(res);
    if (ctx_err) e = e.WithCause(*ctx_err);
    return Fail(std::move(e));
  };
  if (wait_err) return fail(*wait_err);
  if (overflowed) return res;
  if (!res.exit.success()) return fail(Error(res.exit.String(), std::string(kExitError)));
  if (cancel_landed && ctx_err) return fail(*ctx_err);
  if (io_cut) {
    return fail(Error("exec: WaitDelay expired before I/O complete", std::string(kWaitDelay)));
  }
  return res;
}

}  // namespace base
