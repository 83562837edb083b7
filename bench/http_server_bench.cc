// The HTTP server side by side with a minimal Go net/http server and nginx, all answering
// dovreld's health route: dovreld itself (the real program with its whole route table) against
// the two peers, which the bench builds and configures itself (bench/http_peers/). wrk runs on
// CPUs of its own; the servers share the others. Rounds of 64 and 256 connections interleave the
// servers, and a Lua check counts every answer that is not exactly the health answer.
//
// Then dovreld under hostile clients: its thread count through a 256-connection run and 2,000
// connections that stop in the middle of a request body, the health route's latency meanwhile,
// SIGTERM during them, and the body deadline closing them.
//
// Last, Google Benchmark figures for the pieces: router dispatch alone, and one keep-alive round
// trip through our client.
//
// Flags (before any Google Benchmark flag): --seconds=N per wrk run (5), --rounds=N (3),
// --server-cpus=A-B and --client-cpus=C-D (default: the first and second half of the CPUs),
// --dovreld=PATH (the program measured; default: this build's). --baseline=PATH compares two
// builds of dovreld instead of the peers: the health route, and small GETs with a browser's
// head (a credential, cookies, the usual fields), at 64 and 256 connections, the builds taking
// turns, with the ratios of the medians (this one / the baseline).
#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/context.h"
#include "base/files.h"
#include "base/io.h"
#include "base/http/client.h"
#include "base/http/recorder.h"
#include "base/http/router.h"
#include "base/http/server.h"
#include "base/process.h"
#include "bench/benchkit.h"

