/*
 * Pairs the result and home paths with the service methods that answer them, and the input and
 * answer structs with the keys of their fields. The record functions are told apart by the pointer
 * type of their parameter, which has no name and is not read. Each builds its table on the first
 * call, in a local static, and hands out a reference that stays valid from then on. A key is a
 * literal separate from its member, so renaming the member does not change the key.
 */
#include "research/cmd/dovreld/results/results.h"

#include "base/record.h"
#include "research/internal/dovrelapi/input.h"

namespace dovrel::dovreld::results {

// Neither service is called here, only handed on to k, because both pointers may be null.
routeList routes(const routeKit& k, resultsService* results, homeService* home) {
  using R = resultsService;
  using H = homeService;
  using core::anyCaller;
  const core::gate& g = k.gates().work;
  return {
      k.typed("GET /dovrel/api/results/metrics", g, anyCaller, results, &R::handleMetrics),
      k.stream("GET /dovrel/api/results/summary", g, anyCaller, results, &R::handleResultsSummary),
      // The platform checks the credential when it resolves the issue.
      k.typed("GET /dovrel/api/results/reports", g, core::credentialOnly, results, &R::handleReports),
      k.typed("GET /dovrel/api/home/waiting", g, anyCaller, home, &H::handleWaiting),
      k.typed("GET /dovrel/api/home/running", g, anyCaller, home, &H::handleRunning),
      k.typed("POST /dovrel/api/home/seen", g, core::memberCaller, home, &H::handleSeen),
  };
}

const base::Record& recordOf(const metricsQuery*) {
  // cwd, issue and work_copy share kOneOf because a run locator takes exactly one of them.
  static const base::Record r("metrics query", {
      {"run", &metricsQuery::run, dovrelapi::kRequired},
      {"max_points", &metricsQuery::max_points},
      {"name", &metricsQuery::name},
      {"split", &metricsQuery::split},
      {"points", &metricsQuery::points},
      {"cwd", &metricsQuery::cwd, dovrelapi::kOneOf},
      {"issue", &metricsQuery::issue, dovrelapi::kOneOf},
      {"work_copy", &metricsQuery::work_copy, dovrelapi::kOneOf},
  });
  return r;
}

const base::Record& recordOf(const reportsQuery*) {
  // Required here, yet handleReports still trims the text and checks its form.
  static const base::Record r("reports query", {{"issue", &reportsQuery::issue, dovrelapi::kRequired}});
  return r;
}

const base::Record& recordOf(const summaryQuery*) {
  static const base::Record r("summary query", {
      {"thread", &summaryQuery::thread, dovrelapi::kRequired},
      {"metric", &summaryQuery::metric},
      {"goal", &summaryQuery::goal},
      {"all", &summaryQuery::all},
      {"format", &summaryQuery::format},
  });
  return r;
}

const base::Record& recordOf(const seenIn*) {
  // seenIn sets kFromBody, which none of the query structs above does.
  static const base::Record r("seen request", {{"run_ids", &seenIn::run_ids, dovrelapi::kRequired}});
  return r;
}

const base::Record& recordOf(const metricsAnswer*) {
  static const base::Record r("metrics", {{"runs", &metricsAnswer::runs}});
  return r;
}

const base::Record& recordOf(const reportsAnswer*) {
  // reports is an array even with nothing to list, as handleReports starts it with array().
  static const base::Record r("reports", {{"dir", &reportsAnswer::dir}, {"reports", &reportsAnswer::reports}});
  return r;
}

const base::Record& recordOf(const waitingAnswer*) {
  static const base::Record r("waiting", {
      {"items", &waitingAnswer::items},
      {"generated_at", &waitingAnswer::generated_at},
      {"sources", &waitingAnswer::sources},
  });
  return r;
}

const base::Record& recordOf(const runningAnswer*) {
  static const base::Record r("running", {
      {"runs", &runningAnswer::runs},
      {"sessions", &runningAnswer::sessions},
      {"generated_at", &runningAnswer::generated_at},
      {"sources", &runningAnswer::sources},
  });
  return r;
}

const base::Record& recordOf(const seenAnswer*) {
  static const base::Record r("seen", {{"marked", &seenAnswer::marked}});
  return r;
}

}  // namespace dovrel::dovreld::results
