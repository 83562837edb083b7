// Two costs of training runs, each next to a yardstick.
//
// Listing: a project holds 20,000 run folders of one work copy, each with a finished manifest.
// The real dovreld (with the stand-in platform) answers GET /dovrel/api/runs?work_copy=<id>
// (the 50 newest). Cold is the first request of a freshly started dovreld (no manifest read
// yet; with root also the kernel's caches dropped), warm the request right after another one.
//
// Snapshot: a repository of 50,000 committed files (500 folders of 100), with ten files changed
// and ten new ones, is recorded by snapshot::Take (temporary index, commit, tag; no origin, so
// the push fails at once) and by `git stash create` on the same tree. The table gives medians
// and the ratio Take / stash.
//
//   build/bench/runs_bench [--rounds=N] [--cpus=2,3]
#include <fcntl.h>
#include <unistd.h>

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
#include "bench/benchkit.h"
#include "bench/demo_copy.h"
#include "research/internal/snapshot/snapshot.h"
#include "testkit/fakeplatform/fakeplatform.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 20000, kFolders = 500, kFilesPerFolder = 100;
using benchkit::kDemoCopyID;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Lays out kRuns finished runs of the work copy below outputs.
void buildRuns(const std::string& outputs) {
  for (int i = 0; i < kRuns; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "2026%02d%02d-%02d%02d%02d-%04x", 1 + i / 2000 % 12, 1 + i / 100 % 20, i / 60 % 24,
                  i % 60, i % 60, i % 65536);
    const std::string dir = outputs + "/" + id;
    (void)base::MkdirAll(dir, 0770);
    writeFile(dir + "/manifest.json",
              std::string(R"({"run_id":")") + id + R"(","state":"finished","initiator":{"member":"zhang"},)" +
                  R"("project":"demo","work_copy":{"id":")" + kDemoCopyID +
                  R"(","dir_name":"c"},"command":{"argv":["python3","train.py"],"cwd":"/x"},)" +
                  R"("unit":"dovrel-run-)" + id + R"(.service","exit_status":0,"signal":"","notes":[],"mode":"local"})");
  }
}

