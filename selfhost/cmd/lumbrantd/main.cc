// Entry of lumbrantd, the instance supervisor.
#include <signal.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "base/memory.h"
#include "selfhost/cmd/lumbrantd/daemon.h"

int main(int argc, char** argv) {
  // Relayed requests move between threads; with an arena per thread, what one freed would stay
  // with that thread's arena (the entry's periodic trim gives the rest back).
  base::LimitMallocArenas(2);
  // The stop signals are taken by the daemon's signal thread; blocked here before any thread
  // exists, they stay blocked in every thread (children get a clean mask).
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Main joins every thread of the daemon's own before it returns. What the daemon does not wait
  // for by design (entry requests cut off at the stop's limit, connections taken over, an
  // updater's waiter) may still run then, so the process ends without static destructors.
  base::ExitNow(lumbrant::lumbrantd::Main(std::vector<std::string>(argv + 1, argv + argc)));
}
