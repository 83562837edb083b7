#include "selfhost/internal/super/supervisor.h"

#include "base/record.h"

#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/io.h"
#include "base/json.h"
#include "base/procinfo.h"
#include "base/process.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "selfhost/internal/super/probe.h"

namespace lumbrant::super {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ojson = nlohmann::ordered_json;

// Named, not unnamed: Supervisor::proc, a member of a class other files see, holds one.
namespace supervisor_internal {
// The done signal of one started process: closed once the process has been reaped, with how it
// ended; or closed without an exit when a start failed before a process ran.
struct doneSignal {
  bool closed = false;
  std::optional<base::ExitStatus> exit;
};
}  // namespace supervisor_internal

namespace {

using supervisor_internal::doneSignal;

// How long a component without a probe must run before it counts as ready.
constexpr auto kSurvive = 500ms;
// Pause between two probes of a start.
constexpr auto kProbeEvery = 250ms;

std::string exitText(const doneSignal* done) {
  if (done == nullptr || !done->exit) return "unknown";
  return done->exit->String();
}

// Fills the parts of a child's description that every command of a component shares.
base::ProcessSpec commandSpec(const Component& c, std::vector<std::string> argv) {
  base::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.dir = c.dir;
  if (c.env) {
    spec.env = *c.env;
  } else {
    spec.inherit_env = true;
  }
  return spec;
}

// Replaces a pid file in one rename. It is not flushed to disk: what it names does not outlive a
// reboot either, and a restart should not wait for the disk.
void writePidFile(const std::string& path, const std::string& text) {
  const std::string temp = base::Join(base::Dir(path), "." + base::Base(path) + ".tmp");
  auto fd = base::Open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!fd) return;
  bool ok = static_cast<bool>(base::WriteAll(fd->get(), text));
  fd->reset();
  if (!ok || !base::Rename(temp, path)) (void)base::Remove(temp);
}

}  // namespace

// One component: its file record, its state and its current process. Everything but c is guarded
// by the supervisor's mutex.
struct Supervisor::proc {
  Component c;  // as read from the file; never changed
  Status status;
  Clock::time_point since_mono;  // status.since on the steady clock
  std::shared_ptr<base::Process> process;  // the current process; null before the first start
  std::shared_ptr<doneSignal> done;  // the current process's done signal; null before the first
  bool stop = false;     // the stop signal: closed once, when the component is stopped for good
  bool stopped = false;  // the stop has finished
  bool restart = false;  // set by Restart, taken by the watcher
  std::optional<base::Context> start_ctx;  // the restart in progress, ended by a stop
  std::thread watcher;
  std::thread waiter;  // reaps the current process
};

const base::Record& recordOf(const Status*) {
  static const base::Record r("Status", {
      {"name", &Status::name},
      {"state", &Status::state},
      {"pid", &Status::pid, base::kOmitEmpty},
      {"since", &Status::since, base::kLocalZone},
      {"restarts", &Status::restarts},
      {"last_exit", &Status::last_exit, base::kOmitEmpty},
  });
  return r;
}

ojson ToJSON(const Status& s) { return base::WriteRecord(s); }

base::Result<Status> StatusFromJSON(const nlohmann::json& j) { return base::ReadRecord<Status>(j); }

Supervisor::Supervisor(Settings settings) : settings_(std::move(settings)) {
  if (settings_.stop_wait <= base::Duration::zero()) settings_.stop_wait = 10s;
  if (settings_.backoff_min <= base::Duration::zero()) settings_.backoff_min = 1s;
  if (settings_.backoff_max <= base::Duration::zero()) settings_.backoff_max = 60s;
  if (settings_.stable_after <= base::Duration::zero()) settings_.stable_after = 5min;
  if (settings_.log) {
    log_ = *settings_.log;
  } else {
    log_ = base::Logger(base::Logger::Options{.sink = [](std::string_view) {}});
  }
}

Supervisor::~Supervisor() { Stop(); }

std::string Supervisor::logPath(const proc& p) const {
  return base::Join(settings_.log_dir, p.c.name + ".log");
}

std::string Supervisor::pidPath(const std::string& name) const {
  return base::Join(settings_.pid_dir, name);
}

