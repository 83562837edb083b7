// sshmachine [-addr-file FILE] [-password P] [-gpu NAME] [-dir DIR]: runs one GPU machine
// stand-in (a real OpenSSH server as root in its own mount namespace, see sshmachine.h) in the
// foreground, for `make run` as root: the stand-in rental service hands it out as every machine
// it makes. Its shared disk /root/autodl-fs is mounted, as on a rented machine. Once the machine
// greets, its address (127.0.0.1:port) goes into FILE, the sign that it is ready. Without root or
// mount namespaces it says why and exits 3. SIGINT or SIGTERM stops it: every process of the
// machine ends and its folder (under DIR, else the system's temp folder) is removed.
#include <signal.h>

#include <cstdio>
#include <string>

#include "base/files.h"
#include "base/flags.h"
#include "testkit/sshmachine/sshmachine.h"

int main(int argc, char** argv) {
  std::string addrFile, dir, password = "gpu-machine-root", gpu = "NVIDIA GeForce RTX 4090";
  base::FlagSet flags("sshmachine");
  flags.StringVar(&addrFile, "addr-file", "", "`file` to write the machine's address to once it greets");
  flags.StringVar(&password, "password", password, "root's `password`");
  flags.StringVar(&gpu, "gpu", gpu, "the `name` of the GPU that nvidia-smi lists");
  flags.StringVar(&dir, "dir", "", "the `folder` to make the machine's own folder in");
  if (auto s = flags.Parse(std::vector<std::string>(argv + 1, argv + argc)); !s) {
    return s.error().Is(base::kFlagHelp) ? 0 : 2;
  }
  // Signals are taken by sigwait below, so they must be blocked before any thread starts: the
  // check below already runs a program under a deadline, whose thread would otherwise take a
  // SIGTERM and end the process before the machine's processes and folder are gone.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  if (std::string why = testkit::sshmachine::Unavailable(); !why.empty()) {
    std::fprintf(stderr, "sshmachine: %s\n", why.c_str());
    return 3;
  }

  auto m = testkit::sshmachine::Machine::Start({.root_password = password, .gpus = {gpu}, .autodl_fs = true, .parent_dir = dir});
  if (!m) {
    std::fprintf(stderr, "sshmachine: %s\n", m.error().message().c_str());
    return 1;
  }
  if (!addrFile.empty()) {
    if (base::Status st = base::WriteFileAtomic(addrFile, (*m)->Addr() + "\n", 0644); !st) {
      std::fprintf(stderr, "sshmachine: %s\n", st.error().message().c_str());
      return 1;
    }
  }
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
