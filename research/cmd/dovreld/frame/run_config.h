// Settings of training runs: the unit programs, the run mode, the watcher's periods and the
// directories runs use on GPU machines.
//
// Runs need work copies, and with systemd user units a systemd-run found on the search path
// (unless DOVREL_RUNS_ENABLED says otherwise); either missing switches runs off with a reason.
// A bad value ends start-up with a message that names the variable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "research/cmd/dovreld/frame/settings.h"
#include "research/cmd/dovreld/frame/work_config.h"

namespace dovrel::dovreld {

struct runConfig {
  std::string SystemdRun;        // full path when found on the search path, else as configured
  std::string Systemctl;         // likewise
  int64_t MaxFile = 10485760;    // largest file taken into a run's code snapshot
  std::string BinDir;            // absolute directory of the lab program
  std::string Mode;              // "local" or "remote", settled by loadConfig
  std::string ModeAsked;         // DOVREL_RUNS_MODE, possibly empty
  base::Duration WatchInterval{};
  base::Duration LostAfter{};
  base::Duration StallAfter{};
  base::Duration PullTimeout{};
  base::Duration StopWait{};     // after TERM, before a stop sends KILL
  std::string RemoteRoot;        // "auto" or a clean absolute directory on the GPU machines
  std::string DataRoot;          // the data root on the GPU machines' shared disk

  // Returns true iff new runs start on GPU machines.
  bool Remote() const { return Mode == "remote"; }
  // Returns <BinDir>/lab, the program a local run's unit starts.
  std::string LabBin() const;
};

// Reads the run settings. work is the loaded work-copy settings, nullptr when work copies are off.
base::Result<Loaded<runConfig>> loadRunConfig(const Lookup& lookup, const workConfig* work);

// Returns DOVREL_GPU_DATA_ROOT without trailing slashes, or the default data root when unset;
// an error unless it is a clean absolute path.
base::Result<std::string> dataRootFrom(const Lookup& lookup);

}  // namespace dovrel::dovreld
