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
// --server-cpus=A-B and --client-cpus=C-D (default: the first and second half of the CPUs).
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
#include <map>
#include <optional>
#include <sstream>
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

namespace {

using base::http::Request;
using base::http::ResponseWriter;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Settings {
  int seconds = 5;
  int rounds = 3;
  std::string server_cpus;
  std::string client_cpus;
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

std::string Shell(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

bool Have(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  int port = ntohs(sa.sin_port);
  ::close(fd);
  return port;
}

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

double LoadAverage() {
  double one = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &one) != 1) one = 0;
    std::fclose(f);
  }
  return one;
}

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

std::optional<base::Process> StartPinned(const std::string& cpus, std::vector<std::string> argv,
                                         std::vector<std::string> env) {
  base::ProcessSpec spec;
  spec.argv = {"taskset", "-c", cpus};
  for (auto& a : argv) spec.argv.push_back(std::move(a));
  spec.env = std::move(env);
  spec.env.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
  spec.stderr_to = base::Output::Inherit();
  auto p = base::Process::Start(spec);
  if (!p) {
    std::printf("start %s: %s\n", spec.argv[3].c_str(), p.error().message().c_str());
    return std::nullopt;
  }
  return std::move(*p);
}

std::optional<base::Process> StartDovreld(const Settings& s, int port) {
  return StartPinned(s.server_cpus, {std::string(DOVREL_BIN_DIR) + "/dovreld"},
                     {"DOVRELD_ADDR=127.0.0.1:" + std::to_string(port), "TALVORA_BACKEND=127.0.0.1:9",
                      "DOVRELD_LOG_LEVEL=warn"});
}

void Stop(Peer& p) {
  if (!p.proc) return;
  (void)p.proc->Signal(SIGTERM);
  (void)p.proc->Wait();
  p.proc.reset();
}

// Counts every answer that is not the health answer; wrk prints the count at its end.
constexpr const char* kCheckLua = R"(
bad = 0
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) bad = 0 end
function response(status, headers, body)
  if status ~= 200 or body ~= "ok\n" then bad = bad + 1 end
end
function done(summary, latency, requests)
  local total = 0
  for _, t in ipairs(threads) do total = total + t:get("bad") end
  io.write(string.format("BAD %d\n", total))
end
)";

struct WrkResult {
  double rps = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  long bad = -1;
  long errors = 0;
  bool ok = false;
};

double ParseLatencyMs(const std::string& v) {
  double x = std::atof(v.c_str());
  if (v.ends_with("us")) return x / 1000;
  if (v.ends_with("ms")) return x;
  if (v.ends_with("s")) return x * 1000;
  return x;
}

