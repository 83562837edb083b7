// The entry as users meet it: the real lumbrantd in front of a stand-in upstream, side by side
// with the upstream asked directly and with Debian's nginx as a reverse proxy to the same
// upstream (proxy_buffering off, upstream connections kept alive; its configuration is written
// here). The loopback key is set, as in an installed instance, so every request of the entry
// also looks its peer up.
//
//   1. Small GETs ("hello, world\n") with wrk at 64 and 256 connections: req/s, p50, p99; a Lua
//      check counts every answer that is not exactly the upstream's.
//   2. A 1 GiB download with curl, every byte counted by curl: MB/s.
//   3. The loopback-peer lookup with 10,000 established loopback connections open on the
//      machine: the lookup alone, and the entry's small GETs with and without the loopback key.
//
// The upstream, the proxy under test and the client run on CPUs of their own (taskset); cases
// interleave, their order turning each round, and the medians and ratios are printed at the end.
//
// Flags: --seconds=N per wrk run (5), --rounds=N (3), --upstream-cpus=, --proxy-cpus=,
// --client-cpus= (default: a quarter, a quarter and half of the CPUs), --download-mib=N (1024).
// nginx comes from bench/http_peers/install-peers.sh.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/http/client.h"
#include "base/process.h"
#include "selfhost/internal/instance/instance.h"
#include "selfhost/internal/peer/peer.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Settings {
  int seconds = 5;
  int rounds = 3;
  long download_mib = 1024;
  std::string upstream_cpus, proxy_cpus, client_cpus;
};

int CpuCount(const std::string& list) {
  int n = 0;
  std::stringstream in(list);
  std::string part;
  while (std::getline(in, part, ',')) {
    auto dash = part.find('-');
    n += dash == std::string::npos ? 1 : std::atoi(part.c_str() + dash + 1) - std::atoi(part.c_str()) + 1;
  }
  return std::max(1, n);
}

bool Have(const std::string& prog) {
  return std::system(("command -v " + prog + " >/dev/null 2>&1 || test -x /usr/sbin/" + prog).c_str()) == 0;
}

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

double LoadAverage() {
  double one = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &one) != 1) one = 0;
    std::fclose(f);
  }
  return one;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::optional<base::Process> StartPinned(const std::string& cpus, std::vector<std::string> argv) {
  base::ProcessSpec spec;
  spec.argv = {"taskset", "-c", cpus};
  for (auto& a : argv) spec.argv.push_back(std::move(a));
  spec.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  spec.stderr_to = base::Output::Inherit();
  auto p = base::Process::Start(spec);
  if (!p) {
    std::printf("start %s: %s\n", spec.argv[3].c_str(), p.error().message().c_str());
    return std::nullopt;
  }
  return std::move(*p);
}

bool AwaitSmall(int port) {
  base::http::Client client;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/small";
  for (int i = 0; i < 1000; ++i) {
    auto r = client.Get(base::Context::Background(), url);
    if (r && r->status == 200) return r->body == "hello, world\n";
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

// Counts every answer that is not the upstream's small answer; wrk prints the count at its end.
constexpr const char* kCheckLua = R"(
bad = 0
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) bad = 0 end
function response(status, headers, body)
  if status ~= 200 or body ~= "hello, world\n" then bad = bad + 1 end
end
function done(summary, latency, requests)
  local total = 0
  for _, t in ipairs(threads) do total = total + t:get("bad") end
  io.write(string.format("BAD %d\n", total))
end
)";

struct WrkResult {
  double rps = 0, p50_ms = 0, p99_ms = 0;
  long bad = -1, errors = 0;
  bool ok = false;
};

double LatencyMs(const std::string& v) {
  double x = std::atof(v.c_str());
  if (v.ends_with("us")) return x / 1000;
  if (v.ends_with("ms")) return x;
  if (v.ends_with("s")) return x * 1000;
  return x;
}

