// termserve: serves one session holder running the agent stand-in as a browser terminal.
//
//   termserve [--addr=HOST:PORT] [--files=DIR] [--client-queue=BYTES] [--holder-queue=BYTES]
//             [--agent-cpus=LIST] -- FAKEAGENT-ARGS...
//
// Prints "listening <addr>" once it serves, then runs until SIGTERM or SIGINT; used by the
// terminal benchmark and by hand with a browser.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "testkit/termserve/termserve.h"

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  testkit::termserve::Options o;
  // The programs beside this one; the holder runs the agent from another folder.
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  const std::string bin(self, static_cast<size_t>(n));
  o.binDir = bin.substr(0, bin.rfind('/'));
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](std::string_view name) { return std::string(a.substr(name.size())); };
    if (a == "--") {
      ++i;
      break;
    } else if (a.starts_with("--addr=")) {
      o.addr = value("--addr=");
    } else if (a.starts_with("--files=")) {
      o.files = value("--files=");
    } else if (a.starts_with("--client-queue=")) {
      o.timings.clientQueue = std::strtoull(value("--client-queue=").c_str(), nullptr, 10);
    } else if (a.starts_with("--agent-cpus=")) {
      o.agentPrefix = {"/usr/bin/taskset", "-c", value("--agent-cpus=")};
    } else if (a.starts_with("--holder-queue=")) {
      o.holderQueue = std::atoll(value("--holder-queue=").c_str());
    } else {
      std::fprintf(stderr, "termserve: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  for (; i < argc; ++i) o.agentArgs.emplace_back(argv[i]);
  auto h = testkit::termserve::Harness::Start(std::move(o));
  if (!h) {
    std::fprintf(stderr, "termserve: %s\n", h.error().message().c_str());
    return 1;
  }
  std::printf("listening %s\n", (*h)->addr().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