WrkResult RunWrk(const Settings& s, const std::string& lua, int port, int conns) {
  int threads = std::max(1, std::min(conns, static_cast<int>(std::count(s.client_cpus.begin(), s.client_cpus.end(), ',') + 1)));
  // The client CPU list is a range "a-b": as many wrk threads as CPUs in it.
  if (auto dash = s.client_cpus.find('-'); dash != std::string::npos) {
    threads = std::atoi(s.client_cpus.c_str() + dash + 1) - std::atoi(s.client_cpus.c_str()) + 1;
  }
  std::string cmd = "taskset -c " + s.client_cpus + " wrk --latency -t" + std::to_string(threads) + " -c" +
                    std::to_string(conns) + " -d" + std::to_string(s.seconds) + "s -s " + lua +
                    " http://127.0.0.1:" + std::to_string(port) + "/dovrel/healthz 2>&1";
  std::string out = Shell(cmd);
  WrkResult r;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first, second;
    words >> first >> second;
    if (first == "Requests/sec:") r.rps = std::atof(second.c_str());
    if (first == "50%") r.p50_ms = ParseLatencyMs(second);
    if (first == "99%") r.p99_ms = ParseLatencyMs(second);
    if (first == "BAD") r.bad = std::atol(second.c_str());
    if (first == "Socket" && second == "errors:") {
      // "Socket errors: connect 0, read 0, write 0, timeout 0"
      std::string rest;
      std::getline(words, rest);
      for (char& c : rest) {
        if (c == ',') c = ' ';
      }
      std::istringstream parts(rest);
      std::string word;
      long n;
      while (parts >> word >> n) r.errors += n;
    }
    if (line.find("Non-2xx") != std::string::npos) r.errors += std::atol(line.substr(line.find(':') + 1).c_str());
  }
  r.ok = r.rps > 0 && r.bad >= 0;
  if (!r.ok) std::printf("wrk failed:\n%s\n", out.c_str());
  return r;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ---- The comparison ----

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
  int cpus = 0;
  if (auto dash = s.server_cpus.find('-'); dash != std::string::npos) {
    cpus = std::atoi(s.server_cpus.c_str() + dash + 1) - std::atoi(s.server_cpus.c_str()) + 1;
  }
  std::string lua = dir + "/check.lua";
  if (!base::WriteFileAtomic(lua, kCheckLua, 0644)) return;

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
           {"@DIR@", dir}, {"@PORT@", std::to_string(peers[2].port)}, {"@WORKERS@", std::to_string(std::max(1, cpus))}}) {
    for (size_t at; (at = conf.find(key)) != std::string::npos;) conf.replace(at, key.size(), value);
  }
  if (!base::WriteFileAtomic(dir + "/nginx.conf", conf, 0644)) return;
  peers[2].proc = StartPinned(s.server_cpus, {"nginx", "-c", dir + "/nginx.conf", "-p", dir}, {});

  base::http::Client client;
  for (auto& p : peers) {
    if (!p.proc || !AwaitHealthy(client, p.port)) {
      std::printf("%s did not answer the health route: comparison skipped\n", p.name.c_str());
      for (auto& q : peers) Stop(q);
      return;
    }
  }

  std::printf("servers on CPUs %s, wrk on CPUs %s; %d s per run, %d rounds; load average %.2f\n",
              s.server_cpus.c_str(), s.client_cpus.c_str(), s.seconds, s.rounds, LoadAverage());
  int max_threads = 0;
  for (int conns : {64, 256}) {
    std::map<std::string, std::vector<double>> rps, p50, p99;
    for (int round = 0; round < s.rounds; ++round) {
      for (size_t k = 0; k < peers.size(); ++k) {
        // The order turns each round, so no server always runs first.
        Peer& p = peers[(k + static_cast<size_t>(round)) % peers.size()];
        std::optional<ThreadSampler> sampler;
        if (p.name == "dovreld") sampler.emplace(p.proc->pid());
        WrkResult r = RunWrk(s, lua, p.port, conns);
        if (sampler) max_threads = std::max(max_threads, sampler->Stop());
        std::printf("  c=%-3d round %d %-8s %10.0f req/s  p50 %7.3f ms  p99 %7.3f ms  bad %ld  errors %ld  load %.2f\n",
                    conns, round + 1, p.name.c_str(), r.rps, r.p50_ms, r.p99_ms, r.bad, r.errors, LoadAverage());
        std::fflush(stdout);
        if (!r.ok) continue;
        rps[p.name].push_back(r.rps);
        p50[p.name].push_back(r.p50_ms);
        p99[p.name].push_back(r.p99_ms);
      }
    }
    std::printf("c=%d medians: ", conns);
    for (auto& p : peers) {
      std::printf("%s %.0f req/s p50 %.3f ms p99 %.3f ms; ", p.name.c_str(), Median(rps[p.name]), Median(p50[p.name]),
                  Median(p99[p.name]));
    }
    double ours = Median(rps["dovreld"]);
    std::printf("\nc=%d dovreld/go %.2fx  dovreld/nginx %.2fx  p99 dovreld/go %.2fx\n", conns, ours / Median(rps["go"]),
                ours / Median(rps["nginx"]), Median(p99["dovreld"]) / Median(p99["go"]));
  }
  std::printf("dovreld threads at most %d during the runs (CPUs %d)\n", max_threads, cpus);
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
  int n = static_cast<int>(std::thread::hardware_concurrency());
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
  s.server_cpus = "0-" + std::to_string(std::max(0, n / 2 - 1));
  s.client_cpus = std::to_string(n / 2) + "-" + std::to_string(std::max(n / 2, n - 1));
  int out = 1;
  bool compare = true, storm = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--seconds=", 0) == 0) {
      s.seconds = std::atoi(a.c_str() + 10);
    } else if (a.rfind("--rounds=", 0) == 0) {
      s.rounds = std::atoi(a.c_str() + 9);
    } else if (a.rfind("--server-cpus=", 0) == 0) {
      s.server_cpus = a.substr(14);
    } else if (a.rfind("--client-cpus=", 0) == 0) {
      s.client_cpus = a.substr(14);
    } else if (a == "--no-compare") {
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
      if (compare) Compare(s, dir);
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
