#include "research/cmd/dovreld/run.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/context.h"
#include "base/event.h"
#include "base/files.h"
#include "base/memory.h"
#include "base/http/server.h"
#include "research/cmd/dovreld/frame/config.h"
#include "research/cmd/dovreld/server.h"

namespace dovrel::dovreld {

using namespace std::chrono_literals;

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Returns a context that ends at the first SIGINT or SIGTERM. Its thread keeps taking the signals
// until the process ends, so a second signal during the stop sequence does not kill the process.
base::Context signalContext() {
  base::Context ctx = base::Context::Background().WithCancel();
  std::thread([ctx] {
    sigset_t set = stopSignals();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) ctx.Cancel();
    }
  }).detach();
  return ctx;
}

// Waits for every loop in the order in which they were started.
class waitChain {
 public:
  void add(waitFunc w) { waits_.push_back(std::move(w)); }
  void wait() const {
    for (const waitFunc& w : waits_) w();
  }

 private:
  std::vector<waitFunc> waits_;
};

// The one result of the listener task; it never blocks the task.
struct listenerResult {
  std::mutex mu;
  std::optional<base::Status> status;
};

void logRuns(const config& c, const base::Logger& log) {
  if (!c.Runs) return log.Info(c.RunsDisabled);
  const runConfig& r = *c.Runs;
  const workConfig& work = *c.Work;  // runs are never on without work copies
  std::string units = work.Units.Proc ? "proc " + work.Units.Proc->Dir : "systemd";
  log.Info("runs enabled", {{"mode", r.Mode},
                            {"watch", r.WatchInterval},
                            {"lost_after", r.LostAfter},
                            {"stall_after", r.StallAfter},
                            {"pull_timeout", r.PullTimeout},
                            {"remote_root", r.RemoteRoot},
                            {"data_root", r.DataRoot},
                            {"unit_prefix", "dovrel-run-"},
                            {"bin", r.LabBin()},
                            {"units", units},
                            {"systemd_run", r.SystemdRun},
                            {"snapshot_max_file", r.MaxFile}});
  if (!c.RunsModeNote.empty()) log.Warn("runs: " + c.RunsModeNote);
  if (!isExecutable(r.LabBin())) {
    log.Warn("runs: lab is not an executable file; units will fail to start", {{"bin", r.LabBin()}});
  }
}

// The HTTP server's settings: bodies arrive whole (as far as their route reads them) before a
// handler runs.
base::http::ServerOptions serverOptions(const server& s, const base::Logger& log) {
  return base::http::ServerOptions{
      .read_header_timeout = 10s,
      .error_log = [log](std::string_view e) { log.Warn("http server", {{"err", std::string(e)}}); },
      .read_ahead = [&s](const base::http::Request& r) { return s.readAhead(r); },
      .max_body_waits_per_caller = s.cfg.BodyShare,
  };
}

// How often the allocator's free memory is looked at, and how much of it may stay held. Often:
// a burst (a watcher's pass over every run, a large answer) leaves megabytes free that would
// otherwise stay resident until the next look (bench/soak_bench).
constexpr auto kTrimPeriod = 5s;
constexpr size_t kTrimSlack = size_t{4} << 20;

// Hands what the allocator holds free back to the system now and then, so that a service that
// runs for months keeps the footprint of its load rather than of its busiest hour.
waitFunc startTrimming(const base::Context& loops) {
  auto done = std::make_shared<base::Event>();
  std::thread([loops, done] {
    while (!loops.WaitFor(kTrimPeriod)) (void)base::TrimMalloc(kTrimSlack);
    done->Set();
  }).detach();
  return [done] { done->Wait(); };
}

}  // namespace

void blockStopSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