void buildRepo(const std::string& dir) {
  (void)base::MkdirAll(dir, 0755);
  for (int f = 0; f < kFolders; ++f) {
    const std::string folder = dir + "/src" + std::to_string(f);
    (void)base::MkdirAll(folder, 0755);
    for (int i = 0; i < kFilesPerFolder; ++i) writeFile(folder + "/m" + std::to_string(i) + ".py", "x = " + std::to_string(i) + "\n");
  }
  benchkit::Shell("cd " + dir + " && git init -q . && git add -A && git -c user.name=b -c user.email=b@e commit -q -m all");
  for (int i = 0; i < 10; ++i) {
    writeFile(dir + "/src" + std::to_string(i) + "/m0.py", "changed\n");
    writeFile(dir + "/new" + std::to_string(i) + ".py", "new\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::string cpus = "2,3";
  for (int i = 1; i < argc; ++i) {
    if (benchkit::Flag(argv[i], "--rounds=", &rounds) || benchkit::Flag(argv[i], "--cpus=", &cpus)) continue;
    std::fprintf(stderr, "usage: runs_bench [--rounds=N] [--cpus=LIST]\n");
    return 2;
  }
  auto tmp = base::MakeTempDir("", "runs-bench-*");
  if (!tmp) return 1;
  testkit::fakeplatform::Platform fake;
  if (!fake.Start()) return 1;
  const benchkit::DemoCopy demo = benchkit::MakeDemoCopy(*tmp, fake);
  const std::string &root = demo.root, &home = demo.home;
  const auto& seed = demo.seed;
  buildRuns(demo.outputs);
  const std::string addr = "127.0.0.1:" + std::to_string(benchkit::FreePort());
  auto startDovreld = [&] {
    return benchkit::StartPinned(cpus, {DOVREL_BIN_DIR "/dovreld"},
                                 {"DOVRELD_ADDR=" + addr, "TALVORA_BACKEND=" + fake.URL(), "LUMBRANT_ROOT=" + root,
                                  "DOVREL_SERVICE_KEY=" + fake.service_key(), "DOVREL_WORKSPACE_SLUG=lab",
                                  "DOVREL_OWNER=zhang", "HOME=" + home, "DOVREL_ENTRY_URL=http://127.0.0.1:9",
                                  "DOVREL_PUBLISH_INTERVAL=0", "DOVRELD_SPACE_SWEEP=0",
                                  "DOVRELD_AUTOPUSH_INTERVAL=1h", "DOVRELD_CLEANUP_INTERVAL=1h", "DOVREL_UNITS=proc",
                                  "DOVREL_RUNS_MODE=local", "DOVRELD_LOG_LEVEL=error"});
  };
  base::http::Client client(base::http::ClientOptions{.timeout = 60s, .env_proxy = false});
  auto waitUp = [&] {
    for (auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
      auto r = client.Do(base::Context::Background(), {.url = "http://" + addr + "/dovrel/healthz"});
      if (r && r->status == 200) return true;
    }
    return false;
  };
  const std::string url = "http://" + addr + "/dovrel/api/runs?work_copy=" + kDemoCopyID;
  // Returns the time of one listing, or a negative time when it did not answer 50 runs.
  auto list = [&]() -> double {
    base::http::ClientRequest req{.url = url};
    req.headers.Set("Authorization", "Bearer " + seed.owner_token);
    Clock::time_point t0 = Clock::now();
    auto r = client.Do(base::Context::Background(), req);
    double t = ms(Clock::now() - t0);
    if (!r || r->status != 200) return -1;
    auto v = base::ParseJSON(r->body);
    return v && (*v)["runs"].size() == 50 ? t : -1;
  };

  const bool cold = benchkit::DropCaches();
  std::vector<double> coldMs, warmMs;
  bool wrong = false;
  for (int r = 0; r < rounds; ++r) {
    auto d = startDovreld();
    if (!d || !waitUp()) {
      std::printf("dovreld did not start\n");
      return 1;
    }
    if (cold) benchkit::DropCaches();
    double c = list();
    (void)list();
    double w = list();
    wrong |= c < 0 || w < 0;
    coldMs.push_back(c);
    warmMs.push_back(w);
    // A stop mid-index must end as cleanly as any other.
    if (std::string how = benchkit::Stop(d); how != "exit status 0") {
      std::printf("dovreld stopped with %s\n", how.c_str());
      wrong = true;
    }
  }

  const std::string repo = *tmp + "/repo";
  buildRepo(repo);
  std::vector<double> takeMs, stashMs;
  for (int r = 0; r < rounds; ++r) {
    char id[32];
    std::snprintf(id, sizeof id, "20261215-120000-%04x", r);
    Clock::time_point t0 = Clock::now();
    auto s = dovrel::snapshot::Take(base::Context::Background(), repo,
                                    {.Home = home, .Member = "zhang", .Issue = "DEV-1", .RunID = id});
    takeMs.push_back(ms(Clock::now() - t0));
    wrong |= !s || s->Repo.snapshot.empty();
    t0 = Clock::now();
    std::string stash = benchkit::Shell("cd " + repo + " && HOME=" + home + " git stash create");
    stashMs.push_back(ms(Clock::now() - t0));
    wrong |= stash.empty();
  }
  fake.Stop();
  (void)base::RemoveAll(*tmp);

  std::printf("runs: %d run folders, snapshot of %d files; %d rounds, load %s\n", kRuns, kFolders * kFilesPerFolder,
              rounds, benchkit::LoadAverages().c_str());
  std::printf("%-28s %10s\n", "case", "median ms");
  std::printf("%-28s %10.2f%s\n", "GET /runs (cold)", benchkit::Median(coldMs), cold ? "" : "  (caches kept: not root)");
  std::printf("%-28s %10.2f\n", "GET /runs (warm)", benchkit::Median(warmMs));
  std::printf("%-28s %10.2f\n", "snapshot Take", benchkit::Median(takeMs));
  std::printf("%-28s %10.2f\n", "git stash create", benchkit::Median(stashMs));
  std::printf("cold / warm %.2f   Take / stash %.2f\n", benchkit::Median(coldMs) / benchkit::Median(warmMs),
              benchkit::Median(takeMs) / benchkit::Median(stashMs));
  if (wrong) std::printf("WARNING: a listing, a snapshot or a stop of dovreld did not end as expected\n");
  return wrong ? 1 : 0;
}
