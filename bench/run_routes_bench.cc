// The read routes that a page and `lab` call about runs, as runs pile up.
//
// A project holds N run folders of one work copy (manifests as the run wrapper leaves them; one
// in five failed with a few hundred lines of output), and the stand-in platform's run index holds
// a finished row for each, none marked seen. The real dovreld (runs on, local mode) answers, one
// request at a time, after its first watcher pass has settled:
//   GET /dovrel/api/runs?work_copy=<id>            the 50 newest
//   GET /dovrel/api/runs/{id}?work_copy=<id>       a run picked at random
//   GET /dovrel/api/lineage/tree?project=demo
//   GET /dovrel/api/home/waiting                   every finished run of the index is unseen
// The table gives p50 and p99 per route and size, and dovreld's CPU time per request (the routes
// are asked in blocks, one route at a time; the stand-in platform's own time is not in it); a
// route that stays flat as runs accumulate shows about the same figures for every size. dovreld runs on its own CPUs, this program (the
// load and the platform stand-in) on others.
//
//   build/bench/run_routes_bench [--sizes=200,5000] [--requests=300] [--cpus=2,3] [--self-cpus=4,5]
//                                [--dovreld=PATH (another build, to compare)]
//                                [--watch=DURATION (the run watcher's interval; the service's default)]
//                                [--seen (every run marked seen beforehand)]
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/http/client.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "bench/benchkit.h"
#include "bench/demo_copy.h"
#include "testkit/fakeplatform/fakeplatform.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using benchkit::kDemoCopyID;

std::string runID(int i) {
  char id[32];
  std::snprintf(id, sizeof id, "202603%02d-%02d%02d%02d-%04x", 1 + i / 3600 % 28, i / 60 % 60 % 24, i % 60, i % 60,
                i % 65536);
  return id;
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct routeFigures {
  std::string name;
  std::vector<double> ms;
  int wrong = 0;
  double cpuMs = 0;  // dovreld's CPU time per request
};

// Lays out n runs below outputs and their index rows on the platform; returns the ids.
std::vector<std::string> buildRuns(testkit::fakeplatform::Platform& fake, const std::string& workspaceID,
                                   const std::string& outputs, int n) {
  std::vector<std::string> ids;
  const base::Time now = base::Now();
  for (int i = 0; i < n; ++i) {
    const std::string id = runID(i);
    ids.push_back(id);
    const std::string dir = outputs + "/" + id;
    (void)base::MkdirAll(dir, 0770);
    const bool failed = i % 5 == 0;
    const std::string end = base::FormatRFC3339Nano(now - std::chrono::minutes(n - i), base::Zone::kUTC);
    const std::string start = base::FormatRFC3339Nano(now - std::chrono::minutes(n - i + 30), base::Zone::kUTC);
    writeFile(dir + "/manifest.json",
              R"({"run_id":")" + id + R"(","name":"run )" + std::to_string(i) +
                  R"(","state":"finished","initiator":{"member":"zhang"},"project":"demo","work_copy":{"id":")" +
                  kDemoCopyID + R"(","dir_name":"c"},"command":{"argv":["python3","train.py"],"cwd":"/x"},"unit":"dovrel-run-)" +
                  id + R"(.service","started_at":")" + start + R"(","finished_at":")" + end +
                  R"(","exit_status":)" + (failed ? "1" : "0") + R"(,"signal":"","notes":[],"mode":"local"})");
    if (failed) {
      std::string log;
      for (int l = 0; l < 300; ++l) log += "epoch " + std::to_string(l) + " loss 0.123456 acc 0.98\n";
      writeFile(dir + "/output.log", log + "RuntimeError: CUDA out of memory\n");
    }
    nlohmann::ordered_json row = {{"run_id", id},         {"workspace_id", workspaceID}, {"project", "demo"},
                                  {"name", "run " + std::to_string(i)}, {"mode", "local"}, {"state", "finished"},
                                  {"success", !failed},   {"dir", dir},                 {"started_at", start},
                                  {"finished_at", end}};
    if (failed) row["exit_status"] = 1;
    fake.PutRow("runs", std::move(row), "run_id");
  }
  return ids;
}

}  // namespace

