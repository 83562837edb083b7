// What the instance supervisor costs its users.
//
//   RestartLatency/<probe>/<backoff ms>  a running component is killed (SIGKILL); timed from the
//       kill until its restart is "running" again (the supervisor's "component ready" event).
//       With the real first delay of 1000 ms this is what a user waits after a crash; with 1 ms
//       it is the supervisor's own part (reaping, log and pid files, start, probing). Each
//       iteration uses a fresh supervisor, so every kill is a first crash (no doubled delay).
//       Probes: http (a stand-in HTTP server probed over its Unix socket), exec (a command that
//       succeeds), none (the 500 ms survival rule).
//   IdleCPU  the real lumbrantd with 20 idle stand-in components: CPU time it uses over 60 s
//       once they all run (cpu_percent of one CPU), its threads and resident memory.
#include <signal.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "selfhost/internal/control/control.h"
#include "selfhost/internal/instance/instance.h"
#include "selfhost/internal/super/supervisor.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using lumbrant::super::Component;

const std::string kBin = DOVREL_BIN_DIR;

// Notes when a "component ready" line is logged.
class ReadyWatch {
 public:
  base::Logger logger() {
    return base::Logger(base::Logger::Options{.sink = [this](std::string_view line) {
      if (line.find("msg=\"component ready\"") == std::string_view::npos) return;
      {
        std::lock_guard lock(mu_);
        count_++;
        at_ = Clock::now();
      }
      cv_.notify_all();
    }});
  }
  int count() {
    std::lock_guard lock(mu_);
    return count_;
  }
  // Waits for the ready event after the first n; returns its time.
  Clock::time_point waitBeyond(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ > n; });
    return at_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
  Clock::time_point at_;
};

Component standIn(const std::string& dir, int probe) {
  Component c;
  c.name = "web";
  c.argv = {kBin + "/fakecomponent", "--name=web", "--unix=" + dir + "/web.sock"};
  if (probe == 0) {
    c.ready.unix_socket = dir + "/web.sock";
    c.ready.unix_path = "/health";
  } else if (probe == 1) {
    c.ready.exec = {"/bin/true"};
  }
  return c;
}

void RestartLatency(benchmark::State& state) {
  const int probe = static_cast<int>(state.range(0));
  const auto backoff = std::chrono::milliseconds(state.range(1));
  auto dir = base::MakeTempDir("", "supervisor-bench-*");
  if (!dir) return state.SkipWithError(dir.error().message().c_str());
  for (auto _ : state) {
    ReadyWatch watch;
    lumbrant::super::Supervisor sup(lumbrant::super::Settings{
        .log_dir = *dir + "/log", .pid_dir = *dir + "/pids", .log = watch.logger(), .backoff_min = backoff});
    if (auto s = sup.Start(base::Context::Background(), {standIn(*dir, probe)}); !s) {
      return state.SkipWithError(s.error().message().c_str());
    }
    const int pid = sup.Statuses()[0].pid;
    const auto killed = Clock::now();
    ::kill(pid, SIGKILL);
    const auto ready = watch.waitBeyond(1);
    state.SetIterationTime(std::chrono::duration<double>(ready - killed).count());
    sup.Stop();
  }
  (void)base::RemoveAll(*dir);
}
BENCHMARK(RestartLatency)
    ->ArgNames({"probe", "backoff_ms"})
    ->Args({0, 1000})
    ->Args({1, 1000})
    ->Args({2, 1000})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({2, 1})
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);

// Returns field n (1-based) of /proc/<pid>/stat.
int64_t statField(pid_t pid, int n) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  auto fields = base::Fields(std::string_view(line).substr(line.rfind(')') + 1));
  return std::stoll(std::string(fields[static_cast<size_t>(n - 3)]));
}

int64_t statusValue(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return std::stoll(line.substr(key.size() + 1));
  }
  return 0;
}

void IdleCPU(benchmark::State& state) {
  constexpr int kComponents = 20;
  const auto window = std::chrono::seconds(state.range(0));
  auto dir = base::MakeTempDir("", "supervisor-bench-*");
  if (!dir) return state.SkipWithError(dir.error().message().c_str());
  lumbrant::instance::File file;
  file.state_dir = *dir + "/state";
  file.entry.listen = {"127.0.0.1:0"};
  file.entry.backend = file.entry.frontend = file.entry.dovreld = "127.0.0.1:1";
  for (int i = 0; i < kComponents; i++) {
    const std::string name = "c" + std::to_string(i);
    Component c;
    c.name = name;
    c.argv = {kBin + "/fakecomponent", "--name=" + name, "--unix=" + *dir + "/" + name + ".sock"};
    c.ready.unix_socket = *dir + "/" + name + ".sock";
    c.ready.unix_path = "/health";
    file.components.push_back(c);
  }
  if (auto s = lumbrant::instance::Save(*dir + "/instance.json", file); !s) {
    return state.SkipWithError(s.error().message().c_str());
  }
  base::ProcessSpec spec;
  spec.argv = {kBin + "/lumbrantd", "run", "--instance", *dir + "/instance.json"};
  spec.inherit_env = true;
  auto d = base::Process::Start(spec);
  if (!d) return state.SkipWithError(d.error().message().c_str());
  for (;;) {
    auto st = lumbrant::control::GetStatus(file.ControlPath());
    if (st && st->phase == "running") break;
    if (st && st->phase == "failed") return state.SkipWithError(st->error.c_str());
    std::this_thread::sleep_for(50ms);
  }
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (auto _ : state) {
    const int64_t before = statField(d->pid(), 14) + statField(d->pid(), 15);
    std::this_thread::sleep_for(window);
    const int64_t after = statField(d->pid(), 14) + statField(d->pid(), 15);
    const double cpu = static_cast<double>(after - before) / ticks;
    state.SetIterationTime(static_cast<double>(window.count()));
    state.counters["cpu_ms"] = cpu * 1000;
    state.counters["cpu_percent"] = cpu / static_cast<double>(window.count()) * 100;
  }
  state.counters["threads"] = static_cast<double>(statusValue(d->pid(), "Threads"));
  state.counters["rss_kb"] = static_cast<double>(statusValue(d->pid(), "VmRSS"));
  (void)d->Signal(SIGTERM);
  (void)d->Wait();
  (void)base::RemoveAll(*dir);
}
BENCHMARK(IdleCPU)->ArgName("seconds")->Arg(60)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
