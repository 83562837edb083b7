// Training runs: run directories and their manifests, local and remote starts, queries, stops and
// pulls, and the run watcher that follows remote runs.
//
// Three objects, built in this order so that no one is wired to another after construction:
// runWatch (when runs are on; the GPU service asks it which machines carry live runs), runLookup
// (whenever work copies are on; reads the runs already on disk, for results, lineage and the home
// feed even while runs are off) and runService (when runs are on).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "research/cmd/dovreld/frame/api.h"
#include "research/cmd/dovreld/frame/routes.h"
#include "research/cmd/dovreld/frame/run_config.h"
#include "research/cmd/dovreld/gpu/gpu.h"
#include "research/cmd/dovreld/workcopies/workcopies.h"

namespace dovrel::dovreld::runs {

// The run watcher's memory of remote runs: which machines carry live runs and fresh starts. The
// watcher loop that fills it is started by the run service.
class runWatch final : public gpu::runActivity {
 public:
  explicit runWatch(base::Logger log);
  runWatch(const runWatch&) = delete;
  runWatch& operator=(const runWatch&) = delete;

  bool busyInstance(std::string_view instanceID) const override;
  bool hasRun(std::string_view instanceID) const override;
  std::vector<std::string> activeRunsOn(std::string_view instanceID) const override;

 private:
  base::Logger log_;
};

// Reads the runs on disk: the runs of a scope, one run, its manifest. What other features read of
// runs; it needs no run settings.
class runLookup {
 public:
  runLookup(workcopies::workService& work, base::Logger log);
  runLookup(const runLookup&) = delete;
  runLookup& operator=(const runLookup&) = delete;

 private:
  workcopies::workService* work_;
  base::Logger log_;
};

class runService {
 public:
  // gpu is null while GPU machines are off: every run is then local.
  runService(const runConfig& cfg, workcopies::workService& work, runLookup& lookup, runWatch& watch,
             gpu::gpuService* gpu, base::Logger log);
  runService(const runService&) = delete;
  runService& operator=(const runService&) = delete;

  // Starts the run watcher loop.
  waitFunc startWatch(const base::Context& loops);

  // Route handlers.
  // POST /dovrel/api/runs: a local start answers JSON, a remote start an NDJSON stream.
  void handleRunCreate(Request& r, ResponseWriter& w);
  Answer handlePull(Request& r);
  Answer handleList(Request& r);
  Answer handleGet(Request& r);
  Answer handleStop(Request& r);

 private:
  const runConfig* cfg_;
  workcopies::workService* work_;
  runLookup* lookup_;
  runWatch* watch_;
  gpu::gpuService* gpu_;  // null while GPU machines are off
  base::Logger log_;
};

// Returns the routes of runs; s is null while runs are off.
routeList routes(const routeKit& k, runService* s);

}  // namespace dovrel::dovreld::runs
