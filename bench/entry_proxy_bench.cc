// The entry as users meet it: the real lumbrantd in front of a stand-in upstream, side by side
// with the upstream asked directly and with Debian's nginx as a reverse proxy to the same
// upstream (proxy_buffering off, upstream connections kept alive, 64 KiB buffers as the entry's
// pieces; its configuration is written here, and printed at the start with the CPUs of every
// party, so that another machine can repeat the run). The loopback key is set, as in an installed
// instance, so every request of the entry also looks its peer up.
//
//   1. Small GETs ("hello, world\n") with wrk at 64 and 256 connections: req/s, p50, p99, and the
//      proxy's CPU time per request (its process and children); a Lua check counts every answer
//      that is not exactly the upstream's.
//   2. A 1 GiB download with curl, every byte counted by curl: MB/s.
//   3. The loopback-peer lookup with 10,000 established loopback connections open on the
//      machine: the lookup alone, and the entry's small GETs with and without the loopback key.
//
// The upstream, the proxy under test and the client run on CPUs of their own (taskset); cases
// interleave, their order turning each round, and the medians and ratios are printed at the end.
//
// Flags: --seconds=N per wrk run (5), --rounds=N (3), --upstream-cpus=, --proxy-cpus=,
// --client-cpus= (default: a quarter, a quarter and half of the CPUs), --download-mib=N (1024),
// --before=PATH (another lumbrantd binary, say the build before a change, measured beside the
// entry in the same rounds as the case "before").
// nginx comes from bench/http_peers/install-peers.sh; without it, its case is left out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

#include "base/context.h"
#include "base/files.h"
#include "base/http/client.h"
#include "base/process.h"
#include "bench/benchkit.h"
#include "selfhost/internal/instance/instance.h"
#include "selfhost/internal/peer/peer.h"

