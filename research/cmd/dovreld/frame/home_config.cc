/*
 * Starts from built-in periods and lets one environment variable replace the idle time, failing on
 * a bad value.
 */
#include "research/cmd/dovreld/frame/home_config.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace dovrel::dovreld {

using namespace std::chrono_literals;

base::Result<homeConfig> loadHomeConfig(const Lookup& lookup) {
  homeConfig c{.GPUIdle = 45min, .RunAge = 336h, .NotifyEvery = 15s};
  if (std::string v = Setting(lookup, "DOVREL_HOME_GPU_IDLE"); !v.empty()) {
    base::Result<base::Duration> d = base::ParseDuration(v);
    // The failed parse is tested first, so *d is read only when it holds a value; 60s passes, 59s
    // fails.
    if (!d || *d < 1min) {
      return base::Fail(fmt::format("DOVREL_HOME_GPU_IDLE {} must be a duration of at least 1m", base::Quote(v)));
    }
    c.GPUIdle = *d;
  }
  return c;
}

}  // namespace dovrel::dovreld
