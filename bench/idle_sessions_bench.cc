// What idle sessions cost: the real dovreld with N live sessions (1,000 by default), each with one
// attached browser tab that stays idle, measured from outside.
//
// dovreld runs as `make run` runs it, against the stand-in platform and Git host, with sessions
// on process units (this build's lab as supervisor and holder, the agent stand-in as the agent)
// and DOVREL_SESSION_LIMIT above N. The bench starts N sessions in one work copy, opens one
// WebSocket tab on each, lets everything settle, and then prints:
//   - dovreld's threads;
//   - the CPU time that dovreld, the supervisors, the holders (and, apart, the agents) used over
//     an idle window (20 s by default), in percent of one CPU, and their voluntary wake-ups;
//   - the private memory (Private_Dirty, and all private pages) of each holder and supervisor
//     (median and largest);
//   - the latency of dovreld's health answer (p50, p99) over one kept-alive connection;
//   - each session start's time (p50, p90) as its caller sees it;
//   - the sandbox's processes of each session (the two bwrap processes between holder and agent):
//     their private memory summed per session, median and largest.
// --sandbox=off points DOVREL_BWRAP at nothing, so the owner's sessions start without a sandbox,
// as they did before sandboxes: run the bench both ways to see what the sandbox costs.
// Every session and unit is ended afterwards.
//
//   build/bench/idle_sessions_bench [--sessions=N] [--idle=S] [--gets=G] [--cpus=LIST] [--sandbox=on|off]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/http/client.h"
#include "base/http/websocket.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "bench/benchkit.h"
#include "research/internal/sysrun/sysrun.h"
#include "testkit/fakeplatform/fakeplatform.h"
#include "testkit/githost/githost.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One process of the sessions, as /proc shows it.
struct proc {
  pid_t pid = 0;
  pid_t ppid = 0;
  std::string role;  // "supervisor", "holder", "sandbox", "agent", or "" for anything else
  pid_t holder = 0;  // for a sandbox process: its session's holder
};

// Returns utime + stime of pid in clock ticks (-1 when it is gone).
long cpuTicks(pid_t pid) {
  std::vector<std::string> f = dovrel::sysrun::statFields(slurp("/proc/" + std::to_string(pid) + "/stat"));
  if (f.size() < 13) return -1;
  return std::atol(f[11].c_str()) + std::atol(f[12].c_str());
}

// Returns a field of /proc/<pid>/smaps_rollup in KiB, or -1.
long rollupKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Lists dovreld's descendants that belong to the sessions: its children that are supervisors,
// their children (the holders) and the holders' children (the agents).
std::vector<proc> sessionProcs(pid_t dovreld) {
  std::map<pid_t, proc> all;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::atoi(name.c_str());
    std::vector<std::string> f = dovrel::sysrun::statFields(slurp("/proc/" + name + "/stat"));
    if (f.size() < 2) continue;
    std::string cmd = slurp("/proc/" + name + "/cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    proc p{pid, static_cast<pid_t>(std::atoi(f[1].c_str())), ""};
    if (cmd.find(" sysrun-supervise ") != std::string::npos) p.role = "supervisor";
    if (cmd.find(" session-hold") != std::string::npos) p.role = "holder";
    all[pid] = p;
  }
  std::vector<proc> out;
  for (auto& [pid, p] : all) {
    if (p.role == "supervisor" && p.ppid == dovreld) out.push_back(p);
  }
  const size_t supervisors = out.size();
  for (auto& [pid, p] : all) {
    auto parent = all.find(p.ppid);
    if (parent == all.end()) continue;
    if (p.role == "holder" && parent->second.role == "supervisor" && parent->second.ppid == dovreld) out.push_back(p);
  }
  // Below a holder: the sandbox's bwrap processes (outside, and pid 1 inside), then the agent.
  for (size_t i = supervisors; i < out.size(); ++i) {
    if (out[i].role != "holder" && out[i].role != "sandbox") continue;
    const pid_t holder = out[i].role == "holder" ? out[i].pid : out[i].holder;
    for (auto& [pid, p] : all) {
      if (p.ppid != out[i].pid || !p.role.empty()) continue;
      std::string cmd = slurp("/proc/" + std::to_string(pid) + "/cmdline");
      const bool bwrap = cmd.find("bwrap") != std::string::npos && cmd.find("bwrap") < cmd.find('\0');
      out.push_back(proc{pid, p.ppid, bwrap ? "sandbox" : "agent", holder});
    }
  }
  return out;
}