namespace {

using benchkit::FreePort;
using benchkit::LoadAverage;
using benchkit::Median;
using benchkit::StartPinned;
using benchkit::Stop;
using benchkit::WrkResult;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Settings {
  int seconds = 5;
  int rounds = 3;
  long download_mib = 1024;
  std::string upstream_cpus, proxy_cpus, client_cpus;
  std::string before;  // another lumbrantd binary, run as the case "before" beside the entry
};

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

// Small GETs from the client CPUs, every answer checked by the script at lua.
WrkResult Wrk(const Settings& s, const std::string& lua, int port, int conns) {
  return benchkit::Wrk({.cpus = s.client_cpus,
                        .lua = lua,
                        .url = "http://127.0.0.1:" + std::to_string(port) + "/small",
                        .conns = conns,
                        .seconds = s.seconds});
}

// Downloads n bytes with curl on the client CPUs; returns MB/s, or 0 when a byte was missing.
double Download(const Settings& s, int port, long bytes) {
  auto t0 = Clock::now();
  std::string out = benchkit::Shell("taskset -c " + s.client_cpus + " curl -s -o /dev/null -w '%{http_code} %{size_download}' " +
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

// The CPU time a proxy has used so far, in seconds: the process and its children (nginx's
// workers); -1 for a case without a process of its own.
double ProxyCpuSeconds(const Case& c) {
  if (!c.proc) return -1;
  const pid_t pid = c.proc->pid();
  double total = benchkit::CpuSeconds(pid);
  if (total < 0) return -1;
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (pid_t child; in >> child;) total += std::max(0.0, benchkit::CpuSeconds(child));
  return total;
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
         "      proxy_buffer_size 64k;\n"
         "      proxy_buffers 8 64k;\n"
         "      proxy_request_buffering off;\n"
         "      proxy_read_timeout 1h;\n"
         "    }\n"
         "  }\n"
         "}\n";
}

// Starts lumbrantd with its entry on port, every upstream the stand-in.
std::optional<base::Process> StartEntry(const Settings& s, const std::string& dir, int port, int upstream,
                                        bool loopback_key, std::string bin = "") {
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
  if (bin.empty()) bin = std::string(DOVREL_BIN_DIR) + "/lumbrantd";
  return StartPinned(s.proxy_cpus, {bin, "run", "--instance", path});
}

void SmallAndDownload(const Settings& s, const std::string& lua, std::vector<Case>& cases, bool nginx) {
  std::printf("\n== small GETs: upstream CPUs %s, proxy CPUs %s, client CPUs %s, %d s per run, %d rounds, load %.2f\n",
              s.upstream_cpus.c_str(), s.proxy_cpus.c_str(), s.client_cpus.c_str(), s.seconds, s.rounds, LoadAverage());
  std::map<int, benchkit::WrkSeries> runs;
  // The proxy's CPU time per request: where a shared machine's neighbours move req/s by a tenth
  // from run to run, this moves far less, and it says what a request costs.
  std::map<int, std::map<std::string, std::vector<double>>> cpu_us;
  for (int conns : {64, 256}) {
    for (int round = 0; round < s.rounds; ++round) {
      for (size_t k = 0; k < cases.size(); ++k) {
        Case& c = cases[(k + static_cast<size_t>(round)) % cases.size()];
        const double cpu0 = ProxyCpuSeconds(c);
        WrkResult r = Wrk(s, lua, c.port, conns);
        const double cpu = ProxyCpuSeconds(c) - cpu0;
        const double us = cpu0 >= 0 && r.rps > 0 ? cpu * 1e6 / (r.rps * s.seconds) : 0;
        std::printf("  c=%-3d round %d %-7s %9.0f req/s  p50 %7.3f ms  p99 %7.3f ms  bad %ld  errors %ld", conns, round + 1,
                    c.name.c_str(), r.rps, r.p50_ms, r.p99_ms, r.bad, r.errors);
        if (us > 0) std::printf("  CPU %5.1f us/req", us);
        std::printf("  load %.2f\n", LoadAverage());
        std::fflush(stdout);
        runs[conns].Add(c.name, r);
        if (r.ok && us > 0) cpu_us[conns][c.name].push_back(us);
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
    auto& us = cpu_us[conns];
    for (auto& c : cases) {
      std::printf("  c=%-3d %-7s %9.0f req/s  p50 %7.3f ms  p99 %7.3f ms", conns, c.name.c_str(), runs[conns].Rps(c.name),
                  runs[conns].P50(c.name), runs[conns].P99(c.name));
      if (!us[c.name].empty()) std::printf("  CPU %5.1f us/req", Median(us[c.name]));
      std::printf("\n");
    }
    const benchkit::WrkSeries& r = runs[conns];
    std::printf("  c=%-3d entry p99/direct p99 %.2fx (goal <= 1.30)\n", conns, r.P99("entry") / r.P99("direct"));
    if (nginx) {
      std::printf("  c=%-3d entry/nginx req/s %.2fx (goal >= 1.00)  p99 %.2fx (goal <= 1.20)  CPU per request %.2fx\n",
                  conns, r.Rps("entry") / r.Rps("nginx"), r.P99("entry") / r.P99("nginx"),
                  Median(us["entry"]) / Median(us["nginx"]));
    }
    if (!s.before.empty()) {
      std::printf("  c=%-3d entry/before req/s %.2fx  p50 %.2fx  p99 %.2fx  CPU per request %.2fx\n", conns,
                  r.Rps("entry") / r.Rps("before"), r.P50("entry") / r.P50("before"), r.P99("entry") / r.P99("before"),
                  Median(us["entry"]) / Median(us["before"]));
      if (nginx) std::printf("  c=%-3d before/nginx req/s %.2fx\n", conns, r.Rps("before") / r.Rps("nginx"));
    }
  }
  for (auto& c : cases) std::printf("  download %-7s %8.0f MB/s\n", c.name.c_str(), Median(mbs[c.name]));
  std::printf("  download entry/direct %.2fx\n", Median(mbs["entry"]) / Median(mbs["direct"]));
  if (nginx) std::printf("  download entry/nginx %.2fx (goal >= 1.00)\n", Median(mbs["entry"]) / Median(mbs["nginx"]));
  if (!s.before.empty()) std::printf("  download entry/before %.2fx\n", Median(mbs["entry"]) / Median(mbs["before"]));
}

// Established loopback connections, held open until destroyed. This process holds the connecting
// ends and a child of its own the accepted ones, so neither needs more than one descriptor a
// connection: both ends in one process would need twice as many, more than a common hard limit of
// 20,000 descriptors allows for 10,000 connections.
class Connections {
 public:
  // Opens up to n connections (fewer when a descriptor or a port runs out); see size().
  explicit Connections(int n) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    int done[2];
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listener_, 4096) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
        ::pipe2(done, O_CLOEXEC) != 0) {
      return;
    }
    child_ = ::fork();
    if (child_ == 0) {
      // Accepts until the parent closes its end of the pipe (or dies); the accepted sockets close
      // with the child. Only async-signal-safe calls here: the parent may have threads.
      ::close(done[1]);
      pollfd p[2] = {{listener_, POLLIN, 0}, {done[0], POLLIN, 0}};
      for (;;) {
        if (::poll(p, 2, -1) < 0) continue;
        if (p[1].revents != 0) ::_exit(0);
        if (p[0].revents != 0) (void)::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      }
    }
    ::close(done[0]);
    done_ = done[1];
    if (child_ < 0) return;
    for (int i = 0; i < n; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (c < 0) break;
      if (::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(c);
        break;
      }
      fds_.push_back(c);
    }
  }
  ~Connections() {
    for (int fd : fds_) ::close(fd);
    if (done_ >= 0) ::close(done_);
    if (child_ > 0) (void)::waitpid(child_, nullptr, 0);
    if (listener_ >= 0) ::close(listener_);
  }
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // The number of connections open.
  size_t size() const { return fds_.size(); }
  // The connecting end of connection i.
  int fd(size_t i) const { return fds_[i]; }

 private:
  int listener_ = -1;
  int done_ = -1;  // closing it ends the child
  pid_t child_ = -1;
  std::vector<int> fds_;
};

// Times the lookup of one of our own connections (the newest, listed last or near it), as the
// listening side sees it.
double LookupMicros(int rounds, bool withNamespace = false) {
  Connections conn(1);
  if (conn.size() != 1) {
    std::printf("lookup: could not open a connection\n");
    return 0;
  }
  sockaddr_in me{}, them{};
  socklen_t len = sizeof me;
  ::getpeername(conn.fd(0), reinterpret_cast<sockaddr*>(&me), &len);
  len = sizeof them;
  ::getsockname(conn.fd(0), reinterpret_cast<sockaddr*>(&them), &len);
  auto local = lumbrant::peer::ParseEndpoint("127.0.0.1:" + std::to_string(ntohs(me.sin_port)));
  auto peer = lumbrant::peer::ParseEndpoint("127.0.0.1:" + std::to_string(ntohs(them.sin_port)));
  std::vector<double> t;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    auto uid = lumbrant::peer::UID(*peer, *local);
    if (withNamespace && uid) {
      auto own = lumbrant::peer::OwnPidNamespace(*peer, *local);
      if (!own || !*own) {
        std::printf("lookup: the process is not seen in our pid namespace\n");
        break;
      }
    }
    t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!uid || *uid != static_cast<int>(::getuid())) {
      std::printf("lookup failed: %s\n", uid ? "another uid" : uid.error().message().c_str());
      break;
    }
  }
  return Median(t);
}

