// Package results: results and the home feed. Metric series, report lists and per-thread summaries
// read from run directories, and each member's home feed (what waits, what runs, what was seen)
// with the notifier that pushes new waiting items to the platform's inbox.
//
// Both services are built whenever work copies are on. The home feed reads the live sessions'
// states through sessionStates, which the server gives while the terminal is on.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/duration.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "research/cmd/dovreld/core/core.h"
#include "research/cmd/dovreld/core/routes.h"
#include "research/cmd/dovreld/frame/api.h"
#include "research/cmd/dovreld/frame/home_config.h"
#include "research/internal/dovrelapi/lineage.h"
#include "research/internal/dovrelapi/run.h"
#include "research/internal/metrics/metrics.h"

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
  std::vector<std::string> name;   // present even once (even empty): the name filter is on
  std::vector<std::string> split;  // the first value; present but empty: series without split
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
  nlohmann::ordered_json items;  // the encoded list (base::RawJSON)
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

// The runs a query means: the projects whose outputs are searched, and the work copy and issue
// that the manifests must name (each ignored when empty).
struct runScope {
  std::vector<std::string> projects;
  std::string workCopyID;
  std::string issue;
};

// One run on disk: its manifest and its directory.
struct runOnDisk {
  dovrelapi::Manifest m;
  std::string dir;
};

// What results read of the runs on disk; the server gives it over the runs feature.
class runFinder {
 public:
  virtual ~runFinder() = default;
  // Returns the runs a locator means (exactly one of cwd, work_copy, issue); its refusals are the
  // routes' answers.
  virtual base::Result<runScope> scope(const base::Context& ctx, const caller& c,
                                       const dovrelapi::RunLocator& where) const = 0;
  // Returns the run with that id in the scope's projects, whatever work copy or issue started it:
  // 404 not_found for an unknown id, 500 for a manifest that cannot be read.
  virtual base::Result<runOnDisk> find(const runScope& scope, const std::string& id) const = 0;
  // Returns the runs of a scope in the order of their directories' names.
  virtual std::vector<runOnDisk> list(const runScope& scope) const = 0;
};

// A thread and its experiments as the results summary reads them.
struct metricSpec {
  std::string Name;
  std::string Split;  // "" for none
  std::string Goal;   // max or min; empty in lists of available metrics
  // Returns split/name, or the name alone without split.
  std::string label() const { return Split.empty() ? Name : Split + "/" + Name; }
};
struct lineageExp {
  std::string ID;
  std::string Identifier;
  std::string Title;
  std::string Slug;
  std::string State;
  std::string DerivedFrom;  // the issue key of the parent experiment, or empty
};
struct lineageThread {
  std::string ID;
  std::string Identifier;
  std::string Title;
  std::optional<metricSpec> NorthStar;
  std::vector<lineageExp> Experiments;  // in the platform's order
};

// Where the summary reads a thread; the server gives it over the platform's lineage.
class lineageSource {
 public:
  virtual ~lineageSource() = default;
  // Returns the thread a ref names: the platform's refusals as the lineage answers them, 422
  // not_thread when the ref is no thread.
  virtual base::Result<lineageThread> Thread(const base::Context& ctx, const dovrelapi::Credential& cred,
                                             const std::string& ref) const = 0;
};

// Returns the thread of a lineage answer for ref: 422 not_thread "<ref> 不是一条线。" unless the
// answer is a thread with its node.
base::Result<lineageThread> threadOf(const dovrelapi::IssueLineage& l, const std::string& ref);

// Returns the metric of a thread node's texts, or none; a bad goal counts as max.
std::optional<metricSpec> northStar(const std::string& metric, const std::string& goal);

// One run as other services see it.
struct ExperimentRun {
  std::string RunID;
  std::string Dir;
  dovrelapi::Manifest Manifest;
  bool Succeeded = false;
  bool Smoke = false;
  // Returns the run's metrics.jsonl as read; none when it is missing. Stops when ctx ends.
  base::Result<std::optional<metrics::File>> Metrics(const base::Context& ctx) const;
  // Returns the run's params.json; none when missing, over 256 KiB or no JSON object.
  std::optional<nlohmann::json> Params() const;
};

// Returns whether a run succeeded: a recorded success wins; else finished with exit status 0, no
// signal and, for a remote run, a complete pull.
bool runSucceeded(const dovrelapi::Manifest& m);
// Returns dir/metrics.jsonl as read; none (and no error) when it is missing. The read stops with
// ctx's error when ctx ends (its client has left): a huge file costs no CPU past that.
base::Result<std::optional<metrics::File>> readMetrics(const base::Context& ctx, const std::string& dir);
// Returns dir/params.json decoded, numbers as doubles; none when missing, unreadable, over 256
// KiB, null or no JSON object.
std::optional<nlohmann::json> readParams(const std::string& dir);

