// Results and the home feed: metric series, report lists and per-thread summaries read from run
// directories, and each member's home feed (what waits, what runs, what was seen) with the
// notifier that pushes new waiting items to the platform's inbox.
//
// Both services are built whenever work copies are on. They read runs on disk through runLookup
// (so results are served with runs off), and the home feed also asks the run service, the GPU
// service and the live sessions while those features are on.
#pragma once

#include "base/context.h"
#include "base/log.h"
#include "research/cmd/dovreld/frame/api.h"
#include "research/cmd/dovreld/frame/home_config.h"
#include "research/cmd/dovreld/frame/routes.h"
#include "research/cmd/dovreld/gpu/gpu.h"
#include "research/cmd/dovreld/runs/runs.h"
#include "research/cmd/dovreld/sessions/sessions.h"
#include "research/cmd/dovreld/workcopies/workcopies.h"

namespace dovrel::dovreld::results {

class resultsService {
 public:
  resultsService(workcopies::workService& work, runs::runLookup& lookup, base::Logger log);
  resultsService(const resultsService&) = delete;
  resultsService& operator=(const resultsService&) = delete;

  // Route handlers.
  Answer handleMetrics(Request& r);
  Answer handleReports(Request& r);
  // GET /dovrel/api/results/summary: written by the handler itself.
  void handleResultsSummary(Request& r, ResponseWriter& w);

 private:
  workcopies::workService* work_;
  runs::runLookup* lookup_;
  base::Logger log_;
};

class homeService {
 public:
  // runs, gpu and sessions are null while their features are off.
  homeService(const homeConfig& cfg, workcopies::workService& work, runs::runLookup& lookup, runs::runService* runs,
              gpu::gpuService* gpu, const sessions::stateSource* sessions, base::Logger log);
  homeService(const homeService&) = delete;
  homeService& operator=(const homeService&) = delete;

  // Starts the home notifier loop.
  waitFunc startLoop(const base::Context& loops);

  // Route handlers.
  Answer handleWaiting(Request& r);
  Answer handleRunning(Request& r);
  Answer handleSeen(Request& r);

 private:
  const homeConfig* cfg_;
  workcopies::workService* work_;
  runs::runLookup* lookup_;
  runs::runService* runs_;                 // null while runs are off
  gpu::gpuService* gpu_;                   // null while GPU machines are off
  const sessions::stateSource* sessions_;  // null while the terminal is off
  base::Logger log_;
};

// Returns the routes of results and the home feed; both services are null while work copies are
// off.
routeList routes(const routeKit& k, resultsService* results, homeService* home);

}  // namespace dovrel::dovreld::results
