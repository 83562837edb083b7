// The home page's running view while its runs write metrics, next to GNU `tail -f` following the
// same files in the same run.
//
// 64 runs are running; each appends 1 MB of metric rows a second (a tenth every 100 ms, rows as
// the metrics logger writes them). The real dovreld (over the stand-in platform's run index) is
// asked GET /dovrel/api/home/running once a second, as the page polls it; the run index gives the
// view its first 50 runs, and `tail -q -n0 -f` follows those same 50 files into /dev/null. Over
// the run the table gives, for dovreld and for tail, the CPU time per MB appended to the followed
// files (from /proc/<pid>/stat) and the bytes they read (from /proc/<pid>/io: rchar, which for
// dovreld also counts its HTTP traffic) per poll against the bytes appended per poll. Each poll
// also checks that every shown run's step moved on.
//
// dovreld, tail and this program (the writer, the platform stand-in and the poller) each run on
// CPUs of their own.
//
//   taskset -c 2-7 build/bench/home_running_bench [--seconds=60] [--cpus=4] [--tail-cpus=5]
//                                                 [--self-cpus=6,7]
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/http/client.h"
#include "base/json.h"
#include "base/process.h"
#include "base/timefmt.h"
#include "bench/benchkit.h"
#include "testkit/fakeplatform/fakeplatform.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 64, kShown = 50;
constexpr size_t kChunk = 100 * 1024;  // per run every 100 ms: 1 MB/s

// Bytes a process read so far through read calls.
double readBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  double v = 0;
  while (in >> key >> v) {
    if (key == "rchar:") return v;
  }
  return 0;
}

std::string runID(int i) {
  char id[32];
  std::snprintf(id, sizeof id, "20260310-12%04d-%04x", i, i);
  return id;
}

// Appends about kChunk bytes of rows to a run's metrics file, steps going on from *step.
void appendRows(int fd, int64_t* step, std::string& buf) {
  buf.clear();
  char row[192];
  while (buf.size() < kChunk) {
    const int64_t s = (*step)++;
    int n = std::snprintf(row, sizeof row,
                          "{\"step\": %lld, \"name\": \"%s\", \"value\": %.9f, \"split\": \"%s\", "
                          "\"ts\": \"2026-03-10T12:00:00+00:00\"}\n",
                          static_cast<long long>(s / 2), s % 2 ? "loss" : "acc", 1.0 / static_cast<double>(s + 1),
                          s % 2 ? "train" : "val");
    buf.append(row, static_cast<size_t>(n));
  }
  (void)::write(fd, buf.data(), buf.size());
}

}  // namespace

