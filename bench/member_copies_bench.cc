// Two routes of one member with many work copies: the member's files (GET /dovrel/api/fs/mine)
// and asking again for a work copy that exists (POST /dovrel/api/work-copies, answered 200 with
// `created` false).
//
// The real dovreld (the stand-in platform, a Git host serving one project of 300 files in 30
// folders) creates 50 work copies of the owner through its own route: 10 issues, 5 routes each.
// Then every copy gets what weeks of work leave: commits that change and add files, untracked run
// outputs (logs, metrics, checkpoints) and a few files changed but not committed. Each case runs
// a closed loop of --clients clients for --seconds (the reuse case rotating over the 50 routes)
// and every answer is checked (50 copies; `created` false); the first answer of a case, the first
// after the history changed, is timed apart and left out of the percentiles. Then the history grows as much again
// and both cases run once more: a cost that grows with history shows as a later row above the
// earlier one. The table gives requests, p50, p99 and the slowest answer per case, and the load
// average at the start and the end.
//
// dovreld runs on --cpus (taskset); the bench (clients, platform, Git host) moves itself onto
// --self, so that load generator and server do not share CPUs.
//
//   build/bench/member_copies_bench [--seconds=10] [--clients=2] [--cpus=2,3] [--self=4]
//                                   [--dovreld=PATH] [--only=mine|reuse]
#include <sched.h>

#include <algorithm>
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
#include "base/strings.h"
#include "base/process.h"
#include "bench/benchkit.h"
#include "testkit/fakeplatform/fakeplatform.h"
#include "testkit/githost/githost.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kIssues = 10;
const char* const kLabels[] = {"", "ablation", "sweep", "lr", "seed"};
constexpr int kCopies = kIssues * 5;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Runs git with args in dir as the bench's author; false when it fails.
bool git(const std::string& home, const std::string& dir, std::vector<std::string> args) {
  base::ProcessSpec spec{.argv = {"/usr/bin/git", "-c", "user.name=Bench", "-c", "user.email=bench@example.test"},
                         .env = {"HOME=" + home, "PATH=/usr/bin:/bin", "GIT_TERMINAL_PROMPT=0"},
                         .dir = dir};
  for (auto& a : args) spec.argv.push_back(std::move(a));
  return base::Run(base::Context::Background(), spec).has_value();
}

void write(const std::string& path, size_t bytes, char fill) {
  (void)base::MkdirAll(base::Dir(path), 0755);
  std::ofstream(path) << std::string(bytes, fill);
}

// One stretch of work in a copy: 10 commits that change two files and add one each, 5 runs' outputs
// left untracked (a log, metrics, params and a checkpoint each), two tracked files changed and
// one new source file, none of them committed.
bool addHistory(const std::string& home, const std::string& copy, int stretch) {
  for (int c = 0; c < 10; ++c) {
    const std::string tag = std::to_string(stretch) + "_" + std::to_string(c);
    const std::string a = "pkg" + std::to_string(c % 30) + "/m0.py";
    const std::string b = "pkg" + std::to_string((c + 7) % 30) + "/f" + std::to_string((c + 7) % 30) + ".py";
    const std::string n = "exp/s" + tag + ".py";
    write(copy + "/" + a, 2048 + static_cast<size_t>(stretch * 10 + c), static_cast<char>('a' + c % 26));
    write(copy + "/" + b, 2048 + static_cast<size_t>(stretch * 10 + c), 'b');
    write(copy + "/" + n, 1024, 'c');
    if (!git(home, copy, {"add", "--", a, b, n}) || !git(home, copy, {"commit", "--quiet", "-m", "step " + tag})) {
      return false;
    }
  }
  for (int r = 0; r < 5; ++r) {
    const std::string run = copy + "/outputs/run-" + std::to_string(stretch) + "-" + std::to_string(r);
    write(run + "/train.log", 8192, 'l');
    write(run + "/metrics.jsonl", 4096, 'm');
    write(run + "/params.json", 256, 'p');
    write(run + "/ckpt/last.pt", 16384, 'k');
  }
  write(copy + "/pkg3/m2.py", 3000 + stretch, 'd');
  write(copy + "/pkg4/m2.py", 3000 + stretch, 'e');
  write(copy + "/scratch" + std::to_string(stretch) + ".py", 512, 'f');
  return true;
}

struct caseResult {
  size_t requests = 0;
  long bad = 0;
  double first = 0;  // the first answer after the history changed, timed apart
  double p50 = 0, p99 = 0, max = 0;
};

// Returns the nearest-rank percentile q (0..1) of sorted v.
double percentile(const std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  size_t i = static_cast<size_t>(q * static_cast<double>(v.size()));
  return v[std::min(i, v.size() - 1)];
}