WrkResult Wrk(const Settings& s, const std::string& lua, int port, int conns) {
  int threads = std::min(conns, CpuCount(s.client_cpus));
  std::string out = Shell("taskset -c " + s.client_cpus + " wrk --latency -t" + std::to_string(threads) + " -c" +
                          std::to_string(conns) + " -d" + std::to_string(s.seconds) + "s -s " + lua +
                          " http://127.0.0.1:" + std::to_string(port) + "/small 2>&1");
  WrkResult r;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first, second;
    words >> first >> second;
    if (first == "Requests/sec:") r.rps = std::atof(second.c_str());
    if (first == "50%") r.p50_ms = LatencyMs(second);
    if (first == "99%") r.p99_ms = LatencyMs(second);
    if (first == "BAD") r.bad = std::atol(second.c_str());
    if (first == "Socket" && second == "errors:") {
      std::string rest;
      std::getline(words, rest);
      for (char& c : rest) c = c == ',' ? ' ' : c;
      std::istringstream parts(rest);
      std::string word;
      long n;
      while (parts >> word >> n) r.errors += n;
    }
    if (line.find("Non-2xx") != std::string::npos) r.errors += std::atol(line.substr(line.find(':') + 1).c_str());
  }
  r.ok = r.rps > 0 && r.bad == 0 && r.errors == 0;
  if (r.rps <= 0 || r.bad < 0) std::printf("wrk failed:\n%s\n", out.c_str());
  return r;
}

// Downloads n bytes with curl on the client CPUs; returns MB/s, or 0 when a byte was missing.
double Download(const Settings& s, int port, long bytes) {
  auto t0 = Clock::now();
  std::string out = Shell("taskset -c " + s.client_cpus + " curl -s -o /dev/null -w '%{http_code} %{size_download}' " +
                          "'http://127.0.0.1:" + std::to_string(port) + "/bytes?n=" + std::to_string(bytes) + "'");
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::istringstream in(out);
  int code = 0;
  long got = 0;
  in >> code >> got;
  if (code != 200 || got != bytes) {
    std::printf("download from port %d: status %d, %ld of %ld bytes\n", port, code, got, bytes);
    return 0;
  }
  return static_cast<double>(bytes) / 1e6 / secs;
}

struct Case {
  std::string name;
  int port = 0;
  std::optional<base::Process> proc;
};

void Stop(std::optional<base::Process>& p) {
  if (!p) return;
  (void)p->Signal(SIGTERM);
  (void)p->Wait();
  p.reset();
}

std::string NginxConf(const std::string& dir, int port, int upstream, int workers) {
  std::string w = std::to_string(workers), p = std::to_string(port), u = std::to_string(upstream);
  return "daemon off;\nworker_processes " + w + ";\npid " + dir + "/nginx.pid;\nerror_log " + dir +
         "/error.log warn;\n"
         "events { worker_connections 16384; }\n"
         "http {\n"
         "  access_log off;\n"
         "  keepalive_requests 100000000;\n"
         "  client_body_temp_path " + dir + "/body;\n  proxy_temp_path " + dir + "/proxy;\n"
         "  fastcgi_temp_path " + dir + "/fastcgi;\n  uwsgi_temp_path " + dir + "/uwsgi;\n  scgi_temp_path " + dir + "/scgi;\n"
         "  upstream up { server 127.0.0.1:" + u + "; keepalive 1024; keepalive_requests 100000000; }\n"
         "  server {\n"
         "    listen 127.0.0.1:" + p + ";\n"
         "    location / {\n"
         "      proxy_pass http://up;\n"
         "      proxy_http_version 1.1;\n"
         "      proxy_set_header Connection \"\";\n"
         "      proxy_set_header Host $http_host;\n"
         "      proxy_set_header X-Forwarded-For $remote_addr;\n"
         "      proxy_set_header X-Forwarded-Host $http_host;\n"
         "      proxy_set_header X-Forwarded-Proto $scheme;\n"
         "      proxy_buffering off;\n"
         "      proxy_request_buffering off;\n"
         "      proxy_read_timeout 1h;\n"
         "    }\n"
         "  }\n"
         "}\n";
}