base::Status run(const base::Logger& log) {
  base::Result<config> cfg = loadConfig(ProcessLookup());
  if (!cfg) return base::Fail(cfg.error());

  // No child started from here on may inherit the key; it lives on only in the configuration.
  (void)::unsetenv("DOVREL_SERVICE_KEY");

  std::unique_ptr<server> s = newServer(log, std::move(*cfg));
  base::http::Handler root = s->routes();
  auto http = std::make_shared<base::http::Server>(root, serverOptions(*s, log));

  base::Context signals = signalContext();
  base::Context loops = base::Context::Background().WithCancel();
  waitChain chain;
  const config& c = s->cfg;

  // Background work starts in a fixed order and is awaited in the same order at stop.
  const workConfig* work = c.Work ? &*c.Work : nullptr;
  logWorkConfig(log, Loaded<workConfig>{c.Work, c.WorkDisabled});
  if (s->jobs) chain.add(s->jobs->start(loops));
  if (s->fs) log.Info("file page enabled", {{"root", base::Join({c.Work->TeamRoot, "projects"})}});
  logTermConfig(log, Loaded<termConfig>{c.Term, c.TermDisabled}, work);
  if (s->term) {
    s->term->service.adopt();  // before the listener opens: no request may race the take-over
    chain.add(s->term->service.startReconcile(loops));
  }
  logRuns(c, log);
  if (s->gpu) {
    const gpuConfig& g = *c.Gpu;
    log.Info("gpu enabled", {{"region", g.Region},
                             {"prefix", g.Prefix},
                             {"max", g.MaxInstances},
                             {"idle", g.Idle},
                             {"idle_action", g.IdleAction},
                             {"state_dir", g.StateDir},
                             {"data_root", g.DataRoot},
                             {"save_images", g.SaveImages},
                             {"image_timeout", g.ImageTimeout}});
    chain.add(s->gpu->startLoops(loops));
  } else {
    log.Info(c.GpuDisabled);
  }
  if (s->preview) {
    log.Info("previews enabled", {{"domain", c.Preview->Domain}, {"example", c.Preview->URL("41000")}});
    chain.add(s->preview->startLoop(loops));
  } else {
    log.Info(c.PreviewDisabled);
  }
  if (s->home) chain.add(s->home->startLoop(loops));
  if (s->runs) chain.add(s->runs->startWatch(loops));
  chain.add(startTrimming(loops));

  // The listener task: its result wakes the main task as a signal would.
  base::Context woken = signals.WithCancel();
  auto result = std::make_shared<listenerResult>();
  std::thread([log, http, result, woken, addr = c.Addr, talvora = c.TalvoraBackend.String()] {
    log.Info("dovreld listening", {{"addr", addr}, {"talvora", talvora}});
    base::Status st = base::Ok();
    if (base::Result<std::string> bound = http->Listen(addr); !bound) {
      st = base::Fail(bound.error());
    } else {
      st = http->Serve();
    }
    {
      std::lock_guard<std::mutex> lock(result->mu);
      result->status = st;
    }
    woken.Cancel();
  }).detach();

  woken.Wait();
  if (!signals.Done()) {
    // The listener ended on its own: nothing to drain, so wait for the loops as long as they take.
    loops.Cancel();
    chain.wait();
    std::lock_guard<std::mutex> lock(result->mu);
    return result->status.value_or(base::Ok());
  }

  if (s->term) s->term->service.shutdown();
  loops.Cancel();
  base::Context deadline = base::Context::Background().WithTimeout(10s);
  base::Status shut = http->Shutdown(deadline);

  base::Context loopsEnded = deadline.WithCancel();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread([chain, ended, loopsEnded] {
    chain.wait();
    ended->store(true);
    loopsEnded.Cancel();
  }).detach();
  loopsEnded.Wait();
  if (!ended->load()) log.Warn("background jobs did not stop in time");
  if (!ended->load() || !shut) {
    // Loops or requests still running use the services until the process ends right after.
    (void)s.release();
  }

  if (!shut && !shut.error().Is(base::http::kServerClosed)) return shut;
  return base::Ok();
}

}  // namespace dovrel::dovreld