// The run chosen to stand for an experiment, with its metrics as read.
struct chosenRun {
  std::optional<ExperimentRun> run;
  std::optional<metrics::File> file;
  std::optional<base::Error> err;
};
// Picks, among the 20 newest successful runs that are not smoke runs (runs newest first), the
// first whose metrics hold a point of key; without key, or when none does, the newest of them.
// Reading stops when ctx ends.
chosenRun ChosenRun(const base::Context& ctx, const std::vector<ExperimentRun>& runs,
                    const std::optional<metrics::Key>& key);

struct summaryRequest;
struct summaryResult;
struct summaryRow;
struct chosenRun;

class resultsService {
 public:
  // runs and lineage outlive the service.
  resultsService(core::workService& core, const runFinder& runs, const lineageSource& lineage, base::Logger log);
  resultsService(const resultsService&) = delete;
  resultsService& operator=(const resultsService&) = delete;

  // The routes (typed: see core/routes.h). The summary answers JSON, CSV or Markdown.
  base::Result<metricsAnswer> handleMetrics(const base::Context& ctx, const caller& c, const metricsQuery& in);
  base::Result<reportsAnswer> handleReports(const base::Context& ctx, const caller& c, const reportsQuery& in);
  base::Status handleResultsSummary(const Request& r, const caller& c, const summaryQuery& in,
                                    ResponseWriter& w);

  // Returns the runs of an issue the caller may see, newest first: 400 for a malformed ref, 422
  // not_managed for an issue outside the managed projects, the platform's errors.
  base::Result<std::vector<ExperimentRun>> ExperimentRuns(const base::Context& ctx, const caller& c,
                                                          const std::string& issue) const;
  // Returns the runs of a project by the upper-cased issue key of their manifests ("" for none),
  // each list newest first. Asks no one.
  std::map<std::string, std::vector<ExperimentRun>> ProjectRuns(const std::string& project) const;
  // Returns the summary of a thread (summary.h): 400 for a bad thread ref, metric or goal, the
  // lineage's refusals; a failure to read one experiment's runs becomes that row's note.
  base::Result<summaryResult> Summary(const base::Context& ctx, const caller& c, const summaryRequest& q) const;

 private:
  nlohmann::ordered_json runMetrics(const base::Context& ctx, const runScope& scope, const std::string& id,
                                    const std::optional<std::vector<std::string>>& names,
                                    const std::optional<std::string>& split, size_t maxPoints, bool withPoints) const;
  base::Result<runOnDisk> findRun(const runScope& scope, const std::string& id) const;
  void fillRow(const base::Context& ctx, const caller& c, summaryRow& row, const std::optional<metrics::Key>& key) const;

  core::workService* core_;
  const runFinder* runs_;
  const lineageSource* lineage_;
  base::Logger log_;
};

// What the home feed asks of the GPU machines.
class gpuBusy {
 public:
  virtual ~gpuBusy() = default;
  // Returns true when something uses the machine now (claims, pulls, a busy run); never fails.
  virtual bool instBusy(const std::string& instanceID) const = 0;
};

// What a card changed against its parent experiment's card, as the waiting list shows it.
struct cardChanges {
  int64_t count = 0;                                       // detail rows that differ
  std::vector<std::pair<std::string, std::string>> items;  // the first three: label, diff
};

// The card comparison of the lineage, for cards waiting for review.
class cardComparer {
 public:
  virtual ~cardComparer() = default;
  // Returns how the card differs from the card it is compared with; none when either card or
  // the comparison cannot be had.
  virtual std::optional<cardChanges> compareCard(const base::Context& ctx, const caller& c,
                                                 const std::string& cardID) const = 0;
};

// One experiment's result in its thread's research notes.
struct attemptResult {
  std::string issueID;
  bool hasValue = false;
  nlohmann::ordered_json result;  // metric, value, delta, seeds, spread, comparable, why_not, checked
};

// The research notes of the lineage, for finished runs.
class threadResults {
 public:
  virtual ~threadResults() = default;
  // Returns the attempts of the thread whose issue id is given, in the notes' order.
  virtual base::Result<std::vector<attemptResult>> attempts(const base::Context& ctx, const caller& c,
                                                            const std::string& threadIssueID) const = 0;
};