namespace {

using base::http::Request;
using base::http::ResponseWriter;
using benchkit::FreePort;
using benchkit::Have;
using benchkit::LoadAverage;
using benchkit::Shell;
using benchkit::StartPinned;
using benchkit::WrkResult;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Settings {
  int seconds = 5;
  int rounds = 3;
  std::string server_cpus;
  std::string client_cpus;
  std::string dovreld = std::string(DOVREL_BIN_DIR) + "/dovreld";
  std::string baseline;  // another dovreld to compare with; empty: the peers
};

// ---- Google Benchmark pieces ----

// About as many patterns as the service registers, with the health route among them.
void FillRouter(base::http::Router& router) {
  auto nop = [](Request&, ResponseWriter& w) { (void)w.Write("{}"); };
  for (int i = 0; i < 25; ++i) {
    std::string p = "/dovrel/api/area" + std::to_string(i);
    router.Handle("GET " + p, nop);
    router.Handle("POST " + p, nop);
    router.Handle("GET " + p + "/{id}", nop);
    router.Handle("POST " + p + "/{id}/act", nop);
  }
  router.Handle("GET /dovrel/api/fs/raw/{path...}", nop);
  router.Handle("/dovrel/api/", nop);
  router.Handle("GET /dovrel/healthz", [](Request&, ResponseWriter& w) {
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    w.header().Set("Cache-Control", "no-store");
    (void)w.Write("ok\n");
  });
}

void BM_RouterDispatch(benchmark::State& state) {
  base::http::Router router;
  FillRouter(router);
  for (auto _ : state) {
    Request r("GET", "/dovrel/api/area24/abc/act");
    r.set_host("127.0.0.1:8090");
    base::http::ResponseRecorder w;
    router.ServeHTTP(r, w);
    benchmark::DoNotOptimize(w.status());
  }
}
BENCHMARK(BM_RouterDispatch);

void BM_ClientRoundTrip(benchmark::State& state) {
  base::http::Router router;
  FillRouter(router);
  base::http::Server server(router.AsHandler());
  auto addr = server.Listen("127.0.0.1:0");
  if (!addr) {
    state.SkipWithError(addr.error().message().c_str());
    return;
  }
  base::http::Client client;
  std::string url = "http://" + *addr + "/dovrel/healthz";
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto resp = client.Get(ctx, url);
    if (!resp || resp->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
  }
}
BENCHMARK(BM_ClientRoundTrip)->UseRealTime();

// ---- Helpers ----

// A loopback connection that sends bytes and never reads; closed by its destructor.
class Stalled {
 public:
  Stalled(int port, std::string_view bytes) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
          ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~Stalled() { ::close(fd_); }
  Stalled(const Stalled&) = delete;
  Stalled& operator=(const Stalled&) = delete;
  bool ok() const { return ok_; }
  // Returns true once the server has closed the connection.
  bool Closed() {
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

int ThreadsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

// Samples a process's thread count until stopped; keeps the largest.
class ThreadSampler {
 public:
  explicit ThreadSampler(pid_t pid) : thread_([this, pid] {
      while (!stop_) {
        max_ = std::max(max_.load(), ThreadsOf(pid));
        std::this_thread::sleep_for(milliseconds(20));
      }
    }) {}
  int Stop() {
    stop_ = true;
    thread_.join();
    return max_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> max_{0};
  std::thread thread_;
};

// A server under test, started pinned to the server CPUs.
struct Peer {
  std::string name;
  int port = 0;
  std::optional<base::Process> proc;
};

bool AwaitHealthy(base::http::Client& client, int port) {
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/dovrel/healthz";
  for (int i = 0; i < 500; ++i) {
    auto r = client.Get(base::Context::Background(), url);
    if (r && r->status == 200) return r->body == "ok\n";
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

std::optional<base::Process> StartDovreld(const Settings& s, int port, const std::string& program = "") {
  return StartPinned(s.server_cpus, {program.empty() ? s.dovreld : program},
                     {"DOVRELD_ADDR=127.0.0.1:" + std::to_string(port), "TALVORA_BACKEND=127.0.0.1:9",
                      "DOVRELD_LOG_LEVEL=warn"});
}

void Stop(Peer& p) { benchkit::Stop(p.proc); }

// Health GETs from the client CPUs, every answer checked by the script at lua.
WrkResult RunWrk(const Settings& s, const std::string& lua, int port, int conns) {
  return benchkit::Wrk({.cpus = s.client_cpus,
                        .lua = lua,
                        .url = "http://127.0.0.1:" + std::to_string(port) + "/dovrel/healthz",
                        .conns = conns,
                        .seconds = s.seconds});
}

// ---- The comparison ----

// Waits for every peer's health route; when one does not answer, says so and stops them all.
bool AllHealthy(std::vector<Peer>& peers) {
  base::http::Client client;
  for (auto& p : peers) {
    if (!p.proc || !AwaitHealthy(client, p.port)) {
      std::printf("%s did not answer the health route: comparison skipped\n", p.name.c_str());
      for (auto& q : peers) Stop(q);
      return false;
    }
  }
  return true;
}

// Runs wrk with the script lua at conns connections against each peer, s.rounds rounds
// interleaved, printing each run under label. The order turns each round, so no server always
// runs first. With max_threads, the most threads the peer named "dovreld" ran is kept there.
benchkit::WrkSeries Rounds(const Settings& s, std::vector<Peer>& peers, const std::string& lua,
                           const std::string& label, int conns, int* max_threads) {
  benchkit::WrkSeries runs;
  for (int round = 0; round < s.rounds; ++round) {
    for (size_t k = 0; k < peers.size(); ++k) {
      Peer& p = peers[(k + static_cast<size_t>(round)) % peers.size()];
      std::optional<ThreadSampler> sampler;
      if (max_threads != nullptr && p.name == "dovreld") sampler.emplace(p.proc->pid());
      WrkResult r = RunWrk(s, lua, p.port, conns);
      if (sampler) *max_threads = std::max(*max_threads, sampler->Stop());
      std::printf("  %-9s c=%-3d round %d %-8s %10.0f req/s  p50 %7.3f ms  p99 %7.3f ms  bad %ld  errors %ld  load %.2f\n",
                  label.c_str(), conns, round + 1, p.name.c_str(), r.rps, r.p50_ms, r.p99_ms, r.bad, r.errors,
                  LoadAverage());
      std::fflush(stdout);
      runs.Add(p.name, r);
    }
  }
  return runs;
}

void Compare(const Settings& s, const std::string& dir) {
  std::string src = std::string(DOVREL_SOURCE_DIR) + "/bench/http_peers";
  if (!Have("go") || !Have("nginx")) {
    std::printf("installing the peers (bench only): %s/install-peers.sh\n", src.c_str());
    std::fflush(stdout);
    if (std::system((src + "/install-peers.sh").c_str()) != 0) {
      std::printf("peers missing: comparison skipped\n");
      return;
    }
  }
  // The Go server, built here from its source.
  std::string gobin = dir + "/healthz-go";
  std::string build = "cd " + dir + " && cp " + src + "/healthz.go . && GOCACHE=" + dir + "/gocache GO111MODULE=off go build -o " +
                      gobin + " healthz.go 2>&1";
  if (std::string out = Shell(build); !base::Stat(gobin)) {
    std::printf("go build failed: %s\n", out.c_str());
    return;
  }
  int cpus = benchkit::CpuCount(s.server_cpus);
  std::string lua = dir + "/check.lua";
  if (!base::WriteFileAtomic(lua, benchkit::CheckLua("ok\n"), 0644)) return;

  std::vector<Peer> peers(3);
  peers[0].name = "dovreld";
  peers[1].name = "go";
  peers[2].name = "nginx";
  for (auto& p : peers) p.port = FreePort();
  peers[0].proc = StartDovreld(s, peers[0].port);
  peers[1].proc = StartPinned(s.server_cpus, {gobin, "127.0.0.1:" + std::to_string(peers[1].port)}, {});
  auto conf_in = base::ReadRegularFile(src + "/nginx.conf.in");
  if (!conf_in) return;
  std::string conf = *conf_in;
  for (auto [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"@DIR@", dir}, {"@PORT@", std::to_string(peers[2].port)}, {"@WORKERS@", std::to_string(cpus)}}) {
    for (size_t at; (at = conf.find(key)) != std::string::npos;) conf.replace(at, key.size(), value);
  }
  if (!base::WriteFileAtomic(dir + "/nginx.conf", conf, 0644)) return;
  peers[2].proc = StartPinned(s.server_cpus, {"nginx", "-c", dir + "/nginx.conf", "-p", dir}, {});

  if (!AllHealthy(peers)) return;

  std::printf("servers on CPUs %s, wrk on CPUs %s; %d s per run, %d rounds; load average %.2f\n",
              s.server_cpus.c_str(), s.client_cpus.c_str(), s.seconds, s.rounds, LoadAverage());
  int max_threads = 0;
  for (int conns : {64, 256}) {
    benchkit::WrkSeries runs = Rounds(s, peers, lua, "healthz", conns, &max_threads);
    std::printf("c=%d medians: ", conns);
    for (auto& p : peers) {
      std::printf("%s %.0f req/s p50 %.3f ms p99 %.3f ms; ", p.name.c_str(), runs.Rps(p.name), runs.P50(p.name),
                  runs.P99(p.name));
    }
    double ours = runs.Rps("dovreld");
    std::printf("\nc=%d dovreld/go %.2fx  dovreld/nginx %.2fx  p99 dovreld/go %.2fx\n", conns, ours / runs.Rps("go"),
                ours / runs.Rps("nginx"), runs.P99("dovreld") / runs.P99("go"));
  }
  std::printf("dovreld threads at most %d during the runs (CPUs %d)\n", max_threads, cpus);
  for (auto& p : peers) Stop(p);
}

// ---- Two builds of dovreld ----

// The head of a browser's small GET: a credential, cookies and the usual fields (about 700
// bytes), as wrk script lines.
std::string BrowserHead() {
  return "wrk.headers[\"Authorization\"] = \"Bearer " + std::string(40, 't') + "\"\n"
         "wrk.headers[\"Cookie\"] = \"theme=dark; talvora_auth=" + std::string(120, 'c') + "; csrf=" +
         std::string(32, 'x') + "\"\n"
         "wrk.headers[\"Accept\"] = \"application/json, text/plain, */*\"\n"
         "wrk.headers[\"Accept-Language\"] = \"zh-CN,zh;q=0.9,en;q=0.8\"\n"
         "wrk.headers[\"User-Agent\"] = \"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/120.0 Safari/537.36\"\n"
         "wrk.headers[\"Referer\"] = \"http://127.0.0.1:8080/dovrel/issues/DEV-1?tab=files\"\n";
}

void CompareBuilds(const Settings& s, const std::string& dir) {
  std::string lua = dir + "/check.lua";
  std::string browser = dir + "/browser.lua";
  if (!base::WriteFileAtomic(lua, benchkit::CheckLua("ok\n"), 0644) ||
      !base::WriteFileAtomic(browser, BrowserHead() + benchkit::CheckLua("ok\n"), 0644)) {
    return;
  }
  std::vector<Peer> peers(2);
  peers[0].name = "this";
  peers[1].name = "baseline";
  for (auto& p : peers) p.port = FreePort();
  peers[0].proc = StartDovreld(s, peers[0].port);
  peers[1].proc = StartDovreld(s, peers[1].port, s.baseline);
  if (!AllHealthy(peers)) return;
  std::printf("this %s against baseline %s; servers on CPUs %s, wrk on CPUs %s; %d s per run, %d rounds; load %.2f\n",
              s.dovreld.c_str(), s.baseline.c_str(), s.server_cpus.c_str(), s.client_cpus.c_str(), s.seconds,
              s.rounds, LoadAverage());
  struct Kind {
    const char* name;
    std::string lua;
  };
  for (const Kind& kind : {Kind{"healthz", lua}, Kind{"small GET", browser}}) {
    for (int conns : {64, 256}) {
      benchkit::WrkSeries runs = Rounds(s, peers, kind.lua, kind.name, conns, nullptr);
      std::printf("%s c=%d: this %.0f req/s p50 %.3f ms p99 %.3f ms; baseline %.0f req/s p50 %.3f ms p99 %.3f ms; "
                  "ratio req/s %.2fx p50 %.2fx p99 %.2fx\n",
                  kind.name, conns, runs.Rps("this"), runs.P50("this"), runs.P99("this"), runs.Rps("baseline"),
                  runs.P50("baseline"), runs.P99("baseline"), runs.Rps("this") / runs.Rps("baseline"),
                  runs.P50("this") / runs.P50("baseline"), runs.P99("this") / runs.P99("baseline"));
      std::fflush(stdout);
    }
  }
  for (auto& p : peers) Stop(p);
}

// ---- dovreld under stalled clients ----

// Health route latency, worst of n requests on fresh connections.
double WorstHealthMs(base::http::Client& client, int port, int n, int* failures) {
  double worst = 0;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/dovrel/healthz";
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    auto r = client.Get(base::Context::Background(), url);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!r || r->status != 200) ++*failures;
    worst = std::max(worst, ms);
  }
  return worst;
}

void Storm(const Settings& s) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  const std::string stall = "POST /dovrel/api/work-copies HTTP/1.1\r\nHost: b\r\nContent-Length: 100\r\n\r\nab";
  base::http::Client client(base::http::ClientOptions{.timeout = std::chrono::seconds(5), .keep_alive = false});

  // 1: thread count and health latency under 2,000 stalled bodies, then SIGTERM.
  Peer d{"dovreld", FreePort(), std::nullopt};
  d.proc = StartDovreld(s, d.port);
  if (!d.proc || !AwaitHealthy(client, d.port)) {
    std::printf("dovreld did not start: storm skipped\n");
    return;
  }
  int idle_threads = ThreadsOf(d.proc->pid());
  ThreadSampler sampler(d.proc->pid());
  std::vector<std::unique_ptr<Stalled>> conns;
  for (int i = 0; i < 2000; ++i) conns.push_back(std::make_unique<Stalled>(d.port, stall));
  int opened = static_cast<int>(std::count_if(conns.begin(), conns.end(), [](auto& c) { return c->ok(); }));
  int failures = 0;
  double worst = WorstHealthMs(client, d.port, 200, &failures);
  int threads = sampler.Stop();
  auto t0 = Clock::now();
  (void)d.proc->Signal(SIGTERM);
  auto st = d.proc->Wait();
  double stop_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::printf("2000 stalled bodies (%d open): dovreld threads %d idle, at most %d; health worst %.1f ms over 200 (%d failed);"
              " SIGTERM: %s after %.0f ms; load %.2f\n",
              opened, idle_threads, threads, worst, failures, st ? st->String().c_str() : "?", stop_ms, LoadAverage());
  conns.clear();

  // 2: the body deadline (60 s) closes them.
  d.port = FreePort();
  d.proc = StartDovreld(s, d.port);
  if (!d.proc || !AwaitHealthy(client, d.port)) return;
  for (int i = 0; i < 2000; ++i) conns.push_back(std::make_unique<Stalled>(d.port, stall));
  t0 = Clock::now();
  size_t closed = 0;
  while (Clock::now() - t0 < std::chrono::seconds(75)) {
    closed = static_cast<size_t>(std::count_if(conns.begin(), conns.end(), [](auto& c) { return c->Closed(); }));
    if (closed == conns.size()) break;
    std::this_thread::sleep_for(milliseconds(250));
  }
  std::printf("2000 stalled bodies: %zu closed by the server after %.1f s (body limit 60 s)\n", closed,
              std::chrono::duration<double>(Clock::now() - t0).count());
  conns.clear();
  Stop(d);
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  int n = benchkit::UsableCpus();
  s.server_cpus = "0-" + std::to_string(std::max(0, n / 2 - 1));
  s.client_cpus = std::to_string(n / 2) + "-" + std::to_string(std::max(n / 2, n - 1));
  int out = 1;
  bool compare = true, storm = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    using benchkit::Flag;
    if (Flag(a, "--seconds=", &s.seconds) || Flag(a, "--rounds=", &s.rounds) ||
        Flag(a, "--server-cpus=", &s.server_cpus) || Flag(a, "--client-cpus=", &s.client_cpus) ||
        Flag(a, "--dovreld=", &s.dovreld) || Flag(a, "--baseline=", &s.baseline)) {
      continue;
    }
    if (a == "--no-compare") {
      compare = false;
    } else if (a == "--no-storm") {
      storm = false;
    } else {
      argv[out++] = argv[i];
    }
  }
  argc = out;
  if (!Have("wrk") || !Have("taskset")) {
    std::printf("wrk or taskset missing: server comparison skipped\n");
  } else {
    char tmpl[] = "/tmp/http-bench-XXXXXX";
    if (char* dir = ::mkdtemp(tmpl)) {
      if (compare && !s.baseline.empty()) CompareBuilds(s, dir);
      if (compare && s.baseline.empty()) Compare(s, dir);
      if (storm) Storm(s);
      (void)std::system(("rm -rf " + std::string(dir)).c_str());
    }
  }
  std::fflush(stdout);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