void Supervisor::setState(proc& p, std::string_view state, std::string_view last_exit) {
  std::lock_guard lock(mu_);
  p.status.state = state;
  p.status.since = base::Now();
  p.since_mono = Clock::now();
  if (!last_exit.empty()) p.status.last_exit = last_exit;
}

Supervisor::proc* Supervisor::find(std::string_view name) {
  std::lock_guard lock(mu_);
  for (auto it = procs_.rbegin(); it != procs_.rend(); ++it) {
    if ((*it)->c.name == name) return it->get();
  }
  return nullptr;
}

base::Status Supervisor::Start(const base::Context& ctx, const std::vector<Component>& components) {
  if (auto s = base::MkdirAll(settings_.log_dir, 0700); !s) return s;
  if (auto s = base::MkdirAll(settings_.pid_dir, 0700); !s) return s;
  for (const Component& c : components) killLeftover(c.name);

  for (const Component& c : components) {
    auto rec = std::make_unique<proc>();
    rec->c = c;
    rec->status.name = c.name;
    rec->status.state = "starting";
    rec->status.since = base::Now();
    rec->since_mono = Clock::now();
    proc& p = *rec;
    {
      std::lock_guard lock(mu_);
      procs_.push_back(std::move(rec));
    }
    base::Status st = startOne(ctx, p);
    if (!st && c.optional && !ctx.Done()) {
      log_.Warn("optional component did not start; retrying", {{"name", c.name}, {"err", st.error()}});
      setState(p, "backoff", st.error().message());
      std::lock_guard lock(mu_);
      if (!p.done) p.done = std::make_shared<doneSignal>(doneSignal{.closed = true});
      st = base::Ok();
    }
    if (st) {
      std::lock_guard lock(mu_);
      if (!p.stop) p.watcher = std::thread([this, &p] { watch(p); });
      continue;
    }
    setState(p, "failed", st.error().message());
    std::vector<proc*> started;
    {
      std::lock_guard lock(mu_);
      for (auto& q : procs_) started.push_back(q.get());
    }
    for (auto it = started.rbegin(); it != started.rend(); ++it) stopProc(**it);
    return base::Fail(base::Error::Wrap(st.error(), c.name));
  }
  return base::Ok();
}

base::Status Supervisor::startOne(const base::Context& ctx, proc& p) {
  const Component& c = p.c;
  const std::string log_path = logPath(p);
  auto log = base::Open(log_path, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!log) return base::Fail(log.error());
  const std::string header = "\n=== " + base::FormatRFC3339(base::Now(), base::Zone::kLocal) +
                             " lumbrantd starts " + c.name + "\n";
  (void)base::WriteAll(log->get(), header);

  for (size_t i = 0; i < c.before.size(); i++) {
    const auto& step = c.before[i];
    if (step.empty()) {
      return base::Fail("before-step " + std::to_string(i + 1) + " has no program (log " + log_path + ")");
    }
    base::ProcessSpec spec = commandSpec(c, step);
    spec.stdout_to = base::Output::Fd(log->get());
    spec.stderr_to = base::Output::Fd(log->get());
    auto r = base::Run(ctx, spec);
    if (!r) {
      return base::Fail(base::Error(base::Base(step[0]) + ": " + r.error().message() + " (log " +
                                    log_path + ")")
                            .WithCause(r.error()));
    }
  }

  base::ProcessSpec spec = commandSpec(c, c.argv);
  spec.new_group = true;
  spec.stdout_to = base::Output::Fd(log->get());
  spec.stderr_to = base::Output::Fd(log->get());
  auto started = base::Process::Start(spec);
  if (!started) return base::Fail(started.error());
  auto process = std::make_shared<base::Process>(std::move(*started));
  const pid_t pid = process->pid();
  auto done = std::make_shared<doneSignal>();

  std::thread previous;
  {
    std::lock_guard lock(mu_);
    previous = std::move(p.waiter);
  }
  if (previous.joinable()) previous.join();
  std::thread waiter([this, process, done] {
    auto st = process->Wait();
    {
      std::lock_guard lock(mu_);
      if (st) done->exit = *st;
      done->closed = true;
    }
    cv_.notify_all();
  });
  {
    std::lock_guard lock(mu_);
    p.process = process;
    p.done = done;
    p.status.pid = pid;
    p.waiter = std::move(waiter);
  }
  writePidFile(pidPath(c.name), std::to_string(pid) + " " + base::ProcessStartTime(pid) + "\n");

  const base::Duration limit = ReadyLimit(c);
  const auto deadline = Clock::now() + limit;
  // Wakes the waits below when the start is cancelled.
  auto wake = ctx.OnDone([this] {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  });
  auto exitedDuringStart = [&] {
    std::lock_guard lock(mu_);
    return base::Fail("exited during start (" + exitText(done.get()) + "; log " + log_path + ")");
  };
  auto cancelled = [&]() -> base::Status {
    kill(p);
    return base::Fail(*ctx.Err());
  };
  // Waits up to d for the process to end or the start to be cancelled; true when either did.
  auto waitEvent = [&](base::Duration d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return done->closed || ctx.Done(); });
  };
  auto isDone = [&] {
    std::lock_guard lock(mu_);
    return done->closed;
  };

  if (c.ready.empty() && waitEvent(kSurvive)) {
    if (isDone()) return exitedDuringStart();
    return cancelled();
  }
  while (!ready(ctx, c)) {
    if (waitEvent(kProbeEvery)) {
      if (isDone()) return exitedDuringStart();
      return cancelled();
    }
    if (Clock::now() >= deadline) {
      kill(p);
      return base::Fail("not ready after " + base::FormatDuration(limit) + " (log " + log_path + ")");
    }
  }
  setState(p, "running");
  log_.Info("component ready", {{"name", c.name}, {"pid", pid}});
  return base::Ok();
}

