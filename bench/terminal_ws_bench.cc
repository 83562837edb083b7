// The browser terminal over WebSocket against a reference terminal server built from node-pty and
// ws (bench/termpeer/server.js), on the same agent and the same workloads:
//
//   throughput  the agent prints N bytes (50 MB by default) on its terminal; time from the command
//               until the WebSocket client has every byte (each one checked against the agent's
//               pattern) and the agent's closing line
//   echo        K single keystrokes (2000 by default), each sent when the previous one's echo has
//               come back; round-trip latency p50 and p99
//
//   terminal_ws_bench [--bytes=N] [--keys=K] [--rounds=5]
//
// "ours" is build/bin/termserve: the real relay of dovreld's terminal route in front of a real
// `lab session-hold`, so the bytes take one more hop (agent, holder, relay, client) than with the
// reference (agent, node-pty in the server, client). For throughput our client attaches without
// acknowledgements (every byte is delivered) with the client queues at 64 MiB, so a client that
// loses its CPU for a moment is not dropped as too slow; for the echo it attaches as a browser does
// (version 2) and acknowledges every message after timing it.
//
// Cases run interleaved, in a rotated order each round; each figure is the median of its rounds and
// the ratios come from the same run. The agent, the server side and the client (this program) run
// on separate CPUs (taskset). The script installs the reference's npm packages itself when they are
// missing (npm ci in bench/termpeer).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/http/websocket.h"
#include "base/io.h"
#include "base/process.h"
#include "bench/benchkit.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using base::http::MessageType;

const std::string kBin = DOVREL_BIN_DIR;
const std::string kPeer = std::string(DOVREL_SOURCE_DIR) + "/bench/termpeer";

using cpus = benchkit::PartyCpus;

// A server process and the address it printed.
struct server {
  std::optional<base::Process> proc;
  std::string addr;
  ~server() {
    if (proc) {
      (void)proc->SignalGroup(SIGTERM);
      auto until = Clock::now() + 5s;
      while (!proc->TryWait().value_or(std::nullopt)) {
        if (Clock::now() > until) {
          (void)proc->SignalGroup(SIGKILL);
          (void)proc->Wait();
          break;
        }
        std::this_thread::sleep_for(5ms);
      }
    }
  }
};

// Starts a server (ours or the reference) with the agent's arguments; waits for its address.
base::Result<std::unique_ptr<server>> startServer(const std::string& which, const cpus& cpu,
                                                  const std::vector<std::string>& agentArgs) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::Error("pipe failed"));
  base::UniqueFd rd(fds[0]), wr(fds[1]);
  base::ProcessSpec ps;
  ps.argv = {"/usr/bin/taskset", "-c", cpu.server};
  if (which == "ours") {
    ps.argv.insert(ps.argv.end(), {kBin + "/termserve", "--agent-cpus=" + cpu.agent, "--client-queue=67108864",
                                   "--holder-queue=67108864", "--"});
  } else {
    ps.argv.insert(ps.argv.end(),
                   {"node", kPeer + "/server.js", "/usr/bin/taskset", "-c", cpu.agent, kBin + "/fakeagent"});
  }
  ps.argv.insert(ps.argv.end(), agentArgs.begin(), agentArgs.end());
  ps.env = {"PATH=/usr/bin:/bin"};
  ps.new_group = true;
  ps.stdout_to = base::Output::Fd(wr.get());
  ps.stderr_to = base::Output::Inherit();
  auto s = std::make_unique<server>();
  auto p = base::Process::Start(ps);
  if (!p) return base::Fail(p.error());
  s->proc.emplace(std::move(*p));
  wr.reset();
  std::string line;
  char ch;
  while (::read(rd.get(), &ch, 1) == 1 && ch != '\n') line += ch;
  if (!line.starts_with("listening ")) return base::Fail(base::Error(which + " server did not start: " + line));
  s->addr = line.substr(10);
  return s;
}

base::Result<std::unique_ptr<base::http::WebSocket>> dial(const server& s, const std::string& query) {
  return base::http::Dial(base::Context::Background().WithTimeout(10s), "ws://" + s.addr + "/ws" + query);
}

