// Output throughput of a session: the agent prints N bytes (200 MB by default) on its terminal and
// one viewer takes them, three ways:
//
//   pty     the bytes read straight from the pseudo-terminal's controller side
//   holder  through `lab session-hold` to a client attached over the holder socket
//   tmux    through a tmux server (Debian's tmux) to an attached tmux client
//
//   holder_throughput_bench [--bytes=N] [--rounds=3] [--cases=pty,holder,tmux] [--other-lab=PATH]
//
// --other-lab adds a case "other" that runs another build of `lab` as the holder, to compare two
// builds in one run. For the holder cases the holder's own CPU time is reported too.
//
// The cases run interleaved, in a rotated order each round, and each case's figure is the median
// of its rounds; the ratios come from the same run. Every case times from before anything of it is
// started (the holder's or tmux's own start counts) until its viewer has everything, less the
// agent's fixed start delay, which lets the viewer be in place before the output begins. The pty
// and holder viewers count and check every byte against the agent's pattern; a tmux client gets
// tmux's redraws of the screen, not the stream, so its bytes are reported beside the others rather
// than checked. The agent, the server side (holder or tmux server) and the viewer (this program)
// run on separate CPUs; the pty case reads the terminal on the server's CPUs.
// The holder's client queue is set to 64 MiB (default 4 MiB) so that the viewer, if another
// program takes its CPU for a moment, is not dropped as too slow.
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>

#include "base/files.h"
#include "base/io.h"
#include "base/process.h"
#include "bench/benchkit.h"
#include "research/internal/dovrelapi/hold_frame.h"
#include "research/internal/dovrelapi/holder.h"
#include "testkit/holdclient/holdclient.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kBin = DOVREL_BIN_DIR;
constexpr auto kStartDelay = 1000ms;
constexpr size_t kBlock = 65536;  // the agent repeats a block of this size

// The CPUs of the three parties; the viewer is this program.
using cpus = benchkit::PartyCpus;

// What one run of a case gave.
struct result {
  double seconds = 0;
  double serverCPU = -1;    // the holder's CPU time (user and system), when known
  int64_t frames = 0;       // output frames the holder's client got
  int64_t viewerBytes = 0;  // bytes that reached the viewer (the stream, or tmux's redraws)
  std::string error;
};

std::vector<std::string> agentArgv(const cpus& cpu, int64_t bytes) {
  return {"/usr/bin/taskset", "-c", cpu.agent, kBin + "/fakeagent",
          "--sleep=" + std::to_string(std::chrono::milliseconds(kStartDelay).count()),
          "--bytes=" + std::to_string(bytes), "--exit=0"};
}

// Checks bytes against the agent's pattern from stream offset at.
class patternCheck {
 public:
  patternCheck() : pattern_(2 * kBlock, '\0') {
    for (size_t i = 0; i < pattern_.size(); ++i) pattern_[i] = static_cast<char>('a' + (i % kBlock) % 26);
  }
  bool ok(int64_t at, std::string_view bytes) const {
    while (!bytes.empty()) {
      const size_t off = static_cast<size_t>(at) % kBlock;
      const size_t n = std::min(bytes.size(), kBlock);
      if (std::memcmp(bytes.data(), pattern_.data() + off, n) != 0) return false;
      bytes.remove_prefix(n);
      at += static_cast<int64_t>(n);
    }
    return true;
  }

 private:
  std::string pattern_;
};

const patternCheck& pattern() {
  static const patternCheck p;
  return p;
}

struct pty {
  base::UniqueFd controller;
  std::string name;
};

pty openPty() {
  pty p;
  p.controller.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ::grantpt(p.controller.get());
  ::unlockpt(p.controller.get());
  p.name = ::ptsname(p.controller.get());
  return p;
}

double since(Clock::time_point t0, Clock::time_point t1) {
  return std::chrono::duration<double>(t1 - t0 - kStartDelay).count();
}

