// What the SSH toolkit costs against a real OpenSSH server standing in for a GPU machine.
//
//   frozen   a connection idle on the machine; the machine is frozen (every process of its
//            server stopped) at a random point of the keep-alive period, and a command is left
//            pending on the connection; timed from the freeze until the connection has closed
//            and the pending command has failed. With a period P this lies between P and 2P.
//   noop     a tree of --files small files (100 to a folder) pushed once with Rsync; then pushes
//            and pulls that find nothing changed, each timed from the call to its return
//            (median of --rounds), with the bytes rsync sent and received.
//
//   sshx_bench [--keepalive=30s] [--freezes=3] [--files=10000] [--rounds=5] [--cases=frozen,noop]
//
// Needs root (the machine runs in a private mount namespace); says why and exits 0 otherwise.
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "base/files.h"
#include "base/strings.h"
#include "bench/benchkit.h"
#include "research/internal/sshx/command.h"
#include "research/internal/sshx/rsync.h"
#include "research/internal/sshx/sshx.h"
#include "testkit/sshmachine/sshmachine.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using dovrel::sshx::Dialer;
using testkit::sshmachine::Machine;

class OneKey : public dovrel::sshx::HostKeyStore {
 public:
  base::Result<std::string> Get(const base::Context&, const std::string&) override { return key_; }
  base::Status Set(const base::Context&, const std::string&, const std::string& key) override {
    key_ = key;
    return base::Ok();
  }

