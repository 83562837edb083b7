// Settings of the home feed: when an idle GPU machine is shown, how old a run may be to be shown,
// and how often the notifier runs.
#pragma once

#include "base/duration.h"
#include "base/error.h"
#include "research/cmd/dovreld/frame/settings.h"

namespace dovrel::dovreld {

struct homeConfig {
  base::Duration GPUIdle{};      // from DOVREL_HOME_GPU_IDLE, at least one minute
  base::Duration RunAge{};       // fixed
  base::Duration NotifyEvery{};  // fixed
};

// Reads the home-feed settings; an error names the variable.
base::Result<homeConfig> loadHomeConfig(const Lookup& lookup);

}  // namespace dovrel::dovreld