// What the home service is given of other features; each null while that feature is off or
// cannot answer.
struct homeParts {
  const sessionStates* sessions = nullptr;  // null while the terminal is off
  const gpuBusy* gpu = nullptr;             // null while GPU machines are off
  const cardComparer* cards = nullptr;
  const threadResults* results = nullptr;
  base::Duration stallAfter{};  // the runs' stall time; 10 minutes when not above 0
};

struct waitingItem;
struct sourceStatus;
class timeSet;
class looksCache;

class homeService {
 public:
  homeService(const homeConfig& cfg, core::workService& core, homeParts parts, base::Logger log);
  ~homeService();
  homeService(const homeService&) = delete;
  homeService& operator=(const homeService&) = delete;

  // Starts the home notifier loop: one pass now, then one every NotifyEvery until loops ends.
  waitFunc startLoop(const base::Context& loops);
  // Runs one pass of the notifier: pushes what waits and is new, remembers what was pushed.
  void notifyOnce(const base::Context& ctx);

  // The routes (typed: see core/routes.h).
  base::Result<waitingAnswer> handleWaiting(const base::Context& ctx, const caller& c, const noInput& in);
  base::Result<runningAnswer> handleRunning(const base::Context& ctx, const caller& c, const noInput& in);
  base::Result<seenAnswer> handleSeen(const base::Context& ctx, const caller& c, const seenIn& in);

  // Returns what waits: for a caller (c given) every source, else only those that need no
  // credential. Items are sorted; sources maps each source read to ok, off or error.
  std::pair<std::vector<waitingItem>, nlohmann::ordered_json> waiting(const base::Context& ctx, const caller* c);

  // Returns the stall threshold of running runs.
  base::Duration stallAfter() const;

 private:
  struct caches;

  std::vector<waitingItem> blockedSessions(const base::Context& ctx, const std::string& member, std::string& status);
  std::vector<waitingItem> finishedRuns(const base::Context& ctx, bool details, timeSet* seen, std::string& status);
  // Returns the seen marks of the caller's person (its agents share them): the owner's (and the
  // notifier's, c null) in var/home/seen.json, another member's in var/home/seen/<user id>.json;
  // null for a person whose id cannot name a file.
  timeSet* seenOf(const caller* c);
  std::vector<waitingItem> idleMachines(const base::Context& ctx, bool details, std::string& status);
  std::vector<waitingItem> readCards(const base::Context& ctx, const caller& c, std::string& status);
  std::vector<waitingItem> inboxItems(const base::Context& ctx, const caller& c, std::string& status);
  std::map<std::string, dovrelapi::IssueRef> lookupIssues(const base::Context& ctx,
                                                          const std::vector<std::string>& keys) const;
  void fillIssues(const base::Context& ctx, std::vector<waitingItem>& items) const;
  void attachResults(const base::Context& ctx, const caller& c, std::vector<waitingItem>& items);
  std::string threadIDOf(const base::Context& ctx, const dovrelapi::Credential& cred, const std::string& issueID);
  std::optional<cardChanges> cardChange(const base::Context& ctx, const caller& c, const std::string& cardID,
                                        const std::string& sha);
  bool runDirUsable(const std::string& project, const std::string& runID, const std::string& dir) const;
  // Returns the cleaned last line of the log of the run in dir (empty when none or when the folder
  // may not be read), read again, and the folder checked again, only when the log's stamp changed
  // since the last read.
  std::string crashLine(const std::string& project, const std::string& runID, const std::string& dir);
  void pushGroup(const base::Context& ctx, const std::vector<const waitingItem*>& items, base::Time now);

  const homeConfig* cfg_;
  core::workService* core_;
  homeParts parts_;
  base::Logger log_;
  std::unique_ptr<timeSet> seen_;      // <team root>/var/home/seen.json, run ids the owner saw
  std::mutex seenMu_;
  std::map<std::string, std::unique_ptr<timeSet>> memberSeen_;  // user id -> its set; guarded by seenMu_
  std::unique_ptr<timeSet> notified_;  // <team root>/var/home/notified.json, pushed keys
  std::unique_ptr<caches> caches_;     // card changes, thread ids and the looks of runs
  std::map<std::string, base::Time> pushFailed_;  // push key -> failed at; the notifier's alone
  std::thread loop_;                              // the notifier, once started
  const std::string realRoot_;  // the team root with its links resolved; empty when it could not be
};

// Returns the routes of results and the home feed; both services are null while work copies are
// off.
routeList routes(const routeKit& k, resultsService* results, homeService* home);

}  // namespace dovrel::dovreld::results
