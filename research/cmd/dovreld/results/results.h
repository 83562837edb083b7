// Package results: results and the home feed. Metric series, report lists and per-thread summaries
// read from run directories, and each member's home feed (what waits, what runs, what was seen)
// with the notifier that pushes new waiting items to the platform's inbox.
//
// Both services are built whenever work copies are on. The home feed reads the live sessions'
// states through sessionStates, which the server gives while the terminal is on.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "research/cmd/dovreld/core/core.h"
#include "research/cmd/dovreld/core/routes.h"
#include "research/cmd/dovreld/frame/api.h"
#include "research/cmd/dovreld/frame/home_config.h"

namespace dovrel::dovreld::results {

using core::caller;
using core::noInput;
using core::routeKit;
using core::routeList;
using core::waitFunc;

// The display state of one live session, as the home feed reads it.
struct sessionState {
  std::string OwnerID;
  std::string State;   // such as working or blocked
  std::string Reason;  // the state's kind, such as permission, question or auth
  base::Time Since = base::kZeroTime;
  std::string Msg;
  std::string Tool;
};

// What the home feed reads of the terminal.
class sessionStates {
 public:
  virtual ~sessionStates() = default;
  // Returns the states of the live sessions that have one, keyed by the lower-cased session id.
  virtual std::map<std::string, sessionState> states() const = 0;
};

// The inputs and answers of the result and home routes.
struct metricsQuery {  // GET /dovrel/api/results/metrics
  std::vector<std::string> run;
  std::string max_points;
  std::vector<std::string> name;
  std::string split;
  std::string points;
  std::string cwd;
  std::string issue;
  std::string work_copy;
};
struct reportsQuery {  // GET /dovrel/api/results/reports
  std::string issue;
};
struct summaryQuery {  // GET /dovrel/api/results/summary
  std::string thread;
  std::string metric;
  std::string goal;
  std::string all;
  std::string format;
};
struct seenIn {  // POST /dovrel/api/home/seen
  static constexpr bool kFromBody = true;
  std::vector<std::string> run_ids;
};
struct metricsAnswer {
  nlohmann::ordered_json runs;  // one series set per run
};
struct reportsAnswer {
  std::string dir;
  nlohmann::ordered_json reports;
};
struct waitingAnswer {
  nlohmann::ordered_json items;
  std::string generated_at;
  nlohmann::ordered_json sources;  // source key -> ok, off or error
};
struct runningAnswer {
  nlohmann::ordered_json runs;
  nlohmann::ordered_json sessions;
  std::string generated_at;
  nlohmann::ordered_json sources;
};
struct seenAnswer {
  int64_t marked = 0;
};
const base::Record& recordOf(const metricsQuery*);
const base::Record& recordOf(const reportsQuery*);
const base::Record& recordOf(const summaryQuery*);
const base::Record& recordOf(const seenIn*);
const base::Record& recordOf(const metricsAnswer*);
const base::Record& recordOf(const reportsAnswer*);
const base::Record& recordOf(const waitingAnswer*);
const base::Record& recordOf(const runningAnswer*);
const base::Record& recordOf(const seenAnswer*);

class resultsService {
 public:
  resultsService(core::workService& core, base::Logger log);
  resultsService(const resultsService&) = delete;
  resultsService& operator=(const resultsService&) = delete;

  // The routes (typed: see core/routes.h). The summary answers JSON, CSV or Markdown.
  base::Result<metricsAnswer> handleMetrics(const base::Context& ctx, const caller& c, const metricsQuery& in);
  base::Result<reportsAnswer> handleReports(const base::Context& ctx, const caller& c, const reportsQuery& in);
  base::Status handleResultsSummary(const Request& r, const caller& c, const summaryQuery& in,
                                    ResponseWriter& w);

 private:
  core::workService* core_;
  base::Logger log_;
};

class homeService {
 public:
  // sessions is null while the terminal is off.
  homeService(const homeConfig& cfg, core::workService& core, const sessionStates* sessions, base::Logger log);
  homeService(const homeService&) = delete;
  homeService& operator=(const homeService&) = delete;

  // Starts the home notifier loop.
  waitFunc startLoop(const base::Context& loops);

  // The routes (typed: see core/routes.h).
  base::Result<waitingAnswer> handleWaiting(const base::Context& ctx, const caller& c, const noInput& in);
  base::Result<runningAnswer> handleRunning(const base::Context& ctx, const caller& c, const noInput& in);
  base::Result<seenAnswer> handleSeen(const base::Context& ctx, const caller& c, const seenIn& in);

 private:
  const homeConfig* cfg_;
  core::workService* core_;
  const sessionStates* sessions_;  // null while the terminal is off
  base::Logger log_;
};

// Returns the routes of results and the home feed; both services are null while work copies are
// off.
routeList routes(const routeKit& k, resultsService* results, homeService* home);

}  // namespace dovrel::dovreld::results