// Starts lumbrantd with its entry on port, every upstream the stand-in.
std::optional<base::Process> StartEntry(const Settings& s, const std::string& dir, int port, int upstream,
                                        bool loopback_key) {
  lumbrant::instance::File f;
  f.state_dir = dir + "/state-" + std::to_string(port);
  f.entry.listen = {"127.0.0.1:" + std::to_string(port)};
  f.entry.backend = f.entry.frontend = f.entry.dovreld = "127.0.0.1:" + std::to_string(upstream);
  f.entry.entry_key = "bench-entry-key";
  if (loopback_key) f.entry.loopback_key = "bench-entry-key";
  std::string path = dir + "/instance-" + std::to_string(port) + ".json";
  if (auto st = lumbrant::instance::Save(path, f); !st) {
    std::printf("instance file: %s\n", st.error().message().c_str());
    return std::nullopt;
  }
  return StartPinned(s.proxy_cpus, {std::string(DOVREL_BIN_DIR) + "/lumbrantd", "run", "--instance", path});
}

void SmallAndDownload(const Settings& s, const std::string& dir, const std::string& lua, std::vector<Case>& cases) {
  std::printf("\n== small GETs: upstream CPUs %s, proxy CPUs %s, client CPUs %s, %d s per run, %d rounds, load %.2f\n",
              s.upstream_cpus.c_str(), s.proxy_cpus.c_str(), s.client_cpus.c_str(), s.seconds, s.rounds, LoadAverage());
  std::map<int, std::map<std::string, std::vector<double>>> rps, p50, p99;
  for (int conns : {64, 256}) {
    for (int round = 0; round < s.rounds; ++round) {
      for (size_t k = 0; k < cases.size(); ++k) {
        Case& c = cases[(k + static_cast<size_t>(round)) % cases.size()];
        WrkResult r = Wrk(s, lua, c.port, conns);
        std::printf("  c=%-3d round %d %-7s %9.0f req/s  p50 %7.3f ms  p99 %7.3f ms  bad %ld  errors %ld  load %.2f\n",
                    conns, round + 1, c.name.c_str(), r.rps, r.p50_ms, r.p99_ms, r.bad, r.errors, LoadAverage());
        std::fflush(stdout);
        if (!r.ok) continue;
        rps[conns][c.name].push_back(r.rps);
        p50[conns][c.name].push_back(r.p50_ms);
        p99[conns][c.name].push_back(r.p99_ms);
      }
    }
  }

  const long bytes = s.download_mib << 20;
  std::printf("\n== %ld MiB download with curl, %d rounds\n", s.download_mib, s.rounds);
  std::map<std::string, std::vector<double>> mbs;
  for (int round = 0; round < s.rounds; ++round) {
    for (size_t k = 0; k < cases.size(); ++k) {
      Case& c = cases[(k + static_cast<size_t>(round)) % cases.size()];
      double v = Download(s, c.port, bytes);
      std::printf("  round %d %-7s %8.0f MB/s\n", round + 1, c.name.c_str(), v);
      std::fflush(stdout);
      if (v > 0) mbs[c.name].push_back(v);
    }
  }

  std::printf("\n== medians\n");
  for (int conns : {64, 256}) {
    for (auto& c : cases) {
      std::printf("  c=%-3d %-7s %9.0f req/s  p50 %7.3f ms  p99 %7.3f ms\n", conns, c.name.c_str(),
                  Median(rps[conns][c.name]), Median(p50[conns][c.name]), Median(p99[conns][c.name]));
    }
    std::printf("  c=%-3d entry/nginx req/s %.2fx (goal >= 0.80)  entry p99/direct p99 %.2fx (goal <= 1.30)  "
                "nginx p99/direct p99 %.2fx\n",
                conns, Median(rps[conns]["entry"]) / Median(rps[conns]["nginx"]),
                Median(p99[conns]["entry"]) / Median(p99[conns]["direct"]),
                Median(p99[conns]["nginx"]) / Median(p99[conns]["direct"]));
  }
  for (auto& c : cases) std::printf("  download %-7s %8.0f MB/s\n", c.name.c_str(), Median(mbs[c.name]));
  std::printf("  download entry/direct %.2fx  entry/nginx %.2fx\n", Median(mbs["entry"]) / Median(mbs["direct"]),
              Median(mbs["entry"]) / Median(mbs["nginx"]));
}