 private:
  std::string key_;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Returns the value of a "--stats" line such as "Total bytes sent: 1,234".
std::string statsValue(const std::string& stats, std::string_view name) {
  size_t at = stats.find(name);
  if (at == std::string::npos) return "?";
  size_t end = stats.find('\n', at);
  return std::string(base::TrimSpace(std::string_view(stats).substr(at + name.size(), end - at - name.size())));
}

void frozen(const dovrel::sshx::Keypair& keys, base::Duration period, int freezes) {
  std::printf("frozen peer, keep-alive period %s\n", base::FormatDuration(period).c_str());
  std::mt19937 rng(std::random_device{}());
  std::vector<double> times;
  for (int i = 0; i < freezes; i++) {
    auto m = Machine::Start();
    if (!m) {
      std::printf("  machine: %s\n", m.error().message().c_str());
      return;
    }
    if (!(*m)->Authorize(keys.public_line)) return;
    OneKey store;
    Dialer dialer(keys.signer, store, {.KeepAlive = period});
    auto conn = dialer.DialKey(base::Context::Background(), {"bench", (*m)->Host(), (*m)->Port()});
    if (!conn) {
      std::printf("  dial: %s\n", conn.error().message().c_str());
      return;
    }
    auto phase = std::chrono::duration_cast<base::Duration>(
        period * std::uniform_real_distribution<double>(0, 1)(rng));
    std::this_thread::sleep_for(phase);
    (void)(*m)->Freeze();
    auto frozen_at = Clock::now();
    std::thread pending([&] {
      (void)dovrel::sshx::Output(base::Context::Background(), **conn, "sleep 600", 0);
    });
    (*conn)->WaitClosed(10 * period);
    pending.join();
    double took = seconds(Clock::now() - frozen_at);
    times.push_back(took);
    std::printf("  round %d: frozen %.1fs into the period, closed after %.2fs\n", i + 1,
                seconds(phase), took);
    (void)(*m)->Thaw();
  }
  std::printf("  median %.2fs, min %.2fs, max %.2fs\n", benchkit::Median(times),
              *std::min_element(times.begin(), times.end()),
              *std::max_element(times.begin(), times.end()));
}

void noop(const dovrel::sshx::Keypair& keys, const std::string& dir, int files, int rounds) {
  std::printf("rsync of an unchanged tree of %d files\n", files);
  auto m = Machine::Start();
  if (!m) {
    std::printf("  machine: %s\n", m.error().message().c_str());
    return;
  }
  if (!(*m)->Authorize(keys.public_line)) return;
  std::string known = dir + "/known_hosts";
  if (!dovrel::sshx::WriteKnownHosts(known, (*m)->Host(), (*m)->Port(), (*m)->HostKey())) return;
  std::string tree = dir + "/tree";
  for (int i = 0; i < files; i++) {
    std::string folder = tree + "/d" + std::to_string(i / 100);
    if (i % 100 == 0) (void)base::MkdirAll(folder, 0755);
    (void)base::WriteFileAtomic(folder + "/f" + std::to_string(i) + ".txt",
                                "file " + std::to_string(i) + "\n", 0644);
  }
  dovrel::sshx::RsyncOpts push;
  push.IdentityFile = dir + "/keys/id_ed25519";
  push.KnownHostsFile = known;
  push.Target = {"bench", (*m)->Host(), (*m)->Port()};
  push.Src = tree;
  push.Dst = "/root/tree";
  push.Delete = true;
  dovrel::sshx::RsyncOpts pull = push;
  pull.Pull = true;
  pull.Src = "/root/tree";
  pull.Dst = tree;

  auto ctx = base::Context::Background();
  auto start = Clock::now();
  auto first = dovrel::sshx::Rsync(ctx, push);
  if (!first) {
    std::printf("  first push: %s\n", first.error().message().c_str());
    return;
  }
  std::printf("  first push %.2fs\n", seconds(Clock::now() - start));
  for (auto* opts : {&push, &pull}) {
    std::vector<double> times;
    std::string stats;
    for (int r = 0; r < rounds; r++) {
      auto t0 = Clock::now();
      auto s = dovrel::sshx::Rsync(ctx, *opts);
      times.push_back(seconds(Clock::now() - t0));
      if (!s) {
        std::printf("  %s: %s\n", opts->Pull ? "pull" : "push", s.error().message().c_str());
        return;
      }
      stats = *s;
    }
    std::printf("  no-op %s: median %.3fs (min %.3fs), transferred %s files, sent %s B, received %s B\n",
                opts->Pull ? "pull" : "push", benchkit::Median(times),
                *std::min_element(times.begin(), times.end()),
                statsValue(stats, "Number of regular files transferred:").c_str(),
                statsValue(stats, "Total bytes sent:").c_str(),
                statsValue(stats, "Total bytes received:").c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string keepalive = "30s", cases = "frozen,noop";
  int freezes = 3, files = 10000, rounds = 5;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    if (!benchkit::Flag(a, "--keepalive=", &keepalive) && !benchkit::Flag(a, "--freezes=", &freezes) &&
        !benchkit::Flag(a, "--files=", &files) && !benchkit::Flag(a, "--rounds=", &rounds) &&
        !benchkit::Flag(a, "--cases=", &cases)) {
      std::fprintf(stderr, "sshx_bench: unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  if (std::string why = testkit::sshmachine::Unavailable(); !why.empty()) {
    std::printf("sshx_bench skipped: %s\n", why.c_str());
    return 0;
  }
  auto period = base::ParseDuration(keepalive);
  if (!period || *period <= base::Duration::zero()) {
    std::fprintf(stderr, "sshx_bench: bad --keepalive\n");
    return 2;
  }
  auto dir = base::MakeTempDir("", "sshx-bench-*");
  if (!dir) return 1;
  auto keys = dovrel::sshx::EnsureKeypair(*dir + "/keys");
  if (!keys) {
    std::fprintf(stderr, "sshx_bench: %s\n", keys.error().message().c_str());
    return 1;
  }
  std::printf("load %s\n", benchkit::LoadAverages().c_str());
  if (cases.find("frozen") != std::string::npos) frozen(*keys, *period, freezes);
  if (cases.find("noop") != std::string::npos) noop(*keys, *dir, files, rounds);
  (void)base::RemoveAll(*dir);
  return 0;
}
