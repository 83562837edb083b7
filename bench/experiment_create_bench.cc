// What a new experiment costs its user, next to the Git work it stands on done by hand.
//
//   Create/10000  the real dovreld (with the stand-in platform and a Git host serving a project
//       whose code repository holds 10,000 files) answers POST /dovrel/api/lineage/experiments
//       for new experiments of one thread, one after the other; each is interleaved with the same
//       Git work by hand from the same host: `git clone`, `git switch -c exp/<slug>` and
//       `git push` of the new branch. Counters: create_ms and by_hand_ms (mean per experiment)
//       and ratio = create_ms / by_hand_ms. A creation also asks the platform about the thread
//       and the branch, makes the issue, registers the experiment with its plan snapshot, plans
//       and registers the work copy and records the branch, which the hand work does not.
//
// dovreld and the hand work run on CPUs 2-3 (taskset); run the bench itself on others
// (taskset -c 4,5 build/bench/experiment_create_bench), so that the platform and the Git host,
// which live in the bench process, serve both sides from the same CPUs.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/http/client.h"
#include "base/http/server.h"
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
  return addr ? *addr : "127.0.0.1:18393";
}

bool run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& dir = "") {
  base::ProcessSpec spec{.argv = argv, .program = argv[0], .env = env, .dir = dir};
  return base::Run(base::Context::Background(), spec).has_value();
}

// Returns the status of a POST with the owner's token, 0 when nothing came back.
int post(base::http::Client& client, const std::string& url, const std::string& token, std::string body) {
  base::http::ClientRequest req{.method = "POST", .url = url, .body = std::move(body)};
  req.headers.Set("Authorization", "Bearer " + token);
  req.headers.Set("Content-Type", "application/json");
  auto r = client.Do(base::Context::Background(), req);
  return r ? r->status : 0;
}

void Create(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  auto tmp = base::MakeTempDir("", "experiment-bench-*");
  if (!tmp) return state.SkipWithError("no temporary folder");
  const std::string dir = *tmp, root = dir + "/root", home = dir + "/home";
  (void)base::MkdirAll(dir + "/git", 0755);
  (void)base::MkdirAll(root + "/projects/demo/code/main", 0755);
  (void)base::MkdirAll(root + "/projects/demo/docs", 0755);
  (void)base::MkdirAll(home, 0755);
  std::ofstream(root + "/projects/demo/project.yaml") << "version: 1\nname: demo\ntalvora_project: Demo\n";

  auto host = testkit::githost::Host::Start(dir + "/git");
  if (!host || !(*host)->CreateRepo("demo", "demo-code") || !(*host)->CreateRepo("demo", "demo-docs")) {
    return state.SkipWithError("no Git host");
  }
  const std::string token = dir + "/token";
  std::ofstream(token) << (*host)->options().token;
  ::chmod(token.c_str(), 0600);
  const std::string url = (*host)->RepoURL("demo", "demo-code");
  const std::string authURL = "http://lumbrant:" + (*host)->options().token + "@" +
                              std::string(base::TrimPrefix(url, "http://"));
  std::vector<std::string> gitEnv = {"HOME=" + home, "PATH=/usr/bin:/bin", "GIT_TERMINAL_PROMPT=0",
                                     "GIT_AUTHOR_NAME=b", "GIT_AUTHOR_EMAIL=b@x", "GIT_COMMITTER_NAME=b",
                                     "GIT_COMMITTER_EMAIL=b@x"};
  // The project's code: small sources in 100 folders, one commit.
  const std::string seed = dir + "/seed";
  if (!run({"/usr/bin/git", "clone", "--quiet", authURL, seed}, gitEnv)) return state.SkipWithError("seed clone");
  for (int f = 0; f < files; ++f) {
    std::string sub = seed + "/pkg" + std::to_string(f % 100);
    if (f < 100) (void)base::MkdirAll(sub, 0755);
    std::ofstream(sub + "/m" + std::to_string(f) + ".py") << "x = " << f << "\n" << std::string(1000, '#') << "\n";
  }
  run({"/usr/bin/git", "add", "-A"}, gitEnv, seed);
  run({"/usr/bin/git", "commit", "--quiet", "-m", "code"}, gitEnv, seed);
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
  base::http::Client client(base::http::ClientOptions{.timeout = 300s, .env_proxy = false});
  for (auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
    auto r = client.Do(base::Context::Background(), {.url = "http://" + addr + "/dovrel/healthz"});
    if (r && r->status == 200) break;
  }
  const std::string api = "http://" + addr + "/dovrel/api/lineage/";
  if (post(client, api + "threads", s.owner_token, R"({"project":"demo","slug":"t"})") != 201) {
    (void)d->SignalGroup(SIGKILL);
    (void)d->Wait();
    return state.SkipWithError("thread not made");
  }

  Clock::duration created{}, byHand{};
  int n = 0, failed = 0;
  for (auto _ : state) {
    const std::string slug = "e" + std::to_string(n);
    Clock::time_point t0 = Clock::now();
    int status = post(client, api + "experiments", s.owner_token,
                      R"({"project":"demo","thread":"t","slug":")" + slug + R"("})");
    Clock::time_point t1 = Clock::now();
    if (status != 201) ++failed;
    const std::string plain = dir + "/plain/" + slug;
    bool ok = run({"/usr/bin/taskset", "-c", kServerCPUs, "/usr/bin/git", "clone", "--quiet", authURL, plain}, gitEnv) &&
              run({"/usr/bin/taskset", "-c", kServerCPUs, "/usr/bin/git", "switch", "--quiet", "-c", "hand/" + slug},
                  gitEnv, plain) &&
              run({"/usr/bin/taskset", "-c", kServerCPUs, "/usr/bin/git", "push", "--quiet", "origin", "hand/" + slug},
                  gitEnv, plain);
    Clock::time_point t2 = Clock::now();
    if (!ok) ++failed;
    created += t1 - t0;
    byHand += t2 - t1;
    ++n;
  }
  (void)d->SignalGroup(SIGKILL);
  (void)d->Wait();
  if (failed > 0) state.SkipWithError((std::to_string(failed) + " creations or hand runs failed").c_str());
  double createMs = std::chrono::duration<double, std::milli>(created).count() / n;
  double handMs = std::chrono::duration<double, std::milli>(byHand).count() / n;
  state.counters["create_ms"] = createMs;
  state.counters["by_hand_ms"] = handMs;
  state.counters["ratio"] = createMs / handMs;
  (void)base::RemoveAll(dir);
}

BENCHMARK(Create)->Arg(10000)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