// Opens n established loopback connections to a listener of this process; returns the fds.
std::vector<int> OpenConnections(int n, int* listener_out) {
  int srv = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(srv, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(srv, 4096);
  socklen_t len = sizeof sa;
  ::getsockname(srv, reinterpret_cast<sockaddr*>(&sa), &len);
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    if (c < 0 || ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) break;
    int a = ::accept(srv, nullptr, nullptr);
    if (a < 0) break;
    fds.push_back(c);
    fds.push_back(a);
  }
  *listener_out = srv;
  return fds;
}

// Times the lookup of one of our own connections (the newest, listed last or near it).
double LookupMicros(int rounds) {
  int srv;
  auto fds = OpenConnections(1, &srv);
  sockaddr_in me{}, them{};
  socklen_t len = sizeof me;
  ::getsockname(fds[1], reinterpret_cast<sockaddr*>(&me), &len);
  len = sizeof them;
  ::getpeername(fds[1], reinterpret_cast<sockaddr*>(&them), &len);
  auto local = lumbrant::peer::ParseEndpoint("127.0.0.1:" + std::to_string(ntohs(me.sin_port)));
  auto peer = lumbrant::peer::ParseEndpoint("127.0.0.1:" + std::to_string(ntohs(them.sin_port)));
  std::vector<double> t;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    auto uid = lumbrant::peer::UID(*peer, *local);
    t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!uid || *uid != static_cast<int>(::getuid())) {
      std::printf("lookup failed: %s\n", uid ? "another uid" : uid.error().message().c_str());
      break;
    }
  }
  for (int fd : fds) ::close(fd);
  ::close(srv);
  return Median(t);
}

size_t TableLines() {
  size_t n = 0;
  for (const char* f : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto t = base::ReadFileLimited(f, 1 << 30);
    if (t) n += static_cast<size_t>(std::count(t->begin(), t->end(), '\n')) - 1;
  }
  return n;
}

