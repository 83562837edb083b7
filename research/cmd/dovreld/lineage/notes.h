// The research notes of a thread: every experiment as an attempt with its state, its value on the
// thread's north-star metric (mean over seed groups, with its spread), its difference to its
// parent and whether that difference is a fair comparison, and the thread's best attempt. Nothing
// is stored: the notes are computed from the lineage, the runs on disk and the method cards, and
// kept in the service's notesCache for a few seconds; one computation per thread serves everyone
// who asks at the same moment. Run values and card comparisons are cached longer, keyed by what
// they were read from (a file's size and time, a card's version).
//
// Records are plain values; a threadResult is never changed once computed, so readers share it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/event.h"
#include "base/timefmt.h"
#include "research/cmd/dovreld/lineage/card_page.h"
#include "research/cmd/dovreld/lineage/evolution.h"
#include "research/cmd/dovreld/lineage/lineage.h"

namespace dovrel::dovreld::lineage {

// The value of one experiment.
struct expValue {
  std::optional<double> Value;   // the mean over its seed groups
  int64_t Seeds = 0;             // seed groups that gave a value
  std::optional<double> Spread;  // sample standard deviation of the groups; none below 2
};

// How one experiment compares with another, by their method cards' detail rows.
struct cardDiff {
  std::vector<detailView> rows;
  std::map<std::string, std::string> tags;  // row key -> fairness tag

  // Returns what changed in a few words (empty when nothing did).
  std::string changePhrase() const;
};

// The fairness judgement of two attempts.
struct verdict {
  bool comparable = true;
  std::string whyNot;
  bool checked = false;
  std::string seedNote;
};

// The result of an attempt (its JSON keys in the order of the fields).
struct resultView {
  std::string Metric;
  std::optional<double> Value;
  std::optional<double> Delta;
  int64_t Seeds = 0;
  std::optional<double> Spread;
  bool Comparable = true;
  std::string WhyNot;
  bool Checked = false;
  std::string SeedNote;
};

// An experiment as answers name it.
struct expRef {
  std::string issue_id, identifier, slug, title;
};

// A better-valued attempt passed over because it is not comparable with the base.
struct summaryHigher {
  expRef experiment;
  std::string metric;
  std::optional<double> value;
  std::string why_not;
};

// The best attempt of a thread, against the thread's base attempt.
struct summaryBest {
  expRef experiment;
  std::string metric;
  std::optional<double> value;
  std::optional<double> delta_vs_base;
  int64_t seeds = 0;
  std::optional<double> spread;
  bool comparable = true;
  std::string why_not;
  bool checked = false;
  std::string seed_note;
  std::optional<summaryHigher> higher_unfair;
};

// One experiment in the notes.
struct attempt {
  dovrelapi::LineageNode Node;
  std::optional<dovrelapi::LineageNode> Parent;
  base::ZonedTime At;
  std::string Op;
  std::string Change;
  std::string State;  // kept, abandoned, crashed or running
  std::string Reason;
  resultView Result;
  std::shared_ptr<const cardDiff> diff;
};

// What one notes computation starts from.
struct threadInput {
  dovrelapi::LineageNode thread;
  std::vector<dovrelapi::LineageNode> experiments;  // at least the thread's own; any may be a parent
  std::vector<dovrelapi::LineageEdge> edges;
  std::optional<lineageScope> scope;  // none when the thread's project has no local project
  uint64_t gen = 0;                   // the notes generation read before the lineage
};

// The computed notes of one thread.
struct threadResult {
  dovrelapi::LineageNode Thread;
  std::optional<notesMetric> Metric;
  std::vector<attempt> Attempts;  // oldest first
  std::string Next;               // the next step of the thread's plan
  std::map<std::string, size_t> byID;  // experiment issue id -> index in Attempts
  std::optional<summaryBest> Best;
  bool complete = false;  // a local project was known and the computation ended in time

  // Returns the latest attempt (the later in attempt order among equal times), or null.
  const attempt* last() const;
};

using threadResultPtr = std::shared_ptr<const threadResult>;

// The shared tables of the notes cache, guarded by notesCache::mu(). Each is dropped whole when
// it grows past its limit.
struct notesTables {
  struct cachedThread {
    base::Time at;
    threadResultPtr res;
  };
  struct threadFlight {
    base::Event done;
    threadResultPtr res;  // set before done; none when the computation ended without one
  };
  struct runBestEntry {
    int64_t size = 0;
    int64_t mod = 0;  // nanoseconds
    bool has = false;
    double v = 0;
  };
  struct paramsEntry {
    int64_t size = 0;
    int64_t mod = 0;
    std::shared_ptr<const nlohmann::json> params;  // null when unreadable
  };
  std::unordered_map<std::string, cachedThread> threads;
  std::unordered_map<std::string, std::shared_ptr<threadFlight>> flights;
  std::unordered_map<std::string, std::shared_ptr<const cardDiff>> cmp;
  std::unordered_map<std::string, runBestEntry> best;
  std::unordered_map<std::string, paramsEntry> params;
};

// The limits of the notes.
inline constexpr int64_t kNotesFreshSeconds = 10;     // a computed result is served again this long
inline constexpr int64_t kNotesComputeSeconds = 60;   // a computation's own time limit
inline constexpr size_t kNotesThreadsMax = 2000;      // cached results and card comparisons
inline constexpr size_t kNotesRunValuesMax = 20000;   // cached run values and parameter sets
inline constexpr size_t kNotesRunsExamined = 20;      // passing runs looked at per experiment

// Run values (values.cc).

// Returns the best value of the metric in dir/metrics.jsonl, or none; cached in notes until the
// file's size or time changes. A missing or unreadable file is none and is not remembered.
std::optional<double> runBest(notesCache& notes, const std::string& dir, const notesMetric& m);
// Returns dir/params.json decoded, or null; cached like runBest.
std::shared_ptr<const nlohmann::json> runParams(notesCache& notes, const std::string& dir);
// Returns whether two parameter sets are equal but for their seed.
bool sameConfig(const nlohmann::json* a, const nlohmann::json* b);
// Returns the value of an experiment from its runs (newest first) on metric.
expValue experimentValue(notesCache& notes, const std::vector<notesRun>& runs, const std::optional<notesMetric>& m);
// Returns why a failed run ended, with the last lines of its log.
std::string crashReason(const notesRun& run);

// Comparison and fairness (compare.cc).

// Returns text with white-space runs as one blank, trimmed, cut to n characters and "…".
std::string clip(std::string_view text, size_t n);
// Returns the fairness tag of a detail row's key (evaluation, data, seeds) or "".
std::string tagOfKey(std::string_view key);
// Returns one row's change in a few words.
std::string rowChange(const detailView& row);
// Judges whether an experiment and its parent (by diff, when any) may be compared.
verdict fairness(const cardDiff* diff, int64_t seeds, int64_t parentSeeds);

// What one notes computation asks about its experiments, each question once. Used by one task.
class notesEval {
 public:
  notesEval(lineageService& svc, const base::Context& ctx, const caller& c, std::optional<lineageScope> sc,
            std::optional<notesMetric> metric);