// Returns the voluntary context switches of all of pid's threads: how often it went to sleep.
long wakeUps(pid_t pid) {
  long n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    n += std::max(0L, benchkit::StatusKiB(std::atoi(e.path().filename().c_str()), "voluntary_ctxt_switches"));
  }
  return n;
}

int threadsOf(pid_t pid) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) n += e.is_directory();
  return n;
}

// Health answers over one kept-alive connection; returns their latencies in microseconds.
std::vector<double> healthLatencies(int port, int gets) {
  std::vector<double> lat;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port))};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return lat;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string req = "GET /dovrel/healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  char buf[4096];
  for (int i = 0; i < gets; ++i) {
    const auto s = Clock::now();
    if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) break;
    std::string ans;
    // The answer is whole once its head and the body its length names have come.
    for (;;) {
      size_t head = ans.find("\r\n\r\n");
      if (head != std::string::npos) {
        size_t cl = ans.find("Content-Length: ");
        size_t want = cl == std::string::npos ? 0 : std::strtoul(ans.c_str() + cl + 16, nullptr, 10);
        if (ans.size() >= head + 4 + want) break;
      }
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r <= 0) {
        ::close(fd);
        return lat;
      }
      ans.append(buf, static_cast<size_t>(r));
    }
    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
  }
  ::close(fd);
  return lat;
}

struct spread {
  double median = 0, max = 0;
};

spread spreadOf(std::vector<double> v) {
  if (v.empty()) return {};
  return {benchkit::Median(v), *std::max_element(v.begin(), v.end())};
}

}  // namespace