void PeerLookup(const Settings& s, const std::string& dir, const std::string& lua, int upstream) {
  std::printf("\n== loopback-peer lookup\n");
  std::printf("  lookup alone, %zu lines in the tables: median %.1f us\n", TableLines(), LookupMicros(200));
  rlimit rl{65536, 65536};
  ::setrlimit(RLIMIT_NOFILE, &rl);
  int srv;
  auto fds = OpenConnections(10000, &srv);
  std::printf("  opened %zu established loopback connections (%zu sockets)\n", fds.size() / 2, fds.size());
  std::printf("  lookup alone, %zu lines in the tables: median %.1f us\n", TableLines(), LookupMicros(200));

  Case with{"key", FreePort(), {}}, without{"no-key", FreePort(), {}};
  with.proc = StartEntry(s, dir, with.port, upstream, true);
  without.proc = StartEntry(s, dir, without.port, upstream, false);
  if (with.proc && without.proc && AwaitSmall(with.port) && AwaitSmall(without.port)) {
    std::map<std::string, std::vector<double>> rps, p99;
    for (int round = 0; round < s.rounds; ++round) {
      for (Case* c : round % 2 == 0 ? std::vector<Case*>{&with, &without} : std::vector<Case*>{&without, &with}) {
        WrkResult r = Wrk(s, lua, c->port, 64);
        std::printf("  c=64 round %d entry %-7s %9.0f req/s  p50 %7.3f ms  p99 %7.3f ms  bad %ld  errors %ld\n",
                    round + 1, c->name.c_str(), r.rps, r.p50_ms, r.p99_ms, r.bad, r.errors);
        std::fflush(stdout);
        if (r.ok) {
          rps[c->name].push_back(r.rps);
          p99[c->name].push_back(r.p99_ms);
        }
      }
    }
    std::printf("  with 10,000 connections open: entry with key %.0f req/s p99 %.3f ms, without %.0f req/s p99 %.3f ms "
                "(%.2fx)\n",
                Median(rps["key"]), Median(p99["key"]), Median(rps["no-key"]), Median(p99["no-key"]),
                Median(rps["key"]) / Median(rps["no-key"]));
  }
  Stop(with.proc);
  Stop(without.proc);
  for (int fd : fds) ::close(fd);
  ::close(srv);
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  int n = static_cast<int>(std::thread::hardware_concurrency());
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
  int q = std::max(1, n / 4);
  s.upstream_cpus = "0-" + std::to_string(q - 1);
  s.proxy_cpus = std::to_string(q) + "-" + std::to_string(2 * q - 1);
  s.client_cpus = std::to_string(2 * q) + "-" + std::to_string(std::max(2 * q, n - 1));
  bool lookup = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--seconds=", 0) == 0) {
      s.seconds = std::atoi(a.c_str() + 10);
    } else if (a.rfind("--rounds=", 0) == 0) {
      s.rounds = std::atoi(a.c_str() + 9);
    } else if (a.rfind("--download-mib=", 0) == 0) {
      s.download_mib = std::atol(a.c_str() + 15);
    } else if (a.rfind("--upstream-cpus=", 0) == 0) {
      s.upstream_cpus = a.substr(16);
    } else if (a.rfind("--proxy-cpus=", 0) == 0) {
      s.proxy_cpus = a.substr(13);
    } else if (a.rfind("--client-cpus=", 0) == 0) {
      s.client_cpus = a.substr(14);
    } else if (a == "--no-lookup") {
      lookup = false;
    } else {
      std::fprintf(stderr, "entry_proxy_bench: unknown flag %s\n", a.c_str());
      return 2;
    }
  }
  for (const char* prog : {"wrk", "taskset", "curl", "nginx"}) {
    if (!Have(prog)) {
      std::printf("%s missing (nginx: bench/http_peers/install-peers.sh): skipped\n", prog);
      return 0;
    }
  }
  char tmpl[] = "/tmp/entry-bench-XXXXXX";
  char* d = ::mkdtemp(tmpl);
  if (d == nullptr) return 1;
  std::string dir = d;
  std::string lua = dir + "/check.lua";
  (void)base::WriteFileAtomic(lua, kCheckLua, 0644);

  int upstream = FreePort();
  auto up = StartPinned(s.upstream_cpus, {std::string(DOVREL_BIN_DIR) + "/fakeupstream", "--name=upstream",
                                          "--listen=127.0.0.1:" + std::to_string(upstream)});
  std::vector<Case> cases(3);
  cases[0] = {"direct", upstream, {}};
  cases[1] = {"entry", FreePort(), {}};
  cases[1].proc = StartEntry(s, dir, cases[1].port, upstream, true);
  cases[2] = {"nginx", FreePort(), {}};
  for (const char* sub : {"/body", "/proxy", "/fastcgi", "/uwsgi", "/scgi"}) (void)base::MkdirAll(dir + sub, 0755);
  (void)base::WriteFileAtomic(dir + "/nginx.conf", NginxConf(dir, cases[2].port, upstream, CpuCount(s.proxy_cpus)), 0644);
  cases[2].proc = StartPinned(s.proxy_cpus, {"nginx", "-c", dir + "/nginx.conf", "-p", dir});

  bool ready = up && cases[1].proc && cases[2].proc;
  for (auto& c : cases) ready = ready && AwaitSmall(c.port);
  if (!ready) {
    std::printf("a server did not come up\n");
  } else {
    SmallAndDownload(s, dir, lua, cases);
    Stop(cases[1].proc);
    Stop(cases[2].proc);
    if (lookup) PeerLookup(s, dir, lua, upstream);
  }
  for (auto& c : cases) Stop(c.proc);
  Stop(up);
  (void)std::system(("rm -rf " + dir).c_str());
  return 0;
}