// The agent prints this once its terminal is raw (before that, the terminal itself would echo).
const std::string kBanner = "agent ready\r\n";

// Reads until the agent's banner has come: as output, or on the screen of our opening snapshot
// (which a version-2 client gets instead of the output before it attached).
bool banner(base::http::WebSocket& ws) {
  std::string got;
  bool ready = false;   // our opening is complete (or there is none)
  bool seen = false;
  while (!(seen && ready)) {
    auto m = ws.Read();
    if (!m) return false;
    if (m->type == MessageType::kBinary) {
      got += m->data;
      seen = seen || got.find(kBanner) != std::string::npos;
      ready = ready || got.size() > 0;
    } else {
      seen = seen || m->data.find("agent ready") != std::string::npos;
      ready = ready || m->data.find("\"type\":\"ready\"") != std::string::npos;
    }
  }
  return true;
}

struct result {
  double seconds = 0;
  std::vector<double> latencies;  // microseconds
  int snapshots = 0;              // echoes that came as a snapshot
  std::string error;
};

result throughput(const std::string& which, const cpus& cpu, int64_t bytes) {
  result r;
  auto s = startServer(which, cpu, {"--commands", "--banner=agent ready"});
  if (!s) return {.error = s.error().message()};
  auto ws = dial(**s, "");
  if (!ws) return {.error = ws.error().message()};
  if (!banner(**ws)) return {.error = "no banner"};
  const std::string tailWant = "\r\nflood done\r\n";
  const auto t0 = Clock::now();
  if (!(*ws)->WriteBinary("flood " + std::to_string(bytes) + "\r", 10s)) return {.error = "write failed"};
  int64_t got = 0;
  std::string tail;
  for (;;) {
    auto m = (*ws)->Read();
    if (!m) return {.error = "read: " + m.error().message()};
    if (m->type != MessageType::kBinary) continue;
    const std::string& d = m->data;
    size_t i = 0;
    // The pattern: each 65536-byte block repeats the letters a to z.
    for (; i < d.size() && got < bytes; ++i, ++got) {
      if (d[i] != static_cast<char>('a' + (got % 65536) % 26)) return {.error = "wrong byte at " + std::to_string(got)};
    }
    tail.append(d, i, std::string::npos);
    if (tail.size() >= tailWant.size()) break;
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (tail != tailWant) r.error = "unexpected tail";
  return r;
}

result echo(const std::string& which, const cpus& cpu, int keys) {
  result r;
  auto s = startServer(which, cpu, {"--echo", "--banner=agent ready"});
  if (!s) return {.error = s.error().message()};
  const bool ours = which == "ours";
  auto ws = dial(**s, ours ? "?v=2&cols=80&rows=24" : "");
  if (!ws) return {.error = ws.error().message()};
  if (!banner(**ws)) return {.error = "no banner"};
  uint64_t received = 0;
  for (int k = 0; k < keys; ++k) {
    const char key = static_cast<char>('a' + k % 26);
    const auto t0 = Clock::now();
    if (!(*ws)->WriteBinary(std::string(1, key), 10s)) return {.error = "write failed"};
    for (;;) {
      auto m = (*ws)->Read();
      if (!m) return {.error = "read: " + m.error().message()};
      if (m->type != MessageType::kBinary) {
        // A client that fell behind gets a snapshot of the screen in place of the output it
        // missed: that is when its screen shows the key.
        if (m->data.find("\"type\":\"snapshot\"") == std::string::npos) continue;
        ++r.snapshots;
        const size_t at = m->data.find("\"sent\":");
        received = at == std::string::npos ? 0 : std::strtoull(m->data.c_str() + at + 7, nullptr, 10);
        break;
      }
      received += m->data.size();
      if (m->data.back() == key) break;
    }
    r.latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (ours) (void)(*ws)->WriteText("{\"type\":\"ack\",\"bytes\":" + std::to_string(received) + "}", 10s);
  }
  return r;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Installs the reference's packages when they are missing or out of date.
bool setupPeer() {
  auto lock = base::ReadFileLimited(kPeer + "/package-lock.json", 1 << 20);
  auto have = base::ReadFileLimited(kPeer + "/node_modules/.dovrel-lock.json", 1 << 20);
  if (lock && have && *lock == *have) return true;
  std::fprintf(stderr, "terminal_ws_bench: installing the reference server's packages (npm ci)\n");
  base::ProcessSpec ps;
  // node-pty is built from source against the system's Node headers.
  ps.argv = {"/bin/sh", "-c", "npm ci --no-audit --no-fund --loglevel=error && cp package-lock.json node_modules/.dovrel-lock.json"};
  ps.dir = kPeer;
  ps.inherit_env = true;
  ps.env = {"npm_config_nodedir=/usr"};
  ps.stdout_to = base::Output::Inherit();
  ps.stderr_to = base::Output::Inherit();
  auto r = base::Run(base::Context::Background(), ps);
  return r && r->exit.code == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t bytes = 50'000'000;
  int keys = 2000;
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--bytes=")) bytes = std::atoll(a.c_str() + 8);
    else if (a.starts_with("--keys=")) keys = std::atoi(a.c_str() + 7);
    else if (a.starts_with("--rounds=")) rounds = std::atoi(a.c_str() + 9);
    else {
      std::fprintf(stderr, "usage: terminal_ws_bench [--bytes=N] [--keys=K] [--rounds=R]\n");
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  if (!setupPeer()) {
    std::fprintf(stderr, "terminal_ws_bench: cannot install the reference server's packages\n");
    return 1;
  }
  auto cpu = benchkit::PinParties();
  if (!cpu) {
    std::fprintf(stderr, "terminal_ws_bench: needs at least 3 CPUs\n");
    return 1;
  }
  std::printf("terminal_ws_bench: %lld bytes, %d keys, %d rounds; agent CPU %s, server CPUs %s, client CPU %s; load %s\n",
              static_cast<long long>(bytes), keys, rounds, cpu->agent.c_str(), cpu->server.c_str(),
              cpu->self.c_str(), benchkit::LoadAverages().c_str());
  const std::vector<std::string> cases = {"ours", "node-pty"};
  std::map<std::string, std::vector<double>> secs, p50, p99;
  for (int round = 0; round < rounds; ++round) {
    for (size_t j = 0; j < cases.size(); ++j) {
      const std::string& c = cases[(j + static_cast<size_t>(round)) % cases.size()];
      result t = throughput(c, *cpu, bytes);
      result e = echo(c, *cpu, keys);
      if (!t.error.empty() || !e.error.empty()) {
        std::fprintf(stderr, "%s: %s %s\n", c.c_str(), t.error.c_str(), e.error.c_str());
        return 1;
      }
      secs[c].push_back(t.seconds);
      p50[c].push_back(percentile(e.latencies, 0.50));
      p99[c].push_back(percentile(e.latencies, 0.99));
      std::printf("round %d %-8s  %7.1f MB/s  echo p50 %6.0f us  p99 %6.0f us  (%d echoes as snapshots)\n", round + 1,
                  c.c_str(), static_cast<double>(bytes) / 1e6 / t.seconds, p50[c].back(), p99[c].back(), e.snapshots);
    }
  }
  std::printf("\n%-9s %12s %14s %14s\n", "case", "MB/s", "echo p50 us", "echo p99 us");
  for (const auto& c : cases) {
    std::printf("%-9s %12.1f %14.0f %14.0f\n", c.c_str(), static_cast<double>(bytes) / 1e6 / benchkit::Median(secs[c]),
                benchkit::Median(p50[c]), benchkit::Median(p99[c]));
  }
  const double thr = benchkit::Median(secs["node-pty"]) / benchkit::Median(secs["ours"]);
  std::printf("\nours / node-pty: throughput %.2fx, echo p50 %.2fx, echo p99 %.2fx (latency: below 1 is faster)\n", thr,
              benchkit::Median(p50["ours"]) / benchkit::Median(p50["node-pty"]), benchkit::Median(p99["ours"]) / benchkit::Median(p99["node-pty"]));
  return 0;
}