bool Supervisor::ready(const base::Context& ctx, const Component& c) {
  return Probe(ctx.WithTimeout(3s), c);
}

void Supervisor::watch(proc& p) {
  base::Duration delay = settings_.backoff_min;
  for (;;) {
    std::string exit;
    std::string shown;  // the status's last exit: how the process ended, or why none could start
    bool restart = false;
    Clock::time_point since;
    {
      std::unique_lock lock(mu_);
      std::shared_ptr<doneSignal> done = p.done;
      since = p.since_mono;
      cv_.wait(lock, [&] { return p.stop || (done && done->closed); });
      if (p.stop) return;
      exit = exitText(done.get());
      shown = done->exit || p.status.last_exit.empty() ? exit : p.status.last_exit;
      restart = std::exchange(p.restart, false);
    }
    if (restart || Clock::now() - since > settings_.stable_after) delay = settings_.backoff_min;
    log_.Warn("component exited; restarting", {{"name", p.c.name}, {"exit", exit}, {"in", delay}});
    setState(p, "backoff", shown);
    {
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, delay, [&] { return p.stop; })) return;
    }
    const base::Duration next = std::min(delay * 2, settings_.backoff_max);

    // The restart is not tied to the first start's context; a stop ends it through start_ctx.
    base::Context ctx = base::Context::Background().WithCancel();
    {
      std::lock_guard lock(mu_);
      if (p.stop) return;
      p.status.restarts++;
      p.status.state = "starting";
      p.status.since = base::Now();
      p.since_mono = Clock::now();
      p.start_ctx = ctx;
    }
    base::Status st = startOne(ctx, p);
    ctx.Cancel();
    {
      std::lock_guard lock(mu_);
      p.start_ctx.reset();
    }
    if (!st) {
      log_.Error("component restart failed", {{"name", p.c.name}, {"err", st.error()}});
      std::lock_guard lock(mu_);
      if (!p.stop) {
        p.status.state = "backoff";
        p.status.since = base::Now();
        p.since_mono = Clock::now();
        p.status.last_exit = st.error().message();
      }
      if (!p.done) p.done = std::make_shared<doneSignal>(doneSignal{.closed = true});
    }
    delay = next;
  }
}

