#include "research/internal/sysrun/supervise.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "base/files.h"
#include "base/io.h"
#include "base/json.h"
#include "base/process.h"
#include "research/internal/sysrun/sysrun.h"

namespace dovrel::sysrun {
namespace {

using namespace std::chrono_literals;

using Clock = std::chrono::steady_clock;

constexpr auto kTick = 100ms;

void say(const std::string& text) {
  std::string line = "sysrun: " + text + "\n";
  (void)base::WriteAll(2, line);
}

// The spec file that dovreld wrote.
struct procSpec {
  std::string unit;
  std::string description;
  std::string work_dir;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  int64_t stop_timeout_ms = 0;
};

base::Result<procSpec> decodeSpec(const std::string& text) {
  auto doc = base::ParseJSON(text);
  if (!doc) return base::Fail(doc.error());
  procSpec s;
  if (doc->is_null()) return s;
  if (auto st = base::ExpectObject(*doc, "sysrun.procSpec"); !st) return base::Fail(st.error());
  for (auto st : {base::GetString(*doc, "unit", &s.unit), base::GetString(*doc, "description", &s.description),
                  base::GetString(*doc, "work_dir", &s.work_dir), base::GetStrings(*doc, "argv", &s.argv),
                  base::GetStrings(*doc, "env", &s.env), base::GetInt(*doc, "stop_timeout_ms", &s.stop_timeout_ms)}) {
    if (!st) return base::Fail(st.error());
  }
  return s;
}

// The running unit: the main loop's state. Everything here belongs to the one thread.
class unit {
 public:
  unit(pid_t child, Clock::duration stopTime) : child_(child), stopTime_(stopTime) {}

  // Handles a stop request (a signal, or the end of the main program).
  void beginStop() {
    if (stopping_) return;
    stopping_ = true;
    deadline_ = Clock::now() + stopTime_;
    fanOut(SIGTERM);
  }

  // Handles a reaped child.
  void reaped(pid_t pid, int status) {
    if (pid != child_) return;
    code_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    beginStop();
  }

  // Handles a tick of the clock.
  void tick() {
    if (!stopping_) return;
    fanOut(Clock::now() >= deadline_ ? SIGKILL : SIGTERM);
  }

  int code() const { return code_; }
  // Returns whether the stop has begun.
  bool stopping() const { return stopping_; }

 private:
  // Sends sig to every target that has not had it yet: the main program's group, then every
  // group led by a child of ours and every child (orphans we adopted included).
  void fanOut(int sig) {
    send(-child_, sig);
    for (const Child& c : children(::getpid())) {
      if (c.pgid == c.pid) send(-c.pid, sig);
      send(c.pid, sig);
    }
  }

  void send(pid_t target, int sig) {
    auto it = sent_.find(target);
    if (it != sent_.end() && it->second == sig) return;
    sent_[target] = sig;
    ::kill(target, sig);
  }

  pid_t child_;
  Clock::duration stopTime_;
  bool stopping_ = false;
  Clock::time_point deadline_{};
  int code_ = -1;
  std::map<pid_t, int> sent_;  // last signal per target: a group under its negative id
};

// Reaps every child that has ended; returns false once no child is left.
bool reapAll(unit& u) {
  for (;;) {
    int status = 0;
    pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      u.reaped(pid, status);
      continue;
    }
    if (pid == 0) return true;
    if (errno == EINTR) continue;
    return false;  // ECHILD: nothing left of the unit
  }
}

}  // namespace

int Supervise(const std::string& specPath) {
  auto text = base::ReadRegularFile(specPath);
  if (!text) {
    say(text.error().message());
    return 1;
  }
  auto spec = decodeSpec(*text);
  if (!spec || spec->argv.empty()) {
    say(fmt::format("bad spec {}: {}", specPath, spec ? "empty argv" : spec.error().message()));
    return 1;
  }
  // The name comes from a file; it must not lead the unit's own files out of their directory.
  auto name = unitName(spec->unit);
  if (!name) {
    say(fmt::format("bad spec {}: {}", specPath, name.error().message()));
    return 1;
  }
  const std::string dir = base::Dir(specPath);
  const std::string pidPath = dir + "/" + *name + ".pid";
  const std::string exitPath = dir + "/" + *name + ".exit";
  const std::string logPath = dir + "/" + *name + ".log";
  const auto stopTime = std::chrono::milliseconds(spec->stop_timeout_ms > 0 ? spec->stop_timeout_ms : kDefaultStopMs);

  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    say("subreaper: " + base::ErrnoText(errno));
    return 1;
  }
  // Stop signals and child ends arrive through one descriptor; none of them ends us.
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&set, sig);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  base::UniqueFd sigfd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!sigfd) {
    say("signalfd: " + base::ErrnoText(errno));
    return 1;
  }

  if (auto st = writeFile0600(pidPath, std::to_string(::getpid()) + " " + StartTime(::getpid()) + "\n"); !st) {
    say(st.error().message());
    return 1;
  }
  int code = -1;
  auto cleanup = [&] {
    // The exit file goes first: whoever sees the pid file vanish finds the code already there.
    (void)writeFile0600(exitPath, std::to_string(code) + "\n");
    (void)base::Remove(pidPath);
    if (auto st = base::Lstat(logPath); st && S_ISREG(st->st_mode) && st->st_size == 0) (void)base::Remove(logPath);
  };
  (void)base::Remove(specPath);

  auto null = base::Open("/dev/null", O_RDONLY);
  if (!null) {
    say(null.error().message());
    code = 1;
    cleanup();
    return code;
  }
  base::ProcessSpec ps;
  ps.argv = spec->argv;
  ps.program = spec->argv[0];  // as given: no search of PATH
  ps.env = spec->env;
  ps.dir = spec->work_dir;
  ps.new_group = true;
  ps.stdin_from = base::Input::Fd(null->get());
  ps.stdout_to = base::Output::Inherit();
  ps.stderr_to = base::Output::Inherit();
  auto proc = base::Process::Start(ps);
  null->reset();
  if (!proc) {
    say(fmt::format("start {}: {}", spec->argv[0], proc.error().message()));
    code = 127;
    cleanup();
    return code;
  }

  unit u(proc->pid(), stopTime);
  auto nextTick = Clock::now() + kTick;
  for (;;) {
    // Children are reaped here rather than through the Process: adopted orphans end here too.
    if (!reapAll(u)) break;
    // The tick does something only while the unit stops: until then the loop sleeps until a
    // signal or a child's end wakes it, so an idle unit costs no wake-ups at all.
    const bool wasStopping = u.stopping();
    struct pollfd pfd = {sigfd.get(), POLLIN, 0};
    int n;
    if (wasStopping) {
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - Clock::now());
      n = ::poll(&pfd, 1, wait.count() > 0 ? static_cast<int>(wait.count()) : 0);
    } else {
      n = ::ppoll(&pfd, 1, nullptr, nullptr);
    }
    if (n > 0) {
      struct signalfd_siginfo info;
      while (::read(sigfd.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo != SIGCHLD) u.beginStop();
      }
    }
    if (!wasStopping) {
      // The ticks start with the stop.
      nextTick = Clock::now() + kTick;
    } else if (Clock::now() >= nextTick) {
      u.tick();
      nextTick += kTick;
      if (nextTick < Clock::now()) nextTick = Clock::now() + kTick;
    }
  }
  code = u.code();
  cleanup();
  return code;
}

}  // namespace dovrel::sysrun
