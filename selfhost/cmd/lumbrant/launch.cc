// Starting lumbrantd and waiting until the instance runs.
#include <fcntl.h>
#include <signal.h>

#include <ostream>
#include <thread>

#include "base/files.h"
#include "base/io.h"
#include "base/procinfo.h"
#include "base/process.h"
#include "base/strings.h"
#include "selfhost/cmd/lumbrant/commands.h"

namespace lumbrant::cli {

namespace {

// Returns the command line of lumbrantd on the install's instance file.
std::vector<std::string> launchArgs(const std::string& lumbrantd, const product::Layout& layout) {
  // The detached and the foreground start both take their arguments from here, so lumbrantd runs
  // on the same instance file either way.
  return {lumbrantd, "run", "--instance", layout.InstancePath()};
}

}  // namespace

// Starts lumbrantd detached and returns its pid without waiting for it to come up; the caller
// follows with waitRunning. A failure to open the log or /dev/null, or to start the program, comes
// back as the error.
base::Result<pid_t> spawn(const App& app, const std::string& lumbrantd, const product::Layout& layout) {
  const std::string log = base::Join(layout.LogDir(), "lumbrantd.log");
  // O_APPEND keeps the output of earlier starts in front, and 0600 applies when the file is
  // created here.
  auto out = base::Open(log, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!out) return base::Fail(out.error());
  auto null = base::Open("/dev/null", O_RDONLY);
  if (!null) return base::Fail(null.error());
  base::ProcessSpec spec;
  spec.argv = launchArgs(lumbrantd, layout);
  spec.env = app.env.Entries();
  // The working directory of the caller is not held on to, so it can be unmounted or removed while
  // lumbrantd runs.
  spec.dir = "/";
  // A session of its own keeps the terminal's Ctrl+C and hangup away from lumbrantd.
  spec.new_session = true;
  spec.stdin_from = base::Input::Fd(null->get());
  spec.stdout_to = base::Output::Fd(out->get());
  spec.stderr_to = base::Output::Fd(out->get());
  auto child = base::Process::Start(spec);
  if (!child) return base::Fail(child.error());
  // The child is released: it outlives this run, and a zombie of it counts as gone.
  return child->pid();
}

// A pid alone can be reused by another process, so the start time is remembered with it. If the
// process is already gone here, the remembered time is empty and the check answers false from then
// on.
Liveness detachedCheck(pid_t pid) {
  std::string started = base::ProcessStartTime(pid);
  return [pid, started] { return !started.empty() && base::ProcessStartTime(pid) == started; };
}

// Blocks until lumbrantd ends, so there is no polling with waitRunning. A failed start, a failed
// wait and an unsuccessful exit all become exit code 1.
base::Status runForeground(const App& app, const std::string& lumbrantd, const product::Layout& layout) {
  base::ProcessSpec spec;
  spec.argv = launchArgs(lumbrantd, layout);
  spec.env = app.env.Entries();
  // The real streams, also under --quiet: lumbrantd's own output is what the user watches.
  spec.stdout_to = base::Output::Inherit();
  spec.stderr_to = base::Output::Inherit();
  // Started before SIGINT is ignored below: an ignored signal stays ignored across exec, and
  // lumbrantd would inherit that.
  auto child = base::Process::Start(spec);
  if (!child) return base::Fail(Exit(1));
  // Ctrl+C reaches lumbrantd through the terminal; lumbrant waits for it to stop everything.
  ::signal(SIGINT, SIG_IGN);
  auto status = child->Wait();
  if (!status || !status->success()) return base::Fail(Exit(1));
  return base::Ok();
}

// Polls the control socket until the phase is "running" or "failed", the process is found gone, or
// start_wait has passed. An empty alive is allowed and leaves out the check for a process that
// died.
base::Status waitRunning(const App& app, const product::Layout& layout, const Liveness& alive) {
  const auto deadline = std::chrono::steady_clock::now() + app.timings.start_wait;
  int gone = 0;
  std::string last_printed;
  while (std::chrono::steady_clock::now() < deadline) {
    auto status = control::GetStatus(layout.Control());
    // The process is asked about only when the socket gives no answer. It takes three such misses
    // in a row to give up; miss, miss, alive puts the count back to 0.
    if (!status && alive && !alive()) {
      if (++gone == 3) {
        return base::Fail("lumbrantd 启动后马上退出了：" + logTail(base::Join(layout.LogDir(), "lumbrantd.log"), 5));
      }
    } else {
      gone = 0;
    }
    if (status) {
      if (status->phase == "failed") return base::Fail("启动失败：" + status->error);
      if (status->phase == "running") return base::Ok();
      for (const auto& c : status->components) {
        // Remembering the last printed name keeps repeated polls quiet: postgres, postgres,
        // backend prints two lines.
        if (c.state == "starting" && c.name != last_printed) {
          *app.out << "  正在启动 " << c.name << "…\n" << std::flush;
          last_printed = c.name;
        }
      }
    }
    std::this_thread::sleep_for(app.timings.start_poll);
  }
  return base::Fail("5 分钟内没有启动完");
}

// Trimming comes before cutting, so leading blank lines do not produce an empty result.
std::string firstLine(std::string_view text) {
  return std::string(base::Cut(base::TrimSpace(text), "\n").before);
}

// Returns the last n lines, each put on a new indented line so that the result can be appended to
// a message. Trailing newlines are dropped first and do not count as lines; an unreadable file
// gives a fixed placeholder.
std::string logTail(const std::string& path, int n) {
  auto text = base::ReadRegularFile(path);
  if (!text) return "（没有日志）";
  auto lines = base::Split(base::TrimRight(*text, "\n"), "\n");
  // Sizes are compared before subtracting because size_t would wrap: 7 lines with n = 5 start at
  // index 2, 1 line starts at 0.
  size_t from = lines.size() > static_cast<size_t>(n) ? lines.size() - static_cast<size_t>(n) : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) out += "\n  " + std::string(lines[i]);
  return out;
}

}  // namespace lumbrant::cli