result runPty(const cpus& cpu, int64_t bytes) {
  result r;
  const auto t0 = Clock::now();
  pty p = openPty();
  base::ProcessSpec ps;
  ps.argv = agentArgv(cpu, bytes);
  ps.new_session = true;
  ps.terminal = p.name;
  auto agent = base::Process::Start(ps);
  if (!agent) return result{.error = agent.error().message()};
  std::string buf(32768, '\0');
  int64_t got = 0;
  Clock::time_point t1;
  // The terminal is read on the server's CPUs, where the holder reads it in the holder case.
  (void)::sched_setaffinity(0, sizeof cpu.server_set, &cpu.server_set);
  for (;;) {
    const ssize_t n = ::read(p.controller.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once the agent has gone
    if (!pattern().ok(got, std::string_view(buf.data(), static_cast<size_t>(n)))) r.error = "wrong bytes";
    got += n;
    if (got == bytes) t1 = Clock::now();
  }
  (void)::sched_setaffinity(0, sizeof cpu.self_set, &cpu.self_set);
  (void)agent->Wait();
  r.viewerBytes = got;
  if (got != bytes && r.error.empty()) r.error = "got " + std::to_string(got) + " bytes";
  if (got == bytes) r.seconds = since(t0, t1);
  return r;
}

// Reads hold frames from a socket in large reads, as a streaming client does.
class frameReader {
 public:
  explicit frameReader(int fd) : fd_(fd), buf_(1 << 20, '\0') {}
  // Returns the next frame, or none at the end of the stream.
  std::optional<dovrel::dovrelapi::HoldFrame> next() {
    for (;;) {
      if (end_ - start_ >= 5) {
        const auto* h = reinterpret_cast<const unsigned char*>(buf_.data() + start_);
        const size_t n = (size_t{h[1]} << 24) | (size_t{h[2]} << 16) | (size_t{h[3]} << 8) | h[4];
        if (end_ - start_ >= 5 + n) {
          dovrel::dovrelapi::HoldFrame f{static_cast<char>(h[0]), std::string(buf_.data() + start_ + 5, n)};
          start_ += 5 + n;
          return f;
        }
        if (5 + n > buf_.size()) buf_.resize(5 + n);
      }
      if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
      const ssize_t r = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::nullopt;
      end_ += static_cast<size_t>(r);
    }
  }

 private:
  int fd_;
  std::string buf_;
  size_t start_ = 0, end_ = 0;
};

result runHolder(const cpus& cpu, int64_t bytes, const std::string& dir, const std::string& labPath) {
  result r;
  const auto t0 = Clock::now();
  dovrel::dovrelapi::HolderSpec spec{.proto = 1, .session_id = "bench", .nonce = "00000000",
                                     .socket = dir + "/sock", .exit_file = dir + "/exit.json",
                                     .argv = agentArgv(cpu, bytes)};
  // The holder drops an attached client that falls a queue budget behind. The viewer keeps up
  // with room to spare, but on a shared machine it can lose its CPU for a moment; a larger queue
  // than the default keeps such a pause from ending the round. It changes nothing while the
  // viewer keeps up, which is all the time that is measured.
  spec.client_queue = 64 << 20;
  (void)base::RemoveAll(spec.exit_file);
  if (auto st = base::WriteFileAtomic(dir + "/holder.json", dovrel::dovrelapi::EncodeRecordFile(spec), 0600); !st) {
    return result{.error = st.error().message()};
  }
  base::ProcessSpec ps;
  ps.argv = {"/usr/bin/taskset", "-c", cpu.server, labPath, "session-hold", "--spec", dir + "/holder.json"};
  auto lab = base::Process::Start(ps);
  if (!lab) return result{.error = lab.error().message()};
  std::optional<testkit::holdclient::Client> c;
  while (!c && Clock::now() - t0 < 10s) {
    if (auto d = testkit::holdclient::Client::Dial(spec.socket)) {
      c.emplace(std::move(*d));
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  if (!c) return result{.error = "the holder's socket did not appear"};
  (void)c->Send(dovrel::dovrelapi::HoldRequest{.op = "attach", .proto = 1});
  frameReader in(c->fd());
  int64_t got = 0;
  Clock::time_point t1;
  bool exited = false;
  while (auto f = in.next()) {
    if (f->type == 'D') {
      ++r.frames;
      if (!pattern().ok(got, f->payload)) r.error = "wrong bytes";
      got += static_cast<int64_t>(f->payload.size());
      if (got == bytes) t1 = Clock::now();
    } else if (f->payload.find(R"("type":"exit")") != std::string::npos) {
      exited = f->payload.find(R"("reason":"exit","code":0)") != std::string::npos;
      break;
    }
  }
  r.serverCPU = benchkit::CpuSeconds(lab->pid());
  (void)lab->Wait();
  r.viewerBytes = got;
  if (r.error.empty() && got != bytes) r.error = "got " + std::to_string(got) + " bytes (dropped as too slow?)";
  if (r.error.empty() && !exited) r.error = "no exit event";
  if (got == bytes) r.seconds = since(t0, t1);
  return r;
}

result runTmux(const cpus& cpu, int64_t bytes) {
  const std::string sock = "dovrel-bench-" + std::to_string(::getpid());
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TERM=xterm-256color", "HOME=/tmp"};
  auto tmux = [&](std::vector<std::string> args) {
    base::ProcessSpec ps;
    ps.argv = {"/usr/bin/taskset", "-c", cpu.server, "/usr/bin/tmux", "-L", sock, "-f", "/dev/null"};
    ps.argv.insert(ps.argv.end(), args.begin(), args.end());
    ps.env = env;
    return base::Run(base::Context::Background().WithTimeout(10s), ps);
  };
  result r;
  const auto t0 = Clock::now();
  std::string cmd;
  for (const auto& a : agentArgv(cpu, bytes)) cmd += a + " ";
  if (auto st = tmux({"new-session", "-d", "-s", "bench", "-x", "80", "-y", "24", cmd}); !st) {
    return result{.error = st.error().message()};
  }
  pty p = openPty();
  base::ProcessSpec ps;
  ps.argv = {"/usr/bin/taskset", "-c", cpu.self, "/usr/bin/tmux", "-L", sock, "-f", "/dev/null",
             "attach-session", "-t", "bench"};
  ps.env = env;
  ps.new_session = true;
  ps.terminal = p.name;
  auto client = base::Process::Start(ps);
  if (!client) return result{.error = client.error().message()};
  std::string buf(32768, '\0');
  int64_t got = 0;
  for (;;) {
    const ssize_t n = ::read(p.controller.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += n;
  }
  const auto t1 = Clock::now();
  (void)client->Wait();
  (void)tmux({"kill-server"});
  r.viewerBytes = got;
  r.seconds = since(t0, t1);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t bytes = 200'000'000;
  int rounds = 3;
  std::string only = "pty,holder,tmux";  // the cases to run
  std::string otherLab;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--bytes=")) {
      bytes = std::atoll(a.c_str() + 8);
    } else if (a.starts_with("--rounds=")) {
      rounds = std::max(1, std::atoi(a.c_str() + 9));
    } else if (a.starts_with("--other-lab=")) {
      otherLab = a.substr(12);
    } else if (a.starts_with("--cases=")) {
      only = "," + a.substr(8) + ",";
    } else {
      std::fprintf(stderr, "usage: holder_throughput_bench [--bytes=N] [--rounds=N] [--cases=pty,holder,tmux] [--other-lab=PATH]\n");
      return 2;
    }
  }
  const bool haveTmux = ::access("/usr/bin/tmux", X_OK) == 0;
  auto cpus = benchkit::PinParties();
  if (!cpus) {
    std::fprintf(stderr, "holder_throughput_bench: needs at least three CPUs to pin the parties apart\n");
    return 1;
  }
  auto dir = base::MakeTempDir("", "holder-bench-*");
  if (!dir) return 1;
  std::printf("%lld bytes, %d interleaved rounds; CPUs: agent %s, server %s, viewer %s; load average %s\n",
              static_cast<long long>(bytes), rounds, cpus->agent.c_str(), cpus->server.c_str(), cpus->self.c_str(),
              benchkit::LoadAverages().c_str());
  std::vector<std::string> names;
  for (const std::string n : {"pty", "holder", "other", "tmux"}) {
    if (n == "tmux" && !haveTmux) continue;
    if (n == "other" && otherLab.empty()) continue;
    if (n != "other" && ("," + only + ",").find("," + n + ",") == std::string::npos) continue;
    names.push_back(n);
  }
  std::vector<std::vector<double>> secs(names.size()), cpu(names.size());
  std::vector<int64_t> viewerBytes(names.size());
  int failures = 0;
  for (int round = 0; round < rounds; ++round) {
    for (size_t k = 0; k < names.size(); ++k) {
      const size_t c = (k + static_cast<size_t>(round)) % names.size();
      const std::string& n = names[c];
      result r = n == "pty"      ? runPty(*cpus, bytes)
                 : n == "holder" ? runHolder(*cpus, bytes, *dir, kBin + "/lab")
                 : n == "other"  ? runHolder(*cpus, bytes, *dir, otherLab)
                                 : runTmux(*cpus, bytes);
      std::printf("  round %d %-6s %8.3f s %10lld viewer bytes", round + 1, n.c_str(), r.seconds,
                  static_cast<long long>(r.viewerBytes));
      if (r.serverCPU >= 0) std::printf("  holder CPU %.2f s", r.serverCPU);
      if (r.frames > 0) std::printf("  %lld frames", static_cast<long long>(r.frames));
      std::printf("%s%s\n", r.error.empty() ? "" : "  ERROR: ", r.error.c_str());
      std::fflush(stdout);
      if (!r.error.empty()) {
        ++failures;
        continue;
      }
      secs[c].push_back(r.seconds);
      if (r.serverCPU >= 0) cpu[c].push_back(r.serverCPU);
      viewerBytes[c] = r.viewerBytes;
    }
  }
  (void)base::RemoveAll(*dir);
  std::printf("\n%-8s %10s %10s %16s %14s\n", "case", "median s", "MB/s", "viewer bytes", "holder CPU s");
  std::map<std::string, double> mbps;
  for (size_t c = 0; c < names.size(); ++c) {
    if (secs[c].empty()) continue;
    const double m = benchkit::Median(secs[c]);
    mbps[names[c]] = static_cast<double>(bytes) / 1e6 / m;
    std::printf("%-8s %10.3f %10.1f %16lld", names[c].c_str(), m, mbps[names[c]],
                static_cast<long long>(viewerBytes[c]));
    if (!cpu[c].empty()) std::printf(" %14.2f", benchkit::Median(cpu[c]));
    std::printf("%s\n", names[c] == "tmux" ? "  (tmux's redraws, not the stream)" : "");
  }
  for (const std::string n : {"holder", "other", "tmux"}) {
    if (mbps["pty"] > 0 && mbps[n] > 0) {
      std::printf("%s / pty: %.2fx%s\n", n.c_str(), mbps[n] / mbps["pty"],
                  n == "tmux" ? " (its client gets redraws, not the stream)" : "");
    }
  }
  std::printf("load average at the end %s\n", benchkit::LoadAverages().c_str());
  return failures == 0 ? 0 : 1;
}