int main(int argc, char** argv) {
  long seconds = 60;
  std::string cpus = "4", tailCpus = "5", selfCpus = "6,7";
  for (int i = 1; i < argc; ++i) {
    if (!benchkit::Flag(argv[i], "--seconds=", &seconds) && !benchkit::Flag(argv[i], "--cpus=", &cpus) &&
        !benchkit::Flag(argv[i], "--tail-cpus=", &tailCpus) && !benchkit::Flag(argv[i], "--self-cpus=", &selfCpus)) {
      std::printf("usage: home_running_bench [--seconds=N] [--cpus=LIST] [--tail-cpus=LIST] [--self-cpus=LIST]\n");
      return 2;
    }
  }
  cpu_set_t self;
  CPU_ZERO(&self);
  for (std::string_view part : {std::string_view(selfCpus)}) {
    size_t from = 0;
    while (from <= part.size()) {
      size_t comma = part.find(',', from);
      std::string one(part.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
      if (!one.empty()) CPU_SET(std::atoi(one.c_str()), &self);
      if (comma == std::string_view::npos) break;
      from = comma + 1;
    }
  }
  if (::sched_setaffinity(0, sizeof self, &self) != 0) std::printf("cannot move onto CPUs %s\n", selfCpus.c_str());
  auto tmp = base::MakeTempDir("", "home-running-bench-*");
  if (!tmp) return 1;
  const std::string root = *tmp + "/root", home = *tmp + "/home";
  (void)base::MkdirAll(home, 0755);
  (void)base::MkdirAll(root + "/projects/alpha/code/main", 0755);
  std::ofstream(root + "/projects/alpha/project.yaml") << "version: 1\nname: alpha\ntalvora_project: Alpha\n";

  testkit::fakeplatform::Platform fake;
  if (!fake.Start()) return 1;
  auto seed = testkit::fakeplatform::SeedLocal(fake, "lab", "DEV");
  std::vector<std::string> files;
  std::vector<int> fds;
  const std::string started = base::FormatRFC3339Nano(base::Now(), base::Zone::kUTC);
  for (int i = 0; i < kRuns; ++i) {
    const std::string dir = root + "/projects/alpha/outputs/" + runID(i);
    (void)base::MkdirAll(dir, 0755);
    std::ofstream(dir + "/params.json") << "{\"total_steps\": 100000000}";
    files.push_back(dir + "/metrics.jsonl");
    std::ofstream(files.back()) << "{\"__meta__\": {\"schema\": 1, \"run_id\": \"" << runID(i) << "\"}}\n";
    fds.push_back(::open(files.back().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    fake.PutRow("runs",
                {{"run_id", runID(i)}, {"workspace_id", seed.workspace.id}, {"project", "alpha"},
                 {"name", "run " + std::to_string(i)}, {"mode", "local"}, {"state", "running"}, {"dir", dir},
                 {"started_at", started}},
                "run_id");
  }

  const std::string addr = "127.0.0.1:" + std::to_string(benchkit::FreePort());
  auto d = benchkit::StartPinned(cpus, {DOVREL_BIN_DIR "/dovreld"},
                                 benchkit::DovreldEnv(addr, fake.URL(), fake.service_key(), root, home));
  if (!d) return 1;
  std::vector<std::string> tailArgv = {"tail", "-q", "-n", "0", "-f"};
  for (int i = 0; i < kShown; ++i) tailArgv.push_back(files[i]);
  base::ProcessSpec tailSpec{.argv = {"taskset", "-c", tailCpus}, .program = "/usr/bin/taskset",
                             .env = {"PATH=/usr/bin:/bin"}};
  tailSpec.argv.insert(tailSpec.argv.end(), tailArgv.begin(), tailArgv.end());
  tailSpec.stdout_to = base::Output::Discard();
  auto tail = base::Process::Start(tailSpec);
  if (!tail) {
    std::printf("tail: %s\n", tail.error().message().c_str());
    benchkit::Stop(d);
    return 1;
  }

  base::http::Client client(base::http::ClientOptions{.timeout = 30s, .env_proxy = false});
  auto poll = [&]() -> std::optional<nlohmann::json> {
    base::http::ClientRequest req{.url = "http://" + addr + "/dovrel/api/home/running"};
    req.headers.Set("Authorization", "Bearer " + seed.owner_token);
    auto r = client.Do(base::Context::Background(), req);
    if (!r || r->status != 200) return std::nullopt;
    auto v = base::ParseJSON(r->body);
    if (!v) return std::nullopt;
    return *v;
  };
  const bool up = benchkit::WaitHealthy(client, addr, std::chrono::seconds(10));
  std::optional<nlohmann::json> first = up ? poll() : std::nullopt;
  if (!first || (*first)["runs"].size() != kShown) {
    std::printf("the running view does not answer as expected\n");
    benchkit::Stop(d);
    return 1;
  }

  // The writer appends on its own thread; this thread polls once a second.
  std::atomic<bool> stop{false};
  std::atomic<int64_t> appendedShown{0};
  std::vector<std::atomic<int64_t>> written(kRuns);  // rows written per run
  std::thread writer([&] {
    std::vector<int64_t> steps(kRuns, 0);
    std::string buf;
    for (auto next = Clock::now(); !stop.load(); next += 100ms) {
      for (int i = 0; i < kRuns; ++i) {
        appendRows(fds[i], &steps[i], buf);
        written[i].store(steps[i]);
        if (i < kShown) appendedShown += static_cast<int64_t>(buf.size());
      }
      std::this_thread::sleep_until(next + 100ms);
    }
  });
  const pid_t dp = d->pid(), tp = tail->pid();
  const double cpu0 = benchkit::CpuSeconds(dp), tcpu0 = benchkit::CpuSeconds(tp), rd0 = readBytes(dp), trd0 = readBytes(tp);
  const int64_t app0 = appendedShown.load();
  int polls = 0, stuck = 0;
  std::vector<int64_t> lastStep(kShown, -1);
  double pollMs = 0;
  // A run whose file grew between the end of one poll and the start of the next must show a
  // later step.
  std::vector<int64_t> afterLast(kShown, -1), beforeThis(kShown, 0);
  for (auto next = Clock::now() + 1s; polls < seconds; next += 1s) {
    std::this_thread::sleep_until(next);
    for (int i = 0; i < kShown; ++i) beforeThis[i] = written[i].load();
    Clock::time_point t0 = Clock::now();
    std::optional<nlohmann::json> v = poll();
    pollMs += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    ++polls;
    if (!v) {
      ++stuck;
      continue;
    }
    for (size_t i = 0; i < (*v)["runs"].size() && i < kShown; ++i) {
      const nlohmann::json& p = (*v)["runs"][i]["progress"];
      const int64_t step = p.is_object() ? p["step"].get<int64_t>() : -1;
      if (beforeThis[i] > afterLast[i] && step <= lastStep[i]) ++stuck;
      lastStep[i] = step;
    }
    for (int i = 0; i < kShown; ++i) afterLast[i] = written[i].load();
  }
  const double cpu = benchkit::CpuSeconds(dp) - cpu0, tcpu = benchkit::CpuSeconds(tp) - tcpu0;
  const double rd = readBytes(dp) - rd0, trd = readBytes(tp) - trd0;
  const double mb = static_cast<double>(appendedShown.load() - app0) / (1 << 20);
  stop = true;
  writer.join();
  (void)tail->Signal(SIGTERM);
  (void)tail->Wait();
  benchkit::Stop(d);
  for (int fd : fds) ::close(fd);
  (void)base::RemoveAll(*tmp);

  const double perPoll = mb * (1 << 20) / polls;
  std::printf("home running view: %d runs appending 1 MB/s, %d shown and followed, %d polls, load %s\n", kRuns,
              kShown, polls, benchkit::LoadAverages().c_str());
  std::printf("%-22s %14s %18s %14s\n", "", "CPU ms per MB", "read per poll", "read/appended");
  std::printf("%-22s %14.3f %15.0f KB %14.3f\n", "dovreld (1 poll/s)", cpu * 1000 / mb, rd / polls / 1024, rd / (perPoll * polls));
  std::printf("%-22s %14.3f %15.0f KB %14.3f\n", "tail -f", tcpu * 1000 / mb, trd / polls / 1024, trd / (perPoll * polls));
  std::printf("appended per poll %.0f KB; CPU ratio dovreld/tail %.3f; mean answer %.1f ms; stalled steps %d\n",
              perPoll / 1024, (cpu / mb) / (tcpu / mb), pollMs / polls, stuck);
  return stuck == 0 ? 0 : 1;
}
