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
#include "base/procinfo.h"
#include "base/strings.h"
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

// Turns SIGINT and SIGTERM into the end of a context. Its thread keeps taking the signals until
// the watcher is destroyed, so a second signal during the stop sequence does not kill the
// process; the destructor ends and joins the thread.
class signalWatch {
 public:
  signalWatch() : ctx_(base::Context::Background().WithCancel()) {
    thread_ = std::thread([this] {
      sigset_t set = stopSignals();
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (ending_.load()) return;
        ctx_.Cancel();
      }
    });
  }
  ~signalWatch() {
    ending_.store(true);
    // Aimed at the thread alone: every other thread blocks the signal, and the thread takes it
    // through sigwait, so nothing else sees it.
    (void)pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }
  signalWatch(const signalWatch&) = delete;
  signalWatch& operator=(const signalWatch&) = delete;

  // Returns the context that ends at the first signal.
  const base::Context& context() const { return ctx_; }

 private:
  base::Context ctx_;
  std::atomic<bool> ending_{false};
  std::thread thread_;
};

// The steps of the stop, each named: waiting for a loop, for the listener, tearing the services
// down. They run in order on a thread of their own while the main thread keeps the time.
class stopSteps {
 public:
  stopSteps() : state_(std::make_shared<progress>()) {}

  // Adds a step after those added before.
  void add(std::string name, waitFunc w) { state_->steps.push_back({std::move(name), std::move(w)}); }

  // Runs every step, in order, until all have returned or until deadline (time_point::max(): no
  // limit). Returns nothing when all returned; otherwise the names of the step still running and
  // of those not yet begun. Their thread is then left running: the caller ends the process
  // without destructors.
  std::vector<std::string> runUntil(std::chrono::steady_clock::time_point deadline) {
    std::thread worker([state = state_] {
      for (;;) {
        waitFunc w;
        {
          std::lock_guard lock(state->mu);
          if (state->at == state->steps.size()) break;
          w = std::move(state->steps[state->at].wait);
        }
        w();
        w = nullptr;  // what the step holds goes with it
        std::lock_guard lock(state->mu);
        ++state->at;
      }
      state->done.Set();
    });
    const bool ended = deadline == std::chrono::steady_clock::time_point::max() ? (state_->done.Wait(), true)
                                                                               : state_->done.WaitUntil(deadline);
    if (ended) {
      worker.join();
      return {};
    }
    worker.detach();
    std::lock_guard lock(state_->mu);
    std::vector<std::string> left;
    for (size_t i = state_->at; i < state_->steps.size(); ++i) left.push_back(state_->steps[i].name);
    return left;
  }

 private:
  struct step {
    std::string name;
    waitFunc wait;
  };
  struct progress {
    std::mutex mu;
    std::vector<step> steps;
    size_t at = 0;  // the step running, or steps.size() once all returned
    base::Event done;
  };
  std::shared_ptr<progress> state_;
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
      // A member's bodies have a share of their own once whoami has vouched for the credential.
      .body_caller = [&s](const base::http::Request& r) { return s.core ? s.core->checkedCaller(r) : std::string(); },
      .max_body_waits_per_caller = s.cfg.BodyShare,
      .max_connections = s.cfg.MaxConnections,
      // Requests that hang (on Git, on the platform) hold their handler: one member's cannot take
      // every handler from the rest. Half of them, so that the narrower shares of single routes
      // (a quarter for upload chunks) answer first, in their own words.
      .max_handlers_per_caller =
          s.cfg.HandlerShare > 0 ? s.cfg.HandlerShare
                                 : static_cast<size_t>(std::max(1, base::http::DefaultMaxHandlers() / 2)),
      // A client that stops reading its answers is closed, and the handler and memory they hold
      // are freed.
      .write_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(s.cfg.WriteTimeout),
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
  auto thread = std::make_shared<std::thread>([loops] {
    base::TrimMallocUntil(loops, kTrimPeriod, kTrimSlack);
  });
  return [thread] { thread->join(); };
}

// The longest the stop may take, from the signal to the last thread's return
// (DOVRELD_SHUTDOWN_TIMEOUT, a positive duration; 10s when unset).
base::Result<base::Duration> shutdownLimit(const Lookup& lookup) {
  const std::string v = Setting(lookup, "DOVRELD_SHUTDOWN_TIMEOUT");
  if (v.empty()) return base::Duration(10s);
  base::Result<base::Duration> d = base::ParseDuration(v);
  if (!d || *d <= base::Duration::zero()) {
    return base::Fail(fmt::format("DOVRELD_SHUTDOWN_TIMEOUT {} is not a positive duration", base::Quote(v)));
  }
  return d;
}

}  // namespace

void blockStopSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

base::Status run(const base::Logger& log) {
  base::Result<config> cfg = loadConfig(ProcessLookup());
  if (!cfg) return base::Fail(cfg.error());
  base::Result<base::Duration> limit = shutdownLimit(ProcessLookup());
  if (!limit) return base::Fail(limit.error());

  // No child started from here on may inherit the key, and no process that may read this one's
  // /proc files finds it there: it lives on only in the configuration.
  if (base::Status st = base::ForgetEnv("DOVREL_SERVICE_KEY"); !st) return base::Fail(st.error());

  std::unique_ptr<server> s = newServer(log, std::move(*cfg));
  base::http::Handler root = s->routes();
  auto http = std::make_shared<base::http::Server>(root, serverOptions(*s, log));

  signalWatch signals;
  base::Context loops = base::Context::Background().WithCancel();
  // The listener is awaited first at stop, then every loop in the order it started.
  stopSteps steps;
  std::vector<std::pair<std::string, waitFunc>> chain;
  const config& c = s->cfg;

  // Background work starts in a fixed order and is awaited in the same order at stop.
  const workConfig* work = c.Work ? &*c.Work : nullptr;
  logWorkConfig(log, Loaded<workConfig>{c.Work, c.WorkDisabled});
  if (s->jobs) chain.emplace_back("work-copy jobs", s->jobs->start(loops));
  if (s->fs) log.Info("file page enabled", {{"root", base::Join({c.Work->TeamRoot, "projects"})}});
  logTermConfig(log, Loaded<termConfig>{c.Term, c.TermDisabled}, work);
  if (s->term) {
    s->term->service.adopt();  // before the listener opens: no request may race the take-over
    chain.emplace_back("session reconcile", s->term->service.startReconcile(loops));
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
    chain.emplace_back("gpu loops", s->gpu->startLoops(loops));
  } else {
    log.Info(c.GpuDisabled);
  }
  if (s->preview) {
    log.Info("previews enabled", {{"domain", c.Preview->Domain}, {"example", c.Preview->URL("41000")}});
    chain.emplace_back("preview loop", s->preview->startLoop(loops));
  } else {
    log.Info(c.PreviewDisabled);
  }
  if (s->home) chain.emplace_back("home notifier", s->home->startLoop(loops));
  if (s->runs) chain.emplace_back("run watcher", s->runs->startWatch(loops));
  chain.emplace_back("memory trim", startTrimming(loops));

  // The listener task: its result wakes the main task as a signal would.
  base::Context woken = signals.context().WithCancel();
  auto result = std::make_shared<listenerResult>();
  std::thread listener([log, http, result, woken, addr = c.Addr, talvora = c.TalvoraBackend.String()] {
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
  });

  woken.Wait();
  const bool asked = signals.context().Done();
  if (asked && s->term) s->term->service.shutdown();  // bounded on its own
  loops.Cancel();
  // After a signal the rest of the stop has one limit: every thread started above returns within
  // it, or the process ends without running a destructor under those still running. After a
  // listener failure the loops are awaited as long as they take.
  const auto deadline =
      asked ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point::max();
  if (asked) {
    base::Status shut = http->Shutdown(base::Context::Background().WithDeadline(deadline));
    if (!shut && !shut.error().Is(base::http::kServerClosed)) {
      // Handlers that ignore their context still use the services.
      log.Error("dovreld exiting", {{"err", shut.error()}, {"waiting_for", "requests in progress"}});
      base::ExitNow(1);
    }
  }
  steps.add("listener", [&listener] { listener.join(); });
  for (auto& [name, wait] : chain) steps.add(name, std::move(wait));
  // The services go on the same clock: their destructors wait for tasks of their own.
  steps.add("services", [&http, &root, &s] {
    http.reset();
    root = nullptr;
    s.reset();
  });
  if (std::vector<std::string> left = steps.runUntil(deadline); !left.empty()) {
    log.Warn("background jobs did not stop in time", {{"waiting_for", base::Join(left, ", ")}, {"limit", *limit}});
    base::ExitNow(0);
  }

  std::lock_guard<std::mutex> lock(result->mu);
  if (!asked) return result->status.value_or(base::Ok());
  return base::Ok();
}

}  // namespace dovrel::dovreld
