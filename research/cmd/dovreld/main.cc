// dovreld: the research-workspace service. It takes no arguments; its whole configuration comes
// from the environment.
#include <cstdlib>

#include "base/log.h"
#include "base/strings.h"
#include "research/cmd/dovreld/frame/config.h"
#include "research/cmd/dovreld/run.h"

int main() {
  dovrel::dovreld::blockStopSignals();
  const char* level = std::getenv("DOVRELD_LOG_LEVEL");
  base::Logger log(dovrel::dovreld::logLevel(base::TrimSpace(level == nullptr ? "" : level)));
  base::SetDefaultLogger(log);
  if (base::Status st = dovrel::dovreld::run(log); !st) {
    log.Error("dovreld exiting", {{"err", st.error()}});
    return 1;
  }
  return 0;
}
