// slowlink -upstream HOST:PORT -rate BYTES_PER_SECOND [-listen HOST:PORT]: relays loopback TCP
// connections to the upstream at the given pace each way, in the foreground, for trying a slow
// Git host by hand. It prints its address, and on SIGINT or SIGTERM the bytes it carried.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/flags.h"
#include "testkit/slowlink/slowlink.h"

int main(int argc, char** argv) {
  std::string upstream, listen = "127.0.0.1:0";
  int64_t rate = 0;
  base::FlagSet flags("slowlink");
  flags.StringVar(&upstream, "upstream", "", "where connections go (HOST:PORT)");
  flags.StringVar(&listen, "listen", listen, "address to listen on");
  flags.IntVar(&rate, "rate", 0, "bytes per second each way (0: unpaced)");
  if (base::Status st = flags.Parse(std::vector<std::string>(argv + 1, argv + argc)); !st) return 2;
  if (upstream.empty()) {
    std::fprintf(stderr, "slowlink: -upstream is required\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  auto link = testkit::slowlink::Link::Start({.upstream = upstream, .rate = rate, .listen = listen});
  if (!link) {
    std::fprintf(stderr, "slowlink: %s\n", link.error().message().c_str());
    return 1;
  }
  std::printf("slowlink on %s\n", (*link)->addr().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  std::printf("carried %lld bytes up, %lld down\n", static_cast<long long>((*link)->up()),
              static_cast<long long>((*link)->down()));
  return 0;
}
