// The life of the dovreld process: configuration, building the services, the background loops in
// their fixed order, the listener, and the stop sequence.
#pragma once

#include "base/error.h"
#include "base/log.h"

namespace dovrel::dovreld {

// Blocks SIGINT and SIGTERM in the calling thread, so that every thread started afterwards
// leaves them to the one thread that turns them into the stop of run. Call it first in main.
void blockStopSignals();

// Runs the service until SIGINT or SIGTERM, or until the listener fails. Returns nothing after an
// orderly stop; an error when the configuration is bad, the listener failed, or the server did not
// shut down within its time limit.
base::Status run(const base::Logger& log);

}  // namespace dovrel::dovreld
