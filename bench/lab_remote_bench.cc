// `lab remote -- cat` of a large file against `ssh` running the same `cat` on the same machine: the
// real lab and dovreld, the stand-in platform and rental service, and a real OpenSSH server
// standing in for the GPU machine (the stage of lab remote's end-to-end tests).
//
// Each round runs both, one after the other, reading their standard output as it comes: the time
// from the start of the program to the first byte of output, and the bytes per second until the
// end of output. lab's output passes the machine's terminal (line ends gain a CR) and dovreld's
// stream; ssh runs the command without a terminal, by the key dovreld installed.
//
//   lab_remote_bench [--mib=256] [--rounds=5]
//
// Needs root (the machine runs in a private mount namespace); says why and exits 0 otherwise.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/files.h"
#include "bench/benchkit.h"
#include "research/cmd/lab/remote_stage.h"

namespace {

using clk = std::chrono::steady_clock;

struct sample {
  double first_ms = 0;  // start to first byte
  double mib_s = 0;     // bytes over start-to-end
  long bytes = 0;
  int code = -1;
};

// Runs spec with standard output to a pipe read here.
sample measure(base::ProcessSpec spec) {
  sample s;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return s;
  spec.stdout_to = base::Output::Fd(fds[1]);
  spec.stderr_to = base::Output::Discard();
  const clk::time_point start = clk::now();
  base::Result<base::Process> p = base::Process::Start(spec);
  ::close(fds[1]);
  if (!p) {
    std::printf("start %s: %s\n", spec.argv[0].c_str(), p.error().message().c_str());
    ::close(fds[0]);
    return s;
  }
  std::vector<char> buf(1 << 20);
  clk::time_point first{};
  for (;;) {
    const ssize_t n = ::read(fds[0], buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (s.bytes == 0) first = clk::now();
    s.bytes += n;
  }
  const clk::time_point end = clk::now();
  ::close(fds[0]);
  base::Result<base::ExitStatus> st = p->Wait();
  s.code = st ? st->code : -1;
  s.first_ms = std::chrono::duration<double, std::milli>(first - start).count();
  s.mib_s = double(s.bytes) / (1 << 20) / std::chrono::duration<double>(end - start).count();
  return s;
}

// Returns the q-quantile of v (nearest rank).
double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(q * double(v.size()) + 0.999999);
  return v[std::clamp<size_t>(i, 1, v.size()) - 1];
}

}  // namespace

int main(int argc, char** argv) {
  long mib = 256;
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    if (!benchkit::Flag(argv[i], "--mib=", &mib) && !benchkit::Flag(argv[i], "--rounds=", &rounds)) {
      std::printf("usage: lab_remote_bench [--mib=256] [--rounds=5]\n");
      return 2;
    }
  }
  if (std::string why = testkit::sshmachine::Unavailable(); !why.empty()) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  char tmpl[] = "/tmp/lab-remote-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  int code = 1;
  {
    dovrel::lab::testing::remoteStage stage;
    if (base::Status st = stage.Start(dir, "127.0.0.1:" + std::to_string(benchkit::FreePort()), DOVREL_BIN_DIR);
        !st) {
      std::printf("stage: %s\n%s\n", st.error().message().c_str(),
                  base::ReadRegularFile(stage.Log()).value_or("").c_str());
    } else if (base::Result<std::string> made = stage.machine->Run(
                   base::Context::Background(), "head -c " + std::to_string(mib) + "M /dev/urandom > /root/big.bin");
               !made) {
      std::printf("file: %s\n", made.error().message().c_str());
    } else {
      // The first call syncs the code and installs dovreld's key on the machine.
      sample warm = measure(stage.Lab({"remote", "--", "true"}));
      if (warm.code != 0) std::printf("warm-up: lab remote exited %d\n", warm.code);
      const base::ProcessSpec lab = stage.Lab({"remote", "--no-sync", "--timeout", "1h", "--", "cat", "/root/big.bin"});
      base::ProcessSpec ssh{.argv = {"ssh", "-i", stage.KeyFile(), "-p", std::to_string(stage.machine->Port()), "-o",
                                     "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                                     "BatchMode=yes", "-o", "LogLevel=ERROR", "root@127.0.0.1", "cat /root/big.bin"},
                            .program = "/usr/bin/ssh"};
      std::vector<double> labFirst, labRate, sshFirst, sshRate;
      long labBytes = 0, sshBytes = 0;
      bool ok = warm.code == 0;
      for (int r = 0; r < rounds && ok; ++r) {
        sample a = measure(lab), b = measure(ssh);
        ok = a.code == 0 && b.code == 0 && b.bytes == mib << 20 && a.bytes >= b.bytes;
        if (!ok) std::printf("round %d: lab exit %d (%ld B), ssh exit %d (%ld B)\n", r, a.code, a.bytes, b.code, b.bytes);
        labFirst.push_back(a.first_ms);
        labRate.push_back(a.mib_s);
        sshFirst.push_back(b.first_ms);
        sshRate.push_back(b.mib_s);
        labBytes = a.bytes;
        sshBytes = b.bytes;
      }
      if (ok) {
        std::printf("cat of %ld MiB, %d rounds (load %s)\n", mib, rounds, benchkit::LoadAverages().c_str());
        std::printf("%-12s %12s %12s %12s %12s %12s\n", "", "first p50", "first p99", "MiB/s p50", "MiB/s p1",
                    "bytes");
        std::printf("%-12s %10.1fms %10.1fms %12.1f %12.1f %12ld\n", "lab remote", quantile(labFirst, 0.5),
                    quantile(labFirst, 0.99), quantile(labRate, 0.5), quantile(labRate, 0.01), labBytes);
        std::printf("%-12s %10.1fms %10.1fms %12.1f %12.1f %12ld\n", "ssh", quantile(sshFirst, 0.5),
                    quantile(sshFirst, 0.99), quantile(sshRate, 0.5), quantile(sshRate, 0.01), sshBytes);
        std::printf("ratio lab/ssh: first byte p50 %.2fx, p99 %.2fx; throughput p50 %.2fx\n",
                    quantile(labFirst, 0.5) / quantile(sshFirst, 0.5), quantile(labFirst, 0.99) / quantile(sshFirst, 0.99),
                    quantile(labRate, 0.5) / quantile(sshRate, 0.5));
        code = 0;
      }
    }
  }
  (void)base::RemoveAll(dir);
  return code;
}
