// GPU machines rented for sessions, work copies and runs: the GPU service with its three loops
// (gpu-reconcile, gpu-patrol, gpu-report), the routes of machines, leases and images, and the
// remote commands that run on a machine.
//
// The GPU service is built when GPU machines are configured; runs and data pushes use it when it
// exists. It asks the run watcher which machines carry live runs through runActivity, which the
// run feature implements and which is built before this service.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "research/cmd/dovreld/frame/api.h"
#include "research/cmd/dovreld/frame/gpu_config.h"
#include "research/cmd/dovreld/frame/routes.h"
#include "research/cmd/dovreld/workcopies/workcopies.h"

namespace dovrel::dovreld::gpu {

// What GPU machines ask of the runs on them: the run watcher's memory of live runs.
class runActivity {
 public:
  virtual ~runActivity() = default;
  // Returns true when a machine counts as busy for runs (a live run or a fresh start on it).
  virtual bool busyInstance(std::string_view instanceID) const = 0;
  // Returns true when the watcher knows a run on the machine.
  virtual bool hasRun(std::string_view instanceID) const = 0;
  // Returns the ids of the runs live on the machine.
  virtual std::vector<std::string> activeRunsOn(std::string_view instanceID) const = 0;
};

class gpuService {
 public:
  // runs is the run watcher, or null when runs are off (the service then runs without one).
  gpuService(const gpuConfig& cfg, workcopies::workService& work, const runActivity* runs, base::Logger log);
  gpuService(const gpuService&) = delete;
  gpuService& operator=(const gpuService&) = delete;

  // Starts the loops gpu-reconcile, gpu-patrol and gpu-report.
  waitFunc startLoops(const base::Context& loops);

  // Route handlers.
  Answer handleInstances(Request& r);
  Answer handleRelease(Request& r);
  Answer handlePowerOff(Request& r);
  Answer handleLeases(Request& r);
  Answer handleMine(Request& r);
  Answer handleReport(Request& r);
  Answer handleImages(Request& r);
  Answer handleForgetImage(Request& r);
  // POST /dovrel/api/remote: a command on a GPU machine, answered as an NDJSON stream.
  void handleRemote(Request& r, ResponseWriter& w);

 private:
  const gpuConfig* cfg_;
  workcopies::workService* work_;
  const runActivity* runs_;  // null when runs are off
  base::Logger log_;
};

// Returns the routes of GPU machines and remote commands; s is null while the feature is off.
routeList routes(const routeKit& k, gpuService* s);

}  // namespace dovrel::dovreld::gpu
