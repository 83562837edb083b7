// What a new work copy costs its user, next to the plain clone it is built on.
//
//   Create/200  the real dovreld (with the stand-in platform and a Git host serving one project's
//       repository) answers POST /dovrel/api/work-copies for 200 routes of one issue, one after
//       the other; each is interleaved with a plain `git clone` of the same repository from the
//       same host into a fresh folder. Counters: create_ms and clone_ms (mean per copy) and
//       ratio = create_ms / clone_ms. A creation also plans the copy with the platform, registers
//       it, pushes its new branch and reports its first sync, which a plain clone does not.
//
// dovreld and the plain clones run on CPUs 2-3 (taskset); run the bench itself on others
// (taskset -c 0,1 build/bench/workcopy_create_bench), so that the platform and the Git host,
// which live in the bench process, serve both sides from the same CPUs.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "testkit/fakeplatform/fakeplatform.h"
#include "testkit/githost/githost.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kBin = DOVREL_BIN_DIR;
const std::string kServerCPUs = "2,3";

std::string freeAddr() {
  base::http::Server s([](base::http::Request&, base::http::ResponseWriter&) {});
  auto addr = s.Listen("127.0.0.1:0");
  return addr ? *addr : "127.0.0.1:18391";
}

bool run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& dir = "") {
  base::ProcessSpec spec{.argv = argv, .program = argv[0], .env = env, .dir = dir};
  auto res = base::Run(base::Context::Background(), spec);
  return res.has_value();
}

void Create(benchmark::State& state) {
  auto tmp = base::MakeTempDir("", "create-bench-*");
  if (!tmp) return state.SkipWithError("no temporary folder");
  const std::string dir = *tmp, root = dir + "/root", home = dir + "/home";
  (void)base::MkdirAll(dir + "/git", 0755);
  (void)base::MkdirAll(root + "/projects/demo/code/main", 0755);
  (void)base::MkdirAll(home, 0755);
  std::ofstream(root + "/projects/demo/project.yaml") << "version: 1\nname: demo\ntalvora_project: Demo\n";

  auto host = testkit::githost::Host::Start(dir + "/git");
  if (!host || !(*host)->CreateRepo("demo", "demo-code")) return state.SkipWithError("no Git host");
  const std::string token = dir + "/token";
  std::ofstream(token) << (*host)->options().token;
  ::chmod(token.c_str(), 0600);
  const std::string url = (*host)->RepoURL("demo", "demo-code");
  const std::string authURL = "http://lumbrant:" + (*host)->options().token + "@" +
                              std::string(base::TrimPrefix(url, "http://"));
  std::vector<std::string> gitEnv = {"HOME=" + home, "PATH=/usr/bin:/bin", "GIT_TERMINAL_PROMPT=0"};
  // A project of some size: 200 files in 20 folders over a few commits.
  const std::string seed = dir + "/seed";
  if (!run({"/usr/bin/git", "clone", "--quiet", authURL, seed}, gitEnv)) return state.SkipWithError("seed clone");
  for (int c = 0; c < 4; ++c) {
    for (int f = 0; f < 50; ++f) {
      std::string sub = seed + "/pkg" + std::to_string(f % 20);
      (void)base::MkdirAll(sub, 0755);
      std::ofstream(sub + "/m" + std::to_string(c) + "_" + std::to_string(f) + ".py") << std::string(4096, 'x');
    }
    run({"/usr/bin/git", "-c", "user.name=b", "-c", "user.email=b@x", "add", "-A"}, gitEnv, seed);
    run({"/usr/bin/git", "-c", "user.name=b", "-c", "user.email=b@x", "commit", "--quiet", "-m", "c"}, gitEnv, seed);
  }
  if (!run({"/usr/bin/git", "push", "--quiet", "origin", "main"}, gitEnv, seed)) return state.SkipWithError("seed push");

  testkit::fakeplatform::Platform fake;
  if (!fake.Start()) return state.SkipWithError("no platform");
  auto s = testkit::fakeplatform::SeedLocal(fake, "lab", "DEV");
  const std::string addr = freeAddr();
  std::vector<std::string> env = {"DOVRELD_ADDR=" + addr, "TALVORA_BACKEND=" + fake.URL(), "PATH=/usr/bin:/bin",
                                  "LUMBRANT_ROOT=" + root, "DOVREL_SERVICE_KEY=" + fake.service_key(),
                                  "DOVREL_WORKSPACE_SLUG=lab", "DOVREL_OWNER=zhang", "HOME=" + home,
                                  "DOVREL_ENTRY_URL=http://127.0.0.1:9",
                                  "DOVREL_GITEA_URL=" + std::string(base::TrimRight((*host)->URL(), "/")),
                                  "DOVREL_GITEA_TOKEN_FILE=" + token, "DOVREL_PUBLISH_INTERVAL=0",
                                  "DOVRELD_SPACE_SWEEP=0", "DOVRELD_AUTOPUSH_INTERVAL=1h",
                                  "DOVRELD_CLEANUP_INTERVAL=1h", "DOVREL_UNITS=proc", "DOVREL_RUNS_ENABLED=false",
                                  "DOVRELD_LOG_LEVEL=warn"};
  base::ProcessSpec spec{.argv = {"taskset", "-c", kServerCPUs, kBin + "/dovreld"},
                         .program = "/usr/bin/taskset",
                         .env = env,
                         .new_group = true};
  auto d = base::Process::Start(spec);
  if (!d) return state.SkipWithError("dovreld did not start");
  base::http::Client client(base::http::ClientOptions{.timeout = 120s, .env_proxy = false});
  for (auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
    auto r = client.Do(base::Context::Background(), {.url = "http://" + addr + "/dovrel/healthz"});
    if (r && r->status == 200) break;
  }

  Clock::duration created{}, cloned{};
  int n = 0, failed = 0;
  for (auto _ : state) {
    base::http::ClientRequest req{.method = "POST", .url = "http://" + addr + "/dovrel/api/work-copies"};
    req.headers.Set("Authorization", "Bearer " + s.owner_token);
    req.headers.Set("Content-Type", "application/json");
    req.body = R"({"issue":"DEV-1","label":"r)" + std::to_string(n) + R"("})";
    Clock::time_point t0 = Clock::now();
    auto r = client.Do(base::Context::Background(), req);
    Clock::time_point t1 = Clock::now();
    if (!r || r->status != 201) ++failed;
    bool ok = run({"/usr/bin/taskset", "-c", kServerCPUs, "/usr/bin/git", "clone", "--quiet", authURL,
                   dir + "/plain/" + std::to_string(n)},
                  gitEnv);
    Clock::time_point t2 = Clock::now();
    if (!ok) ++failed;
    created += t1 - t0;
    cloned += t2 - t1;
    ++n;
  }
  (void)d->SignalGroup(SIGKILL);
  (void)d->Wait();
  if (failed > 0) state.SkipWithError((std::to_string(failed) + " creations or clones failed").c_str());
  double createMs = std::chrono::duration<double, std::milli>(created).count() / n;
  double cloneMs = std::chrono::duration<double, std::milli>(cloned).count() / n;
  state.counters["create_ms"] = createMs;
  state.counters["clone_ms"] = cloneMs;
  state.counters["ratio"] = createMs / cloneMs;
  (void)base::RemoveAll(dir);
}

BENCHMARK(Create)->Arg(200)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