// Runs clients closed loops of one = (client, n) -> whether the n-th answer was right, for seconds.
template <typename F>
caseResult runCase(int clients, int seconds, F one) {
  std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
  std::atomic<long> bad{0};
  double first = 0;
  {
    base::http::Client client(base::http::ClientOptions{.timeout = 60s, .env_proxy = false});
    Clock::time_point t0 = Clock::now();
    if (!one(client, 0)) ++bad;
    first = ms(Clock::now() - t0);
  }
  const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      base::http::Client client(base::http::ClientOptions{.timeout = 60s, .env_proxy = false});
      for (size_t n = static_cast<size_t>(c); Clock::now() < end; n += static_cast<size_t>(clients)) {
        Clock::time_point t0 = Clock::now();
        bool ok = one(client, n);
        lat[static_cast<size_t>(c)].push_back(ms(Clock::now() - t0));
        if (!ok) ++bad;
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  return caseResult{.requests = all.size(),
                    .bad = bad.load(),
                    .first = first,
                    .p50 = percentile(all, 0.50),
                    .p99 = percentile(all, 0.99),
                    .max = all.empty() ? 0 : all.back()};
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10, clients = 2;
  std::string cpus = "2,3", self = "4", program = DOVREL_BIN_DIR "/dovreld", only;
  for (int i = 1; i < argc; ++i) {
    if (benchkit::Flag(argv[i], "--seconds=", &seconds) || benchkit::Flag(argv[i], "--clients=", &clients) ||
        benchkit::Flag(argv[i], "--cpus=", &cpus) || benchkit::Flag(argv[i], "--self=", &self) ||
        benchkit::Flag(argv[i], "--dovreld=", &program) || benchkit::Flag(argv[i], "--only=", &only)) {
      continue;
    }
    std::fprintf(stderr,
                 "usage: member_copies_bench [--seconds=N] [--clients=N] [--cpus=LIST] [--self=LIST] "
                 "[--dovreld=PATH] [--only=mine|reuse]\n");
    return 2;
  }
  if (!benchkit::Shell("taskset -c " + self + " true 2>&1").empty()) {
    std::printf("cannot run on CPUs %s\n", self.c_str());
    return 1;
  }
  (void)benchkit::Shell("taskset -pc " + self + " " + std::to_string(::getpid()) + " >/dev/null 2>&1");
  const std::string startLoad = benchkit::LoadAverages();

  auto tmp = base::MakeTempDir("", "member-copies-bench-*");
  if (!tmp) return 1;
  const std::string dir = *tmp, root = dir + "/root", home = dir + "/home";
  (void)base::MkdirAll(root + "/projects/demo/code/main", 0755);
  (void)base::MkdirAll(home, 0755);
  std::ofstream(root + "/projects/demo/project.yaml") << "version: 1\nname: demo\ntalvora_project: Demo\n";

  auto host = testkit::githost::Host::Start(dir + "/git");
  if (!host || !(*host)->CreateRepo("demo", "demo-code")) {
    std::printf("no Git host\n");
    return 1;
  }
  const std::string token = dir + "/token";
  std::ofstream(token) << (*host)->options().token;
  ::chmod(token.c_str(), 0600);
  const std::string url = (*host)->RepoURL("demo", "demo-code");
  const std::string authURL =
      "http://lumbrant:" + (*host)->options().token + "@" + std::string(base::TrimPrefix(url, "http://"));
  // The project: 300 files in 30 folders over three commits.
  const std::string seedDir = dir + "/seed";
  bool seeded = git(home, dir, {"clone", "--quiet", authURL, seedDir});
  for (int c = 0; seeded && c < 3; ++c) {
    for (int f = c * 100; f < (c + 1) * 100; ++f) {
      write(seedDir + "/pkg" + std::to_string(f % 30) + "/f" + std::to_string(f) + ".py", 2048, 'x');
    }
    seeded = git(home, seedDir, {"add", "-A"}) && git(home, seedDir, {"commit", "--quiet", "-m", "seed"});
  }
  if (!seeded || !git(home, seedDir, {"push", "--quiet", "origin", "main"})) {
    std::printf("cannot seed the project\n");
    return 1;
  }

  testkit::fakeplatform::Platform fake;
  if (!fake.Start()) return 1;
  auto seed = testkit::fakeplatform::SeedLocal(fake, "lab", "DEV");
  std::vector<std::string> issues = {seed.issues[0].identifier, seed.issues[1].identifier};
  while (issues.size() < kIssues) {
    issues.push_back(fake.AddIssue(seed.workspace.id, "Study " + std::to_string(issues.size()), seed.project.id)
                         .identifier);
  }
  const std::string addr = "127.0.0.1:" + std::to_string(benchkit::FreePort());
  std::vector<std::string> env = benchkit::DovreldEnv(addr, fake.URL(), fake.service_key(), root, home);
  env.push_back("DOVREL_GITEA_URL=" + std::string(base::TrimRight((*host)->URL(), "/")));
  env.push_back("DOVREL_GITEA_TOKEN_FILE=" + token);
  auto d = benchkit::StartPinned(cpus, {program}, env);
  base::http::Client client(base::http::ClientOptions{.timeout = 120s, .env_proxy = false});
  if (!d || !benchkit::WaitHealthy(client, addr, 10s)) {
    std::printf("dovreld did not start\n");
    return 1;
  }
  std::printf("dovreld pid %d on CPUs %s; bench on CPUs %s\n", d->pid(), cpus.c_str(), self.c_str());
  std::fflush(stdout);

  // The 50 routes, as the reuse case asks for them.
  std::vector<std::string> bodies;
  for (const std::string& issue : issues) {
    for (const char* label : kLabels) {
      bodies.push_back(nlohmann::json{{"issue", issue}, {"label", label}}.dump());
    }
  }
  auto post = [&](base::http::Client& c, const std::string& body) {
    base::http::ClientRequest req{.method = "POST", .url = "http://" + addr + "/dovrel/api/work-copies"};
    req.headers.Set("Authorization", "Bearer " + seed.owner_token);
    req.headers.Set("Content-Type", "application/json");
    req.body = body;
    return c.Do(base::Context::Background(), req);
  };
  std::vector<std::string> copies;
  for (const std::string& body : bodies) {
    auto r = post(client, body);
    base::Result<nlohmann::json> v = base::Fail("no answer");
    if (r && r->status == 201) v = base::ParseJSON(r->body);
    if (!v) {
      std::printf("creating a work copy failed: %s\n", r ? r->body.c_str() : r.error().message().c_str());
      benchkit::Stop(d);
      return 1;
    }
    copies.push_back((*v)["work_copy"]["path"].get<std::string>());
  }

  auto mine = [&](base::http::Client& c, size_t) {
    base::http::ClientRequest req{.url = "http://" + addr + "/dovrel/api/fs/mine"};
    req.headers.Set("Authorization", "Bearer " + seed.owner_token);
    auto r = c.Do(base::Context::Background(), req);
    if (!r || r->status != 200) return false;
    auto v = base::ParseJSON(r->body);
    return v && (*v)["copies"].size() == kCopies && (*v)["recent"].size() == 20;
  };
  auto reuse = [&](base::http::Client& c, size_t n) {
    auto r = post(c, bodies[n % bodies.size()]);
    if (!r || r->status != 200) return false;
    auto v = base::ParseJSON(r->body);
    return v && (*v)["created"] == false;
  };

  std::printf("%-8s %-6s %9s %9s %9s %9s %9s %5s\n", "history", "case", "first ms", "requests", "p50 ms", "p99 ms",
              "max ms", "bad");
  bool wrong = false;
  for (int stretch = 1; stretch <= 2; ++stretch) {
    for (const std::string& copy : copies) {
      if (!addHistory(home, copy, stretch)) {
        std::printf("cannot add history to %s\n", copy.c_str());
        benchkit::Stop(d);
        return 1;
      }
    }
    const char* name = stretch == 1 ? "weeks" : "months";
    for (int k = 0; k < 2; ++k) {
      if (!only.empty() && only != (k == 0 ? "mine" : "reuse")) continue;
      std::fprintf(stderr, "measuring %s %s\n", name, k == 0 ? "mine" : "reuse");
      caseResult r = k == 0 ? runCase(clients, seconds, mine) : runCase(clients, seconds, reuse);
      wrong |= r.bad != 0 || r.requests == 0;
      std::printf("%-8s %-6s %9.2f %9zu %9.2f %9.2f %9.2f %5ld\n", name, k == 0 ? "mine" : "reuse", r.first, r.requests,
                  r.p50, r.p99, r.max, r.bad);
      std::fflush(stdout);
    }
  }
  benchkit::Stop(d);
  std::printf("%d copies, %d clients, %d s per case; load at start %s, at end %s\n", kCopies, clients, seconds,
              startLoad.c_str(), benchkit::LoadAverages().c_str());
  (void)base::RemoveAll(dir);
  if (wrong) std::printf("WARNING: some answers were not the expected ones\n");
  return wrong ? 1 : 0;
}