  // Returns the node's runs, newest first.
  const std::vector<notesRun>& runsOf(const dovrelapi::LineageNode& node);
  // Returns the node's value on the thread's metric.
  const expValue& valueOf(const dovrelapi::LineageNode& node);
  // Returns the node's first ready card, or none.
  const std::optional<dovrelapi::Card>& readyCard(const dovrelapi::LineageNode& node);
  // Returns the project's doc-space folder, or "".
  const std::string& docsDir();
  // Returns the repository through which the node's code is read, or none.
  const std::optional<expRepo>& repoOf(const dovrelapi::LineageNode& node);
  // Returns the comparison of node's ready card with parent's, or null.
  std::shared_ptr<const cardDiff> diff(const dovrelapi::LineageNode& node, const dovrelapi::LineageNode& parent);

  const std::optional<notesMetric>& metric() const { return metric_; }
  const base::Context& ctx() const { return ctx_; }

 private:
  lineageService* svc_;
  base::Context ctx_;
  const caller* c_;
  std::optional<lineageScope> sc_;
  std::optional<notesMetric> metric_;
  std::string docs_;
  std::optional<std::map<std::string, std::vector<notesRun>>> projectRuns_;
  std::map<std::string, std::vector<notesRun>> runs_;
  std::map<std::string, expValue> values_;
  std::map<std::string, std::optional<dovrelapi::Card>> cards_;
  std::map<std::string, std::optional<expRepo>> repos_;
};

// The notes computation (notes.cc).

// Resolves a thread reference (a slug or identifier; "" for the work copy that holds cwd, whose
// experiment's thread counts) into the input of a computation.
base::Result<threadInput> threadOfRef(lineageService& svc, const base::Context& ctx, const caller& c,
                                      const std::string& ref, const std::string& project, const std::string& cwd);
// Returns the thread's notes: a fresh cached result, the result of a computation under way, or a
// new computation's. 500 internal_error when a shared computation ended without a result.
base::Result<threadResultPtr> threadResultOf(lineageService& svc, const base::Context& ctx, const caller& c,
                                             const threadInput& in);
// Computes the notes under the computation's own context.
threadResultPtr computeThread(lineageService& svc, const base::Context& ctx, const caller& c, const threadInput& in);
// Returns the state, reason and time of an experiment with its runs (newest first).
struct attemptStatus {
  std::string state;
  std::string reason;
  base::ZonedTime at;
};
attemptStatus attemptState(const dovrelapi::LineageNode& node, const std::vector<notesRun>& runs);
// Returns the label of an attempt state ("" for none).
std::string_view stateLabel(std::string_view state);

// Renderings (summary.cc).

// Returns a spread to 2 significant digits, "—" for none.
std::string fmtSpread(std::optional<double> v);
// Returns the last line of text, clipped to limit characters.
std::string tailLine(std::string_view text, size_t limit);
// Returns the attempt's result in words.
std::string resultText(const attempt& a);
// Returns the attempt's line of the rendered notes.
std::string attemptLine(const attempt& a);
// Returns the notes as text with at most attempts attempts and notes human notes; current, when
// given, is the experiment the reader works on.
std::string renderNotes(const threadResult& r, const std::vector<dovrelapi::ThreadNote>& humanNotes, size_t attempts,
                        size_t notes, const dovrelapi::LineageNode* current);
// Returns the entries of the notes newest first: attempts and human notes mixed.
nlohmann::ordered_json timeline(const threadResult& r, const std::vector<dovrelapi::ThreadNote>& humanNotes);
// JSON of the records; non-finite numbers are written as null.
nlohmann::ordered_json resultJSON(const resultView& v);
nlohmann::ordered_json bestJSON(const summaryBest& b);
nlohmann::ordered_json refJSON(const expRef& r);
expRef refOf(const dovrelapi::LineageNode& n);
// Returns the summary record of a thread's notes.
nlohmann::ordered_json summaryOf(const threadResult& r, const std::string& projectID, const std::string& projectName,
                                 base::Time* activity);

}  // namespace dovrel::dovreld::lineage
