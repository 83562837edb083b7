// dovreld: the research-workspace service. It takes no arguments; its whole configuration comes
// from the environment.
#include "base/log.h"
#include "base/memory.h"
#include "research/cmd/dovreld/frame/config.h"
#include "research/cmd/dovreld/run.h"

int main() {
  dovrel::dovreld::blockStopSignals();
  // Handlers move between threads, so per-thread arenas only keep freed memory apart: two arenas,
  // whatever the number of CPUs, keep the footprint of a long load flat (bench/soak_bench).
  base::LimitMallocArenas(2);
  // Zips, request bodies and Git output allocate and free large blocks per step; the periodic trim
  // gives back what stays free.
  base::HoldFreedMemory(size_t{32} << 20);
  base::Logger log(dovrel::dovreld::logLevel(dovrel::dovreld::Setting(dovrel::dovreld::ProcessLookup(), "DOVRELD_LOG_LEVEL")));
  base::SetDefaultLogger(log);
  if (base::Status st = dovrel::dovreld::run(log); !st) {
    log.Error("dovreld exiting", {{"err", st.error()}});
    return 1;
  }
  return 0;
}
