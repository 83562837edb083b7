// The routes that call the platform, against the platform answering the same call itself: the real
// dovreld's GET /dovrel/api/whoami and GET /dovrel/api/context?issue=<ref> (for an issue of a
// managed project) next to the stand-in platform's own GET /api/dovrel/whoami and
// GET /api/dovrel/issues/<ref>/context with the same credential, and dovreld's health route as the
// yardstick of a route that calls nothing.
//
//   platform_calls_bench [--seconds=N] [--rounds=N] [--conns=N] [--dovreld=PATH] [--cases=a,b]
//
// --cases runs only the named cases (say --cases=context, to profile one route).
// --dovreld runs another build of dovreld (an earlier one, to compare).
// The stand-in platform runs in this program on a CPU of its own, dovreld on the server CPUs and
// wrk on the last one (taskset). Rounds interleave the cases in a rotated order; every answer is
// checked against the one the route gave before the runs. Ratios: dovreld's requests per second
// over the platform's for the same call.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/http/client.h"
#include "base/process.h"
#include "bench/benchkit.h"
#include "testkit/fakeplatform/fakeplatform.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A case: the URL wrk asks, its headers, and the answer every request must get.
struct target {
  std::string name;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string lua;  // the check script's path, written once the expected answer is known
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5, rounds = 2, conns = 32;
  std::string dovreld = DOVREL_BIN_DIR "/dovreld";
  std::string cases;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (benchkit::Flag(a, "--seconds=", &seconds) || benchkit::Flag(a, "--rounds=", &rounds) ||
        benchkit::Flag(a, "--conns=", &conns) || benchkit::Flag(a, "--dovreld=", &dovreld) ||
        benchkit::Flag(a, "--cases=", &cases)) {
      continue;
    }
    std::fprintf(stderr,
                 "usage: platform_calls_bench [--seconds=N] [--rounds=N] [--conns=N] [--dovreld=PATH] [--cases=a,b]\n");
    return 2;
  }
  if (!benchkit::Have("wrk")) {
    std::fprintf(stderr, "platform_calls_bench: needs wrk\n");
    return 1;
  }
  auto cpu = benchkit::PinParties();
  if (!cpu) {
    std::fprintf(stderr, "platform_calls_bench: needs at least 3 CPUs\n");
    return 1;
  }
  // This program is the platform: on the first party's CPU, wrk takes the last one.
  cpu_set_t own;
  CPU_ZERO(&own);
  CPU_SET(std::atoi(cpu->agent.c_str()), &own);
  if (::sched_setaffinity(0, sizeof own, &own) != 0) return 1;

  auto tmp = base::MakeTempDir("", "platform-calls-bench-*");
  if (!tmp) return 1;
  const std::string root = *tmp + "/root", home = *tmp + "/home";
  (void)base::MkdirAll(home, 0755);

  testkit::fakeplatform::Platform fake;
  if (!fake.Start()) return 1;
  auto seed = testkit::fakeplatform::SeedLocal(fake, "lab", "DEV");
  (void)base::MkdirAll(root + "/projects/demo/code/main", 0755);
  std::ofstream(root + "/projects/demo/project.yaml")
      << "version: 1\nname: demo\ntalvora_project: \"" << seed.project.title << "\"\n";
  const std::string issue = seed.issues.front().identifier;

  const std::string addr = "127.0.0.1:" + std::to_string(benchkit::FreePort());
  auto d = benchkit::StartPinned(cpu->server, {dovreld},
                                 benchkit::DovreldEnv(addr, fake.URL(), fake.service_key(), root, home));
  if (!d) return 1;
  base::http::Client client(base::http::ClientOptions{.timeout = 10s, .env_proxy = false});
  const bool up = benchkit::WaitHealthy(client, addr, std::chrono::seconds(10));
  if (!up) {
    std::printf("dovreld did not come up\n");
    benchkit::Stop(d);
    return 1;
  }

  const std::string bearer = "Bearer " + seed.owner_token;
  const std::vector<std::pair<std::string, std::string>> platformHeaders = {
      {"Authorization", bearer}, {"X-Workspace-Slug", "lab"}, {"Accept", "application/json"}};
  std::vector<target> targets = {
      {"healthz", "http://" + addr + "/dovrel/healthz", {}},
      {"whoami", "http://" + addr + "/dovrel/api/whoami", {{"Authorization", bearer}}},
      {"platform whoami", fake.URL() + "/api/dovrel/whoami", platformHeaders},
      {"context", "http://" + addr + "/dovrel/api/context?issue=" + issue, {{"Authorization", bearer}}},
      {"platform context", fake.URL() + "/api/dovrel/issues/" + issue + "/context", platformHeaders},
  };
  if (!cases.empty()) {
    const std::string list = "," + cases + ",";
    std::erase_if(targets, [&](const target& t) { return list.find("," + t.name + ",") == std::string::npos; });
  }
  for (auto& t : targets) {
    base::http::ClientRequest req{.url = t.url};
    for (const auto& [k, v] : t.headers) req.headers.Set(k, v);
    // Asked twice: the owner's first call registers the owner's name, which later answers show.
    (void)client.Do(base::Context::Background(), req);
    auto r = client.Do(base::Context::Background(), req);
    if (!r || r->status != 200) {
      std::printf("%s does not answer 200: %s\n", t.name.c_str(),
                  r ? (std::to_string(r->status) + " " + r->body).c_str() : r.error().message().c_str());
      benchkit::Stop(d);
      return 1;
    }
    if (t.name == "context" && r->body.find("\"managed\":true") == std::string::npos) {
      std::printf("the context's issue is not managed: %s\n", r->body.c_str());
      benchkit::Stop(d);
      return 1;
    }
    std::string lua;
    for (const auto& [k, v] : t.headers) lua += "wrk.headers[\"" + k + "\"] = \"" + v + "\"\n";
    lua += benchkit::CheckLua(r->body);
    t.lua = *tmp + "/" + std::to_string(&t - targets.data()) + ".lua";
    std::ofstream(t.lua) << lua;
  }

  std::printf("platform_calls_bench: %d s per run, %d connections, %d rounds; platform CPU %s, dovreld CPUs %s, wrk CPU %s; load %s\n",
              seconds, conns, rounds, cpu->agent.c_str(), cpu->server.c_str(), cpu->self.c_str(),
              benchkit::LoadAverages().c_str());
  benchkit::WrkSeries series;
  for (int round = 0; round < rounds; ++round) {
    for (size_t j = 0; j < targets.size(); ++j) {
      const target& t = targets[(j + static_cast<size_t>(round)) % targets.size()];
      benchkit::WrkResult r = benchkit::Wrk({.cpus = cpu->self, .lua = t.lua, .url = t.url, .conns = conns, .seconds = seconds});
      std::printf("round %d %-17s %9.0f req/s  p50 %6.2f ms  p99 %6.2f ms%s\n", round + 1, t.name.c_str(), r.rps,
                  r.p50_ms, r.p99_ms,
                  r.ok ? "" : ("  (not clean, dropped: " + std::to_string(r.bad) + " unexpected answers, " +
                               std::to_string(r.errors) + " errors)").c_str());
      series.Add(t.name, r);
    }
  }
  std::printf("\n%-17s %10s %9s %9s\n", "case", "req/s", "p50 ms", "p99 ms");
  for (const auto& t : targets) {
    std::printf("%-17s %10.0f %9.2f %9.2f\n", t.name.c_str(), series.Rps(t.name), series.P50(t.name), series.P99(t.name));
  }
  auto ratio = [&](const std::string& a, const std::string& b) {
    return series.Rps(b) > 0 ? series.Rps(a) / series.Rps(b) : 0.0;
  };
  std::printf("\ndovreld / platform, same call: whoami %.2fx, context %.2fx; of healthz: whoami %.3fx, context %.3fx\n",
              ratio("whoami", "platform whoami"), ratio("context", "platform context"), ratio("whoami", "healthz"),
              ratio("context", "healthz"));
  benchkit::Stop(d);
  (void)base::RemoveAll(*tmp);
  return 0;
}
