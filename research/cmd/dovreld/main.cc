// dovreld: the research-workspace service. It takes no arguments; its whole configuration comes
// from the environment.
#include "base/log.h"
#include "research/cmd/dovreld/frame/config.h"
#include "research/cmd/dovreld/run.h"

int main() {
  dovrel::dovreld::blockStopSignals();
  base::Logger log(dovrel::dovreld::logLevel(dovrel::dovreld::Setting(dovrel::dovreld::ProcessLookup(), "DOVRELD_LOG_LEVEL")));
  base::SetDefaultLogger(log);
  if (base::Status st = dovrel::dovreld::run(log); !st) {
    log.Error("dovreld exiting", {{"err", st.error()}});
    return 1;
  }
  return 0;
}
