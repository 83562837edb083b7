// One cycle of the run watcher over live remote runs: --machines real SSH servers on loopback
// standing in for GPU machines, --runs running programs on each (each with a heartbeat and a
// small result file), their run folders in a team root, and the stand-in platform for machine
// rows, leases and index rows. Timed per cycle (median of --rounds after the first): the first
// cycle pulls every result once, the later ones find nothing new to pull. Each cycle opens one
// connection per machine, probes each run once and pulls it (rsync over ssh). Also counted: the
// index rows sent per cycle.
//
//   run_watch_bench [--machines=5] [--runs=20] [--rounds=5]
//
// Needs root (the machines run in private mount namespaces); says why and exits 0 otherwise.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/flags.h"
#include "base/http/client.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "research/cmd/dovreld/frame/settings_testing.h"
#include "research/cmd/dovreld/runs/machines_testing.h"
#include "research/internal/sshx/keys.h"
#include "testkit/fakeplatform/fakeplatform.h"
#include "testkit/teamroot/teamroot.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace runs = dovrel::dovreld::runs;
namespace fp = testkit::fakeplatform;
namespace sm = testkit::sshmachine;
using nlohmann::ordered_json;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int fail(const std::string& what) {
  std::fprintf(stderr, "run_watch_bench: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int machines = 5, perMachine = 20, rounds = 5;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    if (a.starts_with("--machines=")) machines = std::stoi(std::string(a.substr(11)));
    if (a.starts_with("--runs=")) perMachine = std::stoi(std::string(a.substr(7)));
    if (a.starts_with("--rounds=")) rounds = std::stoi(std::string(a.substr(9)));
  }
  if (std::string why = sm::Unavailable(); !why.empty()) {
    std::printf("run_watch_bench: skipped: %s\n", why.c_str());
    return 0;
  }
  dovrel::dovreld::testing::TempDir tmp;
  const std::string root = tmp.path() + "/root", home = tmp.path() + "/home";
  if (!testkit::teamroot::Make(root) || !base::MkdirAll(home, 0755)) return fail("cannot lay out the team root");
  fp::Platform fake;
  if (!fake.Start()) return fail("cannot start the platform stand-in");
  fp::Seeded seed = fp::SeedLocal(fake, "lab", "DEV");

  runs::testing::machineStandIn gpu;
  gpu.stateDir = tmp.path() + "/gpu";
  auto keys = dovrel::sshx::EnsureKeypair(gpu.stateDir);
  if (!keys) return fail(keys.error().message());
  gpu.signer = keys->signer;

  std::vector<std::unique_ptr<sm::Machine>> ms;
  std::vector<pid_t> programs;
  base::Context ctx = base::Context::Background();
  const std::string now = base::FormatRFC3339(base::Now() - 1min, base::Zone::kLocal);
  for (int i = 0; i < machines; i++) {
    auto m = sm::Machine::Start();
    if (!m) return fail(m.error().message());
    if (!(*m)->Authorize(keys->public_line)) return fail("cannot authorize the key");
    char uuid[40];  // machine ids name files of the GPU state, so they are UUIDs
    std::snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-%012d", i);
    const std::string id = uuid;
    fake.PutRow("gpu_instances", {{"id", id}, {"workspace_id", seed.workspace.id}, {"name", "kq-" + std::to_string(i)},
                                  {"state", "ready"}, {"ssh_host", (*m)->Host()}, {"ssh_port", (*m)->Port()},
                                  {"host_key", (*m)->HostKey()}});
    fake.PutRow("gpu_leases", {{"id", "lease-" + id}, {"workspace_id", seed.workspace.id}, {"instance_id", id},
                               {"holder", "workcopy:x"}, {"state", "active"}});
    for (int r = 0; r < perMachine; r++) {
      char rid[48];
      std::snprintf(rid, sizeof rid, "20260301-%02d%04d-%04x", i, r, i * 100 + r);
      const std::string rdir = "/root/autodl-tmp/dovrel/runs/alpha/" + std::string(rid);
      // A keeper shell waits for each program, so an ended one never lingers as a zombie.
      auto out = (*m)->Run(ctx, "mkdir -p " + rdir + " && cd " + rdir +
                                    " && echo '{\"loss\":1}' > metrics.json && printf '%s' 'while :; do date +%s > "
                                    ".heartbeat; sleep 60; done' > prog.sh && { nohup sh -c 'setsid bash prog.sh & "
                                    "echo $! > keeper.pid; wait' >/dev/null 2>&1 </dev/null & } && while [ ! -s "
                                    "keeper.pid ]; do sleep 0.01; done && cat keeper.pid && rm keeper.pid");
      if (!out) return fail(out.error().message());
      int64_t pid = std::stoll(std::string(base::TrimSpace(*out)));
      programs.push_back(static_cast<pid_t>(pid));
      ordered_json man{{"run_id", rid},
                       {"state", "running"},
                       {"initiator", {{"member", "zhang"}}},
                       {"project", "alpha"},
                       {"started_at", now},
                       {"pid", pid},
                       {"mode", "remote"},
                       {"instance", {{"id", id}, {"lease_id", "lease-" + id}}},
                       {"remote", {{"dir", rdir}, {"pid", pid}, {"started_at", now}}},
                       {"pull", {{"mode", "default"}, {"exclude", ordered_json::array()}, {"state", "pending"}}}};
      const std::string dir = root + "/projects/alpha/outputs/" + rid;
      if (!base::MkdirAll(dir, 0755) || !base::WriteFileAtomic(dir + "/manifest.json", man.dump(2) + "\n", 0644)) {
        return fail("cannot write a run folder");
      }
    }
    ms.push_back(std::move(*m));
  }

  dovrel::dovreld::workConfig cfg;
  cfg.TeamRoot = root;
  cfg.Owner = "zhang";
  cfg.Home = home;
  cfg.GiteaTokenFile = root + "/etc/gitea-token";
  cfg.ServiceKey = fake.service_key();
  cfg.WorkspaceSlug = "lab";
  cfg.GiteaURL = cfg.CloneBase = "http://127.0.0.1:3000";
  cfg.RetentionDays = 14;
  auto http = std::make_shared<base::http::Client>(base::http::ClientOptions{.timeout = 10s});
  base::Logger log(base::Logger::Options{.level = base::Level::kError});
  dovrel::dovreld::core::workService core(cfg, *base::URL::Parse(fake.URL()), http, log,
                                          dovrel::dovreld::testing::MapLookup({{"PATH", "/usr/bin:/bin"}}),
                                          base::SystemClock());
  // A running service has met a caller before its watcher indexes anything: the index rows need
  // the workspace, which the first caller's answer tells.
  if (!core.whoami(ctx, dovrel::dovrelapi::Credential{seed.owner_token, "", ""})) return fail("whoami failed");
  dovrel::dovreld::runConfig rc;
  rc.Mode = "remote";
  rc.RemoteRoot = "auto";
  rc.WatchInterval = 1h;
  rc.LostAfter = rc.StallAfter = 10min;
  rc.PullTimeout = 1min;
  runs::runLookup lookup(core, log);
  runs::runWatch watch(log);
  runs::runService svc(rc, core, lookup, watch, log, "", nullptr, &gpu);

  std::printf("run watcher: one cycle over %d machines x %d runs (loopback sshd, rsync pulls)\n", machines,
              perMachine);
  std::vector<double> later;
  for (int round = 0; round <= rounds; round++) {
    fake.ClearRequests();
    Clock::time_point t0 = Clock::now();
    svc.cycle(ctx);
    double ms = millis(Clock::now() - t0);
    size_t puts = fake.RequestsTo("PUT /api/dovrel/internal/runs/{run_id}").size();
    if (round == 0) {
      std::printf("  first cycle      %8.1f ms  (%zu index rows sent)\n", ms, puts);
    } else {
      later.push_back(ms);
      std::printf("  cycle %d          %8.1f ms  (%zu index rows sent)\n", round, ms, puts);
    }
  }
  std::sort(later.begin(), later.end());
  if (!later.empty()) {
    double med = later[later.size() / 2];
    std::printf("  median later     %8.1f ms  = %.1f ms per run\n", med, med / (machines * perMachine));
  }
  for (pid_t p : programs) ::kill(-p, SIGKILL);
  return 0;
}