int main(int argc, char** argv) {
  int sessions = 1000, idle = 20, gets = 2000, parallel = 32;
  std::string cpus, sandbox = "on";
  for (int i = 1; i < argc; ++i) {
    if (!benchkit::Flag(argv[i], "--sessions=", &sessions) && !benchkit::Flag(argv[i], "--idle=", &idle) &&
        !benchkit::Flag(argv[i], "--gets=", &gets) && !benchkit::Flag(argv[i], "--cpus=", &cpus) &&
        !benchkit::Flag(argv[i], "--parallel=", &parallel) && !benchkit::Flag(argv[i], "--sandbox=", &sandbox)) {
      std::fprintf(stderr,
                   "usage: idle_sessions_bench [--sessions=N] [--idle=S] [--gets=G] [--parallel=P] [--cpus=LIST] "
                   "[--sandbox=on|off]\n");
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &nofile);
  if (cpus.empty()) cpus = "0-" + std::to_string(benchkit::UsableCpus() - 1);

  auto tmp = base::MakeTempDir("", "idle-sessions-*");
  if (!tmp) return 1;
  const std::string root = *tmp + "/root", home = *tmp + "/home", sockets = *tmp + "/s";
  (void)base::MkdirAll(home, 0755);
  (void)base::MkdirAll(sockets, 0700);
  (void)base::MkdirAll(root + "/projects/demo/code/main", 0755);
  (void)base::MkdirAll(root + "/projects/demo/docs", 0755);
  std::ofstream(root + "/projects/demo/project.yaml") << "version: 1\nname: demo\ntalvora_project: Demo\n";
  (void)base::MkdirAll(root + "/etc", 0755);
  (void)base::MkdirAll(*tmp + "/git", 0755);
  auto host = testkit::githost::Host::Start(*tmp + "/git");
  if (!host || !(*host)->CreateRepo("demo", "demo-code")) return 1;
  if (!base::WriteFileAtomic(root + "/etc/gitea-token", (*host)->options().token + "\n", 0600)) return 1;
  testkit::fakeplatform::Platform fake;
  if (!fake.Start()) return 1;
  auto seed = testkit::fakeplatform::SeedLocal(fake, "lab", "DEV");
  const int port = benchkit::FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  std::vector<std::string> env = benchkit::DovreldEnv(addr, fake.URL(), fake.service_key(), root, home);
  env.push_back("DOVREL_GITEA_URL=" + std::string(base::TrimRight((*host)->URL(), "/")));
  env.push_back("DOVREL_BIN_DIR=" DOVREL_BIN_DIR);
  env.push_back("DOVREL_CLAUDE_BIN=" DOVREL_BIN_DIR "/fakeagent");
  env.push_back("DOVREL_SESSION_SOCKET_DIR=" + sockets);
  env.push_back("DOVREL_SESSION_LIMIT=" + std::to_string(sessions + 100));
  if (sandbox == "off") env.push_back("DOVREL_BWRAP=" + *tmp + "/no-bwrap");
  auto d = benchkit::StartPinned(cpus, {DOVREL_BIN_DIR "/dovreld"}, env);
  if (!d) return 1;
  const pid_t dovreld = d->pid();
  const dovrel::sysrun::Proc units{.Dir = root + "/var/units", .Supervisor = DOVREL_BIN_DIR "/lab"};
  auto cleanup = [&] {
    benchkit::Stop(d);
    (void)units.stop(base::Context::Background(), "*");
    (void)base::RemoveAll(*tmp);
  };

  base::http::Client client(base::http::ClientOptions{.timeout = 120s, .env_proxy = false});
  auto call = [&](const std::string& path, const nlohmann::json& in) -> nlohmann::json {
    auto req = base::http::ClientRequest::JSON("POST", "http://" + addr + path, in);
    req->headers.Set("Authorization", "Bearer " + seed.owner_token);
    auto r = client.Do(base::Context::Background(), *req);
    if (r && (r->status == 200 || r->status == 201)) {
      if (auto j = base::ParseJSON<nlohmann::json>(r->body)) return *j;
    }
    std::printf("%s: %d %s\n", path.c_str(), r ? r->status : 0, r ? r->body.c_str() : r.error().message().c_str());
    return nullptr;
  };
  if (!benchkit::WaitHealthy(client, addr, 10s)) {
    cleanup();
    return 1;
  }
  const std::string issue = seed.issues.front().identifier;
  nlohmann::json wc = call("/dovrel/api/work-copies", {{"issue", issue}});
  if (wc.is_null()) {
    cleanup();
    return 1;
  }
  const int threadsBefore = threadsOf(dovreld);

  // The sessions, started a few at a time.
  std::printf("idle_sessions_bench: %d sessions, sandbox %s, dovreld on CPUs %s, load %s\n", sessions,
              sandbox.c_str(), cpus.c_str(), benchkit::LoadAverages().c_str());
  std::fflush(stdout);
  std::vector<std::string> ids(static_cast<size_t>(sessions));
  std::atomic<int> next{0}, failed{0};
  std::mutex startMu;
  std::vector<double> startMs;
  const auto t0 = Clock::now();
  {
    std::vector<std::thread> starters;
    for (int w = 0; w < parallel; ++w) {
      starters.emplace_back([&] {
        for (int i; (i = next++) < sessions && failed == 0;) {
          const auto s0 = Clock::now();
          nlohmann::json s = call("/dovrel/api/sessions", {{"issue", issue}, {"work_copy_id", wc["work_copy"]["id"]}});
          {
            std::lock_guard lock(startMu);
            startMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s0).count());
          }
          if (s.is_null()) {
            ++failed;
          } else {
            ids[static_cast<size_t>(i)] = s["session"]["id"].get<std::string>();
          }
        }
      });
    }
    for (std::thread& t : starters) t.join();
  }
  if (failed > 0) {
    std::printf("a session did not start\n");
    cleanup();
    return 1;
  }
  const double startSecs = std::chrono::duration<double>(Clock::now() - t0).count();

  // One tab per session; each counts as open with its first message.
  std::mutex mu;
  std::condition_variable cv;
  int opened = 0, ended = 0;
  std::vector<std::unique_ptr<base::http::WebSocket>> tabs;
  base::http::Headers auth;
  auth.Set("Authorization", "Bearer " + seed.owner_token);
  for (const std::string& id : ids) {
    auto ws = base::http::Dial(base::Context::Background().WithTimeout(30s),
                               "ws://" + addr + "/dovrel/api/sessions/" + id + "/ws", auth);
    if (!ws) {
      std::printf("tab: %s\n", ws.error().message().c_str());
      cleanup();
      return 1;
    }
    auto first = std::make_shared<bool>(true);
    (*ws)->Receive([&, first](base::Result<base::http::Message> m) {
      std::lock_guard lock(mu);
      if (!m) {
        ++ended;
      } else if (*first) {
        *first = false;
        ++opened;
      }
      cv.notify_all();
    });
    tabs.push_back(std::move(*ws));
  }
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 120s, [&] { return opened + ended >= sessions; }) || ended > 0) {
      std::printf("tabs: %d open, %d ended of %d\n", opened, ended, sessions);
      lock.unlock();
      cleanup();
      return 1;
    }
  }
  std::printf("%d sessions started in %.1f s (%d at a time), %d tabs open\n", sessions, startSecs, parallel, opened);
  std::printf("session start: p50 %.1f ms, p90 %.1f ms\n", percentile(startMs, 0.5), percentile(startMs, 0.9));

  // Settled: the starts' spare threads have ended.
  std::this_thread::sleep_for(5s);
  const std::vector<proc> procs = sessionProcs(dovreld);
  std::map<std::string, int> counts;
  for (const proc& p : procs) ++counts[p.role];
  auto sample = [&](std::map<std::string, long>& ticks, std::map<std::string, long>& wakes) {
    ticks["dovreld"] = cpuTicks(dovreld);
    wakes["dovreld"] = wakeUps(dovreld);
    for (const proc& p : procs) {
      ticks[p.role] += std::max(0L, cpuTicks(p.pid));
      wakes[p.role] += wakeUps(p.pid);
    }
  };
  std::map<std::string, long> ticks0, wakes0, ticks1, wakes1;
  sample(ticks0, wakes0);
  const auto w0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idle));
  sample(ticks1, wakes1);
  const double window = std::chrono::duration<double>(Clock::now() - w0).count();
  const int threads = threadsOf(dovreld);

  std::map<std::string, std::vector<double>> dirty, priv;
  std::map<pid_t, std::pair<double, double>> perSession;  // the sandbox's private memory of each holder's session
  for (const proc& p : procs) {
    if (p.role != "sandbox") continue;
    const long d = rollupKiB(p.pid, "Private_Dirty"), c = rollupKiB(p.pid, "Private_Clean");
    if (d < 0 || c < 0) continue;
    perSession[p.holder].first += static_cast<double>(d);
    perSession[p.holder].second += static_cast<double>(d + c);
  }
  for (const auto& [holder, m] : perSession) {
    dirty["sandbox"].push_back(m.first);
    priv["sandbox"].push_back(m.second);
  }
  for (const proc& p : procs) {
    if (p.role != "holder" && p.role != "supervisor") continue;
    const long d = rollupKiB(p.pid, "Private_Dirty"), c = rollupKiB(p.pid, "Private_Clean");
    if (d < 0 || c < 0) continue;
    dirty[p.role].push_back(static_cast<double>(d));
    priv[p.role].push_back(static_cast<double>(d + c));
  }
  const std::vector<double> lat = healthLatencies(port, gets);

  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::printf("processes: %d supervisors, %d holders, %d sandbox processes, %d agents\n", counts["supervisor"],
              counts["holder"], counts["sandbox"], counts["agent"]);
  std::printf("dovreld threads: %d with the sessions and tabs (%d before the first session)\n", threads,
              threadsBefore);
  std::printf("idle %.0f s, CPU in %% of one CPU and voluntary wake-ups per second:\n", window);
  double total = 0;
  for (const char* role : {"dovreld", "supervisor", "holder", "sandbox", "agent"}) {
    const double pct = 100.0 * static_cast<double>(ticks1[role] - ticks0[role]) / tick / window;
    if (std::string(role) != "agent") total += pct;
    std::printf("  %-11s %6.2f %%  %8.1f wake-ups/s\n", role, pct,
                static_cast<double>(wakes1[role] - wakes0[role]) / window);
  }
  std::printf("  dovreld + supervisors + holders: %.2f %% of one CPU\n", total);
  for (const char* role : {"supervisor", "holder", "sandbox"}) {
    if (dirty[role].empty()) continue;
    spread d = spreadOf(dirty[role]), p = spreadOf(priv[role]);
    std::printf("%-10s private memory: Private_Dirty median %.0f kB (max %.0f), all private median %.0f kB (max %.0f)\n",
                role, d.median, d.max, p.median, p.max);
  }
  std::printf("health: %zu answers, p50 %.0f us, p99 %.0f us\n", lat.size(), percentile(lat, 0.5),
              percentile(lat, 0.99));
  std::printf("load after: %s\n", benchkit::LoadAverages().c_str());

  for (auto& ws : tabs) ws.reset();
  cleanup();
  return 0;
}
