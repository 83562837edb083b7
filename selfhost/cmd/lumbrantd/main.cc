// Entry of lumbrantd, the instance supervisor.
#include <signal.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "base/memory.h"
#include "selfhost/cmd/lumbrantd/daemon.h"

int main(int argc, char** argv) {
  // The allocator keeps its arena per thread: the entry's loops allocate for every relayed
  // request, and loops that share an arena wait on its lock (a fifth more CPU per small GET with
  // two arenas, bench/entry_proxy_bench). What the arenas hold free after a burst goes back to the
  // system every few seconds (the daemon's trim). Blocks of 128 KiB and more (bodies read ahead,
  // a relay's buffers under a burst) are mapped for themselves and go back when freed: served
  // from the arenas, as the allocator learns to once such blocks are freed, they left holes that
  // the trim cannot give back while small blocks live beside them, and the entry crept upward.
  base::HoldFreedMemory(size_t{256} << 10);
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