int main(int argc, char** argv) {
  std::string sizesFlag = "200,5000", cpus = "2,3", selfCpus = "4,5", bin = DOVREL_BIN_DIR "/dovreld",
              watch;
  int requests = 300;
  bool seen = false;  // every run marked seen: the waiting list reads the same rows and shows none
  for (int i = 1; i < argc; ++i) {
    if (benchkit::Flag(argv[i], "--sizes=", &sizesFlag) || benchkit::Flag(argv[i], "--requests=", &requests) ||
        benchkit::Flag(argv[i], "--cpus=", &cpus) || benchkit::Flag(argv[i], "--self-cpus=", &selfCpus) ||
        benchkit::Flag(argv[i], "--dovreld=", &bin) || benchkit::Flag(argv[i], "--watch=", &watch)) {
      continue;
    }
    if (std::string_view(argv[i]) == "--seen") {
      seen = true;
      continue;
    }
    std::fprintf(stderr, "usage: run_routes_bench [--sizes=LIST] [--requests=N] [--cpus=LIST] [--self-cpus=LIST] [--dovreld=PATH] [--watch=DURATION] [--seen]\n");
    return 2;
  }
  cpu_set_t self;
  CPU_ZERO(&self);
  for (std::string_view part : base::Split(selfCpus, ",")) CPU_SET(std::atoi(std::string(part).c_str()), &self);
  if (::sched_setaffinity(0, sizeof self, &self) != 0) std::printf("cannot move onto CPUs %s\n", selfCpus.c_str());
  std::vector<int> sizes;
  for (std::string_view part : base::Split(sizesFlag, ",")) sizes.push_back(std::atoi(std::string(part).c_str()));

  std::printf("run routes: %d requests per route and size, dovreld on CPUs %s, load %s\n", requests, cpus.c_str(),
              benchkit::LoadAverages().c_str());
  std::printf("%-8s %-22s %9s %9s %9s %9s\n", "runs", "route", "p50 ms", "p99 ms", "CPU ms", "wrong");
  bool anyWrong = false;
  for (int n : sizes) {
    auto tmp = base::MakeTempDir("", "run-routes-bench-*");
    if (!tmp) return 1;
    testkit::fakeplatform::Platform fake;
    if (!fake.Start()) return 1;
    const benchkit::DemoCopy demo = benchkit::MakeDemoCopy(*tmp, fake);
    const std::string &root = demo.root, &home = demo.home;
    const auto& seed = demo.seed;
    std::vector<std::string> ids = buildRuns(fake, seed.workspace.id, demo.outputs, n);
    if (seen) {
      nlohmann::ordered_json marks = nlohmann::ordered_json::object();
      for (const std::string& id : ids) marks[id] = "2026-03-01T00:00:00Z";
      (void)base::MkdirAll(root + "/var/home", 0755);
      writeFile(root + "/var/home/seen.json", marks.dump());
    }

    const std::string addr = "127.0.0.1:" + std::to_string(benchkit::FreePort());
    std::vector<std::string> env = benchkit::DovreldEnv(addr, fake.URL(), fake.service_key(), root, home);
    std::erase(env, std::string("DOVREL_RUNS_ENABLED=false"));
    env.push_back("DOVREL_RUNS_MODE=local");
    if (!watch.empty()) env.push_back("DOVREL_RUN_WATCH_INTERVAL=" + watch);
    auto d = benchkit::StartPinned(cpus, {bin}, env);
    base::http::Client client(base::http::ClientOptions{.timeout = 60s, .env_proxy = false});
    if (!d || !benchkit::WaitHealthy(client, addr, 10s)) {
      std::printf("dovreld did not start\n");
      return 1;
    }
    // The watcher's first pass sends every run to the index (the stand-in stamps updated_at),
    // then dovreld is quiet.
    for (int i = 0; i < 1200; ++i) {
      size_t sent = 0;
      for (const auto& row : fake.Rows("runs")) sent += row.contains("updated_at");
      if (sent >= ids.size()) break;
      std::this_thread::sleep_for(500ms);
    }
    for (int i = 0; i < 60; ++i) {
      const double c0 = benchkit::CpuSeconds(d->pid());
      std::this_thread::sleep_for(500ms);
      if (benchkit::CpuSeconds(d->pid()) - c0 < 0.02) break;
    }

    auto get = [&](const std::string& path, const std::string& key, size_t want) -> double {
      base::http::ClientRequest req{.url = "http://" + addr + path};
      req.headers.Set("Authorization", "Bearer " + seed.owner_token);
      Clock::time_point t0 = Clock::now();
      auto r = client.Do(base::Context::Background(), req);
      double t = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (!r || r->status != 200) return -1;
      auto v = base::ParseJSON(r->body);
      if (!v || !v->contains(key)) return -1;
      if (want > 0 && (*v)[key].size() != want) return -1;
      return t;
    };
    const size_t unseen = seen ? 0 : std::min<size_t>(static_cast<size_t>(n), 1000);
    std::vector<routeFigures> routes = {{"GET /runs"}, {"GET /runs/{id}"}, {"GET /lineage/tree"}, {"GET /home/waiting"}};
    std::mt19937 rng(7);
    auto ask = [&](int k) {
      switch (k) {
        case 0: return get(std::string("/dovrel/api/runs?work_copy=") + kDemoCopyID, "runs", std::min(n, 50));
        case 1: return get("/dovrel/api/runs/" + ids[rng() % ids.size()] + "?work_copy=" + kDemoCopyID, "run", 0);
        case 2: return get("/dovrel/api/lineage/tree?project=demo", "tree", 0);
        default: return get("/dovrel/api/home/waiting", "items", unseen);
      }
    };
    // Each route in a block of its own, so that dovreld's CPU time over the block is the route's.
    for (int k = 0; k < 4; ++k) {
      for (int r = 0; r < 5; ++r) (void)ask(k);  // warm up
      const double c0 = benchkit::CpuSeconds(d->pid());
      for (int r = 0; r < requests; ++r) {
        const double t = ask(k);
        if (t < 0) {
          ++routes[k].wrong;
        } else {
          routes[k].ms.push_back(t);
        }
      }
      routes[k].cpuMs = (benchkit::CpuSeconds(d->pid()) - c0) * 1000 / requests;
    }
    for (const routeFigures& f : routes) {
      std::printf("%-8d %-22s %9.2f %9.2f %9.2f %9d\n", n, f.name.c_str(), pct(f.ms, 0.5), pct(f.ms, 0.99), f.cpuMs,
                  f.wrong);
      anyWrong |= f.wrong > 0;
    }
    benchkit::Stop(d);
    fake.Stop();
    (void)base::RemoveAll(*tmp);
  }
  if (anyWrong) std::printf("WARNING: some answers were not as expected\n");
  return anyWrong ? 1 : 0;
}
