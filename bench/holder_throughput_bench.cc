// Output throughput of a session: the agent prints 200 MB on its terminal and a viewer takes it.
//
//   PtyDirect     the bytes read straight from the pseudo-terminal's controller side
//   HolderAttach  through `lab session-hold` to a client attached over the holder socket
//   Tmux          through a tmux session (Debian's tmux) with one attached tmux client
//
// Each run starts the agent with a fixed start delay (so the viewer is in place before the output
// begins) and times from then until the viewer has everything: the pty's end, the holder's exit
// event after the last byte, or the tmux client's exit. The delay is not counted.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/io.h"
#include "base/process.h"
#include "research/internal/dovrelapi/holder.h"
#include "testkit/holdclient/holdclient.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kBin = DOVREL_BIN_DIR;
constexpr int64_t kBytes = 200'000'000;
constexpr auto kStartDelay = 500ms;

std::string agentSleep() { return "--sleep=" + std::to_string(std::chrono::milliseconds(kStartDelay).count()); }

// Reads fd until its end; returns the bytes read.
int64_t drain(int fd) {
  std::string buf(32768, '\0');
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return total;
    total += n;
  }
}

struct Pty {
  base::UniqueFd controller;
  std::string name;
};

Pty openPty() {
  Pty p;
  p.controller.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ::grantpt(p.controller.get());
  ::unlockpt(p.controller.get());
  p.name = ::ptsname(p.controller.get());
  return p;
}

void PtyDirect(benchmark::State& state) {
  for (auto _ : state) {
    Pty pty = openPty();
    base::ProcessSpec ps;
    ps.argv = {kBin + "/fakeagent", agentSleep(), "--bytes=" + std::to_string(kBytes), "--exit=0"};
    ps.new_session = true;
    ps.terminal = pty.name;
    auto p = base::Process::Start(ps);
    if (!p) return state.SkipWithError(p.error().message().c_str());
    const auto t0 = Clock::now() + kStartDelay;
    const int64_t got = drain(pty.controller.get());
    const auto t1 = Clock::now();
    (void)p->Wait();
    if (got < kBytes) return state.SkipWithError("short read");
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}

void HolderAttach(benchmark::State& state) {
  auto dir = base::MakeTempDir("", "holder-bench-*");
  if (!dir) return state.SkipWithError(dir.error().message().c_str());
  for (auto _ : state) {
    dovrel::dovrelapi::HolderSpec spec{
        .proto = 1, .session_id = "bench", .nonce = "00000000", .socket = *dir + "/sock",
        .exit_file = *dir + "/exit.json",
        .argv = {kBin + "/fakeagent", agentSleep(), "--bytes=" + std::to_string(kBytes), "--exit=0", "--after=100"}};
    (void)base::WriteFileAtomic(*dir + "/holder.json", dovrel::dovrelapi::EncodeRecordFile(spec), 0600);
    base::ProcessSpec ps;
    ps.argv = {kBin + "/lab", "session-hold", "--spec", *dir + "/holder.json"};
    auto lab = base::Process::Start(ps);
    if (!lab) return state.SkipWithError(lab.error().message().c_str());
    const auto started = Clock::now();
    std::optional<testkit::holdclient::Client> c;
    while (!c && Clock::now() - started < 5s) {
      auto d = testkit::holdclient::Client::Dial(spec.socket);
      if (d) c.emplace(std::move(*d));
      else std::this_thread::sleep_for(5ms);
    }
    if (!c) return state.SkipWithError("holder socket did not appear");
    (void)c->Send(dovrel::dovrelapi::HoldRequest{.op = "attach", .proto = 1});
    int64_t got = 0;
    Clock::time_point t1;
    for (;;) {
      auto f = c->Read(30s);
      if (!f) break;
      if (f->type == 'D') {
        got += static_cast<int64_t>(f->payload.size());
        if (got >= kBytes) t1 = Clock::now();
      } else if (f->payload.find(R"("type":"exit")") != std::string::npos) {
        break;
      }
    }
    (void)lab->Wait();
    if (got < kBytes) return state.SkipWithError("attached client did not get every byte (dropped as too slow?)");
    state.SetIterationTime(std::chrono::duration<double>(t1 - (started + kStartDelay)).count());
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
  (void)base::RemoveAll(*dir);
}

void Tmux(benchmark::State& state) {
  if (::access("/usr/bin/tmux", X_OK) != 0) return state.SkipWithError("tmux is not installed");
  const std::string sock = "dovrel-bench-" + std::to_string(::getpid());
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TERM=xterm-256color", "HOME=/tmp"};
  auto tmux = [&](std::vector<std::string> args) {
    base::ProcessSpec ps;
    ps.argv = {"/usr/bin/tmux", "-L", sock, "-f", "/dev/null"};
    ps.argv.insert(ps.argv.end(), args.begin(), args.end());
    ps.env = env;
    return base::Run(base::Context::Background().WithTimeout(10s), ps);
  };
  for (auto _ : state) {
    const std::string cmd = kBin + "/fakeagent " + agentSleep() + " --bytes=" + std::to_string(kBytes) + " --exit=0";
    if (auto r = tmux({"new-session", "-d", "-s", "bench", "-x", "80", "-y", "24", cmd}); !r) {
      return state.SkipWithError(r.error().message().c_str());
    }
    const auto started = Clock::now();
    Pty pty = openPty();
    base::ProcessSpec ps;
    ps.argv = {"/usr/bin/tmux", "-L", sock, "-f", "/dev/null", "attach-session", "-t", "bench"};
    ps.env = env;
    ps.new_session = true;
    ps.terminal = pty.name;
    auto client = base::Process::Start(ps);
    if (!client) return state.SkipWithError(client.error().message().c_str());
    drain(pty.controller.get());
    const auto t1 = Clock::now();
    (void)client->Wait();
    state.SetIterationTime(std::chrono::duration<double>(t1 - (started + kStartDelay)).count());
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
  (void)tmux({"kill-server"});
}

BENCHMARK(PtyDirect)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(HolderAttach)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(Tmux)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
