/*
 * Ties the results and home paths to member functions of the two services, with the same work gate
 * on every route.
 */
#include "research/cmd/dovreld/results/results.h"

namespace dovrel::dovreld::results {

// The summary goes through gatedRaw because its handler writes the response itself, as JSON, CSV
// or Markdown.
routeList routes(const routeKit& k, resultsService* results, homeService* home) {
  using R = resultsService;
  using H = homeService;
  const gate& g = k.gates().work;
  return {
      k.gated("GET /dovrel/api/results/metrics", g, results, &R::handleMetrics),
      k.gatedRaw("GET /dovrel/api/results/summary", g, results, &R::handleResultsSummary),
      k.gated("GET /dovrel/api/results/reports", g, results, &R::handleReports),
      k.gated("GET /dovrel/api/home/waiting", g, home, &H::handleWaiting),
      k.gated("GET /dovrel/api/home/running", g, home, &H::handleRunning),
      k.gated("POST /dovrel/api/home/seen", g, home, &H::handleSeen),
  };
}

}  // namespace dovrel::dovreld::results