void Supervisor::kill(proc& p) {
  std::shared_ptr<base::Process> process;
  std::shared_ptr<doneSignal> done;
  {
    std::lock_guard lock(mu_);
    process = p.process;
    done = p.done;
    if (!process || !done || done->closed) return;
  }
  const Component& c = p.c;
  const base::Duration wait = StopWaitOf(c, settings_.stop_wait);
  if (!c.stop.empty()) {
    // A stop command that hangs must not hold the stop up: it gets the stop wait, then the
    // signals follow as without it.
    base::ProcessSpec spec = commandSpec(c, c.stop);
    spec.new_group = true;
    spec.cancel = base::CancelMode::kKillGroup;
    (void)base::Run(base::Context::Background().WithTimeout(wait), spec);
  }
  auto reaped = [&] { return done->closed; };
  bool ended;
  {
    std::lock_guard lock(mu_);
    ended = reaped();
  }
  if (!ended) {
    if (c.term_main_only) {
      (void)process->Signal(SIGTERM);
    } else {
      (void)process->SignalGroup(SIGTERM);
    }
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, wait, reaped)) {
      lock.unlock();
      (void)process->SignalGroup(SIGKILL);
      // Also by pidfd, in case the program left its group: the wait below must end.
      (void)process->Signal(SIGKILL);
      lock.lock();
      cv_.wait(lock, reaped);
    }
  }
  // Whatever is left of the group after its main process.
  (void)process->SignalGroup(SIGKILL);
  log_.Info("component stopped", {{"name", c.name}});
}

void Supervisor::stopProc(proc& p) {
  std::optional<base::Context> restart_ctx;
  {
    std::unique_lock lock(mu_);
    if (p.stop) {
      cv_.wait(lock, [&] { return p.stopped; });
      return;
    }
    p.stop = true;
    restart_ctx = p.start_ctx;
  }
  cv_.notify_all();
  if (restart_ctx) restart_ctx->Cancel();
  kill(p);
  std::thread watcher;
  {
    std::lock_guard lock(mu_);
    watcher = std::move(p.watcher);
  }
  if (watcher.joinable()) watcher.join();
  // A restart may have started a process just as the stop began.
  kill(p);
  std::thread waiter;
  {
    std::lock_guard lock(mu_);
    waiter = std::move(p.waiter);
    p.status.state = "stopped";
    p.status.since = base::Now();
    p.since_mono = Clock::now();
  }
  if (waiter.joinable()) waiter.join();
  (void)base::Remove(pidPath(p.c.name));
  {
    std::lock_guard lock(mu_);
    p.stopped = true;
  }
  cv_.notify_all();
}

bool Supervisor::Restart(std::string_view name) {
  proc* p = find(name);
  if (p == nullptr) return false;
  {
    std::lock_guard lock(mu_);
    p->restart = true;
  }
  kill(*p);
  return true;
}

void Supervisor::Stop() {
  std::vector<proc*> list;
  {
    std::lock_guard lock(mu_);
    for (auto& p : procs_) list.push_back(p.get());
  }
  for (auto it = list.rbegin(); it != list.rend(); ++it) stopProc(**it);
}

bool Supervisor::StopComponent(std::string_view name) {
  proc* p = find(name);
  if (p == nullptr) return false;
  stopProc(*p);
  return true;
}

std::vector<Status> Supervisor::Statuses() const {
  std::lock_guard lock(mu_);
  std::vector<Status> out;
  out.reserve(procs_.size());
  for (const auto& p : procs_) out.push_back(p->status);
  return out;
}

void Supervisor::killLeftover(const std::string& name) {
  const std::string path = pidPath(name);
  auto text = base::ReadFileLimited(path, 4096);
  if (!text) return;
  (void)base::Remove(path);
  auto fields = base::Fields(*text);
  if (fields.size() != 2) return;
  auto pid = base::ParseInt(fields[0], 10, 32);
  if (!pid || *pid < 2) return;
  // Opened before the start time is compared, so that the handle names the process that was
  // checked even if the pid is reused right after.
  auto handle = base::PidHandle::Open(static_cast<pid_t>(*pid));
  if (!handle) return;
  if (base::ProcessStartTime(static_cast<pid_t>(*pid)) != fields[1]) return;
  log_.Warn("stopping a leftover component", {{"name", name}, {"pid", *pid}});
  (void)base::SignalGroup(static_cast<pid_t>(*pid), SIGTERM);
  handle->WaitExit(settings_.stop_wait);
  (void)base::SignalGroup(static_cast<pid_t>(*pid), SIGKILL);
}

}  // namespace lumbrant::super