size_t ProcessCount() {
  size_t n = 0;
  auto names = base::ReadDirNames("/proc");
  if (names) {
    for (const auto& e : *names) n += !e.empty() && e[0] >= '1' && e[0] <= '9';
  }
  return n;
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
  std::printf("  lookup and pid namespace of the holders, %zu processes: median %.1f us\n", ProcessCount(),
              LookupMicros(200, true));
  // Room for our ends of the connections beside the descriptors we hold already.
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max == RLIM_INFINITY ? 65536 : std::min<rlim_t>(rl.rlim_max, 65536);
  ::setrlimit(RLIMIT_NOFILE, &rl);
  Connections conns(10000);
  std::printf("  opened %zu established loopback connections (%zu sockets)\n", conns.size(), 2 * conns.size());
  std::printf("  lookup alone, %zu lines in the tables: median %.1f us\n", TableLines(), LookupMicros(200));
  std::printf("  lookup and pid namespace of the holders, %zu processes: median %.1f us\n", ProcessCount(),
              LookupMicros(200, true));

  Case with{"key", FreePort(), {}}, without{"no-key", FreePort(), {}};
  with.proc = StartEntry(s, dir, with.port, upstream, true);
  without.proc = StartEntry(s, dir, without.port, upstream, false);
  if (with.proc && without.proc && AwaitSmall(with.port) && AwaitSmall(without.port)) {
    benchkit::WrkSeries runs;
    for (int round = 0; round < s.rounds; ++round) {
      for (Case* c : round % 2 == 0 ? std::vector<Case*>{&with, &without} : std::vector<Case*>{&without, &with}) {
        WrkResult r = Wrk(s, lua, c->port, 64);
        std::printf("  c=64 round %d entry %-7s %9.0f req/s  p50 %7.3f ms  p99 %7.3f ms  bad %ld  errors %ld\n",
                    round + 1, c->name.c_str(), r.rps, r.p50_ms, r.p99_ms, r.bad, r.errors);
        std::fflush(stdout);
        runs.Add(c->name, r);
      }
    }
    std::printf("  with 10,000 connections open: entry with key %.0f req/s p99 %.3f ms, without %.0f req/s p99 %.3f ms "
                "(%.2fx)\n",
                runs.Rps("key"), runs.P99("key"), runs.Rps("no-key"), runs.P99("no-key"),
                runs.Rps("key") / runs.Rps("no-key"));
  }
  Stop(with.proc);
  Stop(without.proc);
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  int n = benchkit::UsableCpus();
  int q = std::max(1, n / 4);
  s.upstream_cpus = "0-" + std::to_string(q - 1);
  s.proxy_cpus = std::to_string(q) + "-" + std::to_string(2 * q - 1);
  s.client_cpus = std::to_string(2 * q) + "-" + std::to_string(std::max(2 * q, n - 1));
  bool lookup = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    using benchkit::Flag;
    if (Flag(a, "--seconds=", &s.seconds) || Flag(a, "--rounds=", &s.rounds) ||
        Flag(a, "--download-mib=", &s.download_mib) || Flag(a, "--upstream-cpus=", &s.upstream_cpus) ||
        Flag(a, "--proxy-cpus=", &s.proxy_cpus) || Flag(a, "--client-cpus=", &s.client_cpus) ||
        Flag(a, "--before=", &s.before)) {
      continue;
    }
    if (a == "--no-lookup") {
      lookup = false;
    } else {
      std::fprintf(stderr, "entry_proxy_bench: unknown flag %s\n", a.c_str());
      return 2;
    }
  }
  for (const char* prog : {"wrk", "taskset", "curl"}) {
    if (!benchkit::Have(prog)) {
      std::printf("%s missing: skipped\n", prog);
      return 0;
    }
  }
  // Without nginx the entry is still measured against the upstream and the build before.
  const bool nginx = benchkit::Have("nginx");
  if (!nginx) std::printf("nginx missing (bench/http_peers/install-peers.sh): its case is left out\n");
  char tmpl[] = "/tmp/entry-bench-XXXXXX";
  char* d = ::mkdtemp(tmpl);
  if (d == nullptr) return 1;
  std::string dir = d;
  std::string lua = dir + "/check.lua";
  (void)base::WriteFileAtomic(lua, benchkit::CheckLua("hello, world\n"), 0644);

  int upstream = FreePort();
  auto up = StartPinned(s.upstream_cpus, {std::string(DOVREL_BIN_DIR) + "/fakeupstream", "--name=upstream",
                                          "--listen=127.0.0.1:" + std::to_string(upstream)});
  std::vector<Case> cases;
  cases.push_back({"direct", upstream, {}});
  cases.push_back({"entry", FreePort(), {}});
  cases.back().proc = StartEntry(s, dir, cases.back().port, upstream, true);
  bool ready = up && cases.back().proc;
  // Enough to set the same run up on another machine: who runs where, and the peer's settings.
  std::printf("== parties (%d CPUs usable)\n", n);
  std::printf("  upstream  fakeupstream               CPUs %s\n", s.upstream_cpus.c_str());
  std::printf("  proxy     lumbrantd entry / nginx    CPUs %s (%d event loops / %d workers)\n", s.proxy_cpus.c_str(),
              benchkit::CpuCount(s.proxy_cpus), benchkit::CpuCount(s.proxy_cpus));
  std::printf("  client    wrk (%d threads) and curl   CPUs %s\n", benchkit::CpuCount(s.client_cpus), s.client_cpus.c_str());
  if (nginx) {
    cases.push_back({"nginx", FreePort(), {}});
    for (const char* sub : {"/body", "/proxy", "/fastcgi", "/uwsgi", "/scgi"}) (void)base::MkdirAll(dir + sub, 0755);
    const std::string conf = NginxConf(dir, cases.back().port, upstream, benchkit::CpuCount(s.proxy_cpus));
    (void)base::WriteFileAtomic(dir + "/nginx.conf", conf, 0644);
    std::printf("== nginx configuration (nginx -c nginx.conf -p <dir>, ports of this run)\n%s", conf.c_str());
    cases.back().proc = StartPinned(s.proxy_cpus, {"nginx", "-c", dir + "/nginx.conf", "-p", dir});
    ready = ready && cases.back().proc;
  }
  if (!s.before.empty()) {
    cases.push_back({"before", FreePort(), {}});
    cases.back().proc = StartEntry(s, dir, cases.back().port, upstream, true, s.before);
    ready = ready && cases.back().proc;
  }

  for (auto& c : cases) ready = ready && AwaitSmall(c.port);
  if (!ready) {
    std::printf("a server did not come up\n");
  } else {
    SmallAndDownload(s, lua, cases, nginx);
    for (size_t i = 1; i < cases.size(); ++i) Stop(cases[i].proc);
    if (lookup) PeerLookup(s, dir, lua, upstream);
  }
  for (auto& c : cases) Stop(c.proc);
  Stop(up);
  (void)std::system(("rm -rf " + dir).c_str());
  return 0;
}
