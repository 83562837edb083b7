// Package lineage: research lineage and method cards. Threads, experiments and edges of a project,
// their documents, notes and code history, the lineage export, and the method cards with their
// checks, probes, verification, notes and regeneration in a live session.
//
// The lineage service is built whenever work copies are on. The platform keeps every lineage
// record; the service reads and writes them through the platform client, with the caller's
// credential for what the caller does (issues, reads) and the service key for lineage records.
// What it needs of the work copies and of the runs comes through workCopies and copyFinder,
// and, while those features are on, of the runs and the terminal sessions through runCounts and
// liveTyping (lineageParts); the server gives them at construction.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "research/cmd/dovreld/core/core.h"
#include "research/cmd/dovreld/core/routes.h"
#include "research/cmd/dovreld/frame/api.h"
#include "research/cmd/dovreld/lineage/evolution.h"
#include "research/internal/dovrelapi/lineage.h"
#include "research/internal/dovrelapi/run.h"
#include "research/internal/dovrelapi/work_copy.h"
#include "research/internal/project/project.h"
#include "research/internal/workcopy/layout.h"

namespace dovrel::dovreld::lineage {

using core::cancelOnExit;
using core::caller;

struct cardTarget;  // cards.h
using core::routeKit;
using core::routeList;

// What the lineage asks of the work copies feature; the server implements it over that feature.
// Safe to call from several request threads.
class workCopies {
 public:
  virtual ~workCopies() = default;

  // The outcome of making an experiment's work copy: the registered copy (none when the
  // creation answered without one) and the directory it was planned at.
  struct made {
    std::optional<dovrelapi::WorkCopy> copy;
    std::string path;
  };
  // Plans the caller's work copy of issue on the branch of slug from base (empty: main), then
  // makes it, or takes the registered one, under the work-copy lock of its path. The planning's
  // and creation's refusals come back unchanged.
  virtual base::Result<made> createCopy(const base::Context& ctx, const dovrelapi::Credential& cred,
                                        const std::string& issue, const std::string& slug,
                                        const std::string& base) = 0;
  // Pushes copy to Gitea now (a forced sync under its path lock); a failed sync is the error.
  virtual base::Status pushCopy(const base::Context& ctx, const dovrelapi::WorkCopy& copy) = 0;
  // Returns whether the project's code repository on Gitea has the branch exp/<slug>.
  virtual base::Result<bool> branchOnRemote(const base::Context& ctx, const std::string& project,
                                            const std::string& slug) const = 0;
  // Makes a project's doc space ready to be written (the doc-space service's ensure).
  virtual base::Status ensureSpace(const base::Context& ctx, const workcopy::SpaceSpec& space) = 0;
};

// Finds the work copy that holds a directory; the runs feature provides it.
class copyFinder {
 public:
  virtual ~copyFinder() = default;
  // Returns the active copy of the caller's workspace whose directory holds cwd, with its checked
  // path: 400 invalid_request for a cwd that is not a clean absolute path, 404 not_found with
  // message when there is none.
  virtual base::Result<std::pair<dovrelapi::WorkCopy, std::string>> workCopyAt(const base::Context& ctx,
                                                                                const dovrelapi::Caller& caller,
                                                                                const std::string& cwd,
                                                                                const std::string& message) const = 0;
};

// What finalisation asks of the runs feature: the run counts of an issue brought up to date
// before they decide. The server implements it over the run service while runs are on.
class runCounts {
 public:
  virtual ~runCounts() = default;
  // Indexes again, with force, every starting or running run of the issue in the workspace, so
  // that a run that ended since it was last indexed counts. Failures are logged, never returned.
  virtual void refreshIssueRuns(const base::Context& ctx, const std::string& workspaceID,
                                const std::string& issueID) = 0;
};

// What card regeneration asks of the terminal sessions: the live sessions this process holds and
// typing into one. The server implements it over the session service while the terminal is on.
class liveTyping {
 public:
  virtual ~liveTyping() = default;
  // The live side of one session.
  struct liveState {
    bool running = false;  // the agent has not exited
    bool blocked = false;  // the agent waits for its member (a permission or a question)
  };
  // Returns the live session id (any case) held here, or none.
  virtual std::optional<liveState> liveOf(std::string_view id) const = 0;
  // Types text, then after a short pause Enter, into session id through its holder.
  virtual base::Status typeIn(const base::Context& ctx, const std::string& id, const std::string& text) = 0;
  // Marks session id active on the platform; failures are logged there.
  virtual void touch(const std::string& id) = 0;
};

class notesRuns;

// The optional parts of the lineage service: null while the feature behind them is off.
struct lineageParts {
  runCounts* runs = nullptr;
  liveTyping* sessions = nullptr;
  const notesRuns* notes = nullptr;  // the results' runs; null: the notes read no runs
};

// The resolved project of one request: the local project and the platform project it serves
// (its id spelled as the platform lists it).
struct lineageScope {
  std::shared_ptr<const project::Project> p;
  std::string talvoraID;
};

// One run of an experiment as the research notes read it.
struct notesRun {
  std::string RunID;
  std::string Dir;
  dovrelapi::Manifest Manifest;
  bool Succeeded = false;
  bool Smoke = false;
};

// A thread's north-star metric.
struct notesMetric {
  std::string Name;
  std::string Split;  // "" for none
  std::string Goal;   // max or min
  // Returns split/name, or the name alone without split.
  std::string label() const { return Split.empty() ? Name : Split + "/" + Name; }
};

// What the research notes ask of the results feature; the server gives it over that feature.
// Safe to call from several request threads.
class notesRuns {
 public:
  virtual ~notesRuns() = default;
  // Returns the runs of an issue the caller may see, newest first; the refusals of the runs.
  virtual base::Result<std::vector<notesRun>> experimentRuns(const base::Context& ctx, const caller& c,
                                                             const std::string& issue) const = 0;
  // Returns the runs of a project by the upper-cased issue identifier of their manifests, each
  // list newest first.
  virtual std::map<std::string, std::vector<notesRun>> projectRuns(const std::string& project) const = 0;
  // Returns the metric a thread's metric name and goal texts name, or none.
  virtual std::optional<notesMetric> northStar(const std::string& metric, const std::string& goal) const = 0;
};

struct notesTables;  // notes.h

// The research notes' cache: the generation, which every lineage write that changes what the
// notes show advances so notes computed from an older lineage are not served again, and the
// tables of computed notes, flights, card comparisons and run values (notes.h). Thread-safe.
class notesCache {
 public:
  notesCache();
  ~notesCache();
  // Returns the current generation.
  uint64_t generation() const;
  // As generation, with mu() held.
  uint64_t generationLocked() const { return gen_; }
  // Forgets every computed note and computation under way and advances the generation; the card
  // comparisons and run values stay, keyed by what they were read from.
  void invalidate();
  // The tables; hold mu() while reading or changing them, never across a read or a call.
  std::mutex& mu() const { return mu_; }
  notesTables& tables() { return *t_; }

 private:
  mutable std::mutex mu_;
  uint64_t gen_ = 0;                // guarded by mu_
  std::unique_ptr<notesTables> t_;  // guarded by mu_
};

// The inputs of the lineage and card routes.
struct scopeQuery {  // ?project=&cwd= (tree, docs)
  std::string project;
  std::string cwd;
};
struct issueQuery {  // GET /dovrel/api/lineage/issue
  std::string project;
  std::string cwd;
  std::string ref;
};
struct scopeBody {  // POST /dovrel/api/lineage/export
  static constexpr bool kFromBody = true;
  std::string project;
  std::string cwd;
};
struct threadCreateIn {  // POST /dovrel/api/lineage/threads
  static constexpr bool kFromBody = true;
  std::string project;
  std::string cwd;
  std::string slug;
  std::string title;
  std::string description;
  std::string metric_name;
  std::string metric_goal;
};
struct stateIn {  // POST .../threads/{ref}/state, .../experiments/{ref}/state
  static constexpr bool kFromBody = true;
  std::string ref;
  std::string project;
  std::string cwd;
  std::string to;
  std::string reason;
  bool merge = false;
  std::string note;
};
struct modeIn {  // POST .../threads/{ref}/mode
  static constexpr bool kFromBody = true;
  std::string ref;
  std::string project;
  std::string cwd;
  std::string mode;
};
struct experimentCreateIn {  // POST /dovrel/api/lineage/experiments
  static constexpr bool kFromBody = true;
  std::string project;
  std::string cwd;
  std::string thread;
  std::string from;
  std::string slug;
  std::string title;
  std::string decision;
  std::string op;
  std::string change;
};
struct edgeIn {  // POST /dovrel/api/lineage/edges
  static constexpr bool kFromBody = true;
  std::string project;
  std::string cwd;
  std::string from;
  std::string to;
  std::string kind;
  std::string note;
};
struct notesQuery {  // GET .../threads/{ref}/notes
  std::string ref;
  std::string project;
  std::string cwd;
  std::string format;
};
struct noteIn {  // POST .../threads/{ref}/notes, .../experiments/{ref}/note
  static constexpr bool kFromBody = true;
  std::string ref;
  std::string project;
  std::string cwd;
  std::string text;
};
struct noteRef {  // DELETE /dovrel/api/lineage/notes/{id}
  std::string id;
};
struct summaryQuery {  // GET /dovrel/api/lineage/summary
  std::string thread;
  std::string project;
};
struct evolutionQuery {  // GET .../experiments/{ref}/commits, /commits/{sha}, /tree, /file
  std::string ref;
  std::string project;
  std::string sha;
  std::string path;
};
struct cardIn {  // POST /dovrel/api/cards, /dovrel/api/cards/check
  static constexpr bool kFromBody = true;
  std::string cwd;
  std::string issue;
  std::string sha;
};
struct cardsQuery {  // GET /dovrel/api/cards
  std::string issue;
  std::string cwd;
};
struct cardRef {  // /dovrel/api/cards/{id}/...
  std::string id;
  std::string against;  // the view only
};
struct cardVerifyIn {  // POST /dovrel/api/cards/{id}/verify
  static constexpr bool kFromBody = true;
  std::string id;
  bool verified = false;
};
struct cardNoteIn {  // POST /dovrel/api/cards/{id}/notes
  static constexpr bool kFromBody = true;
  std::string id;
  std::string target;
  std::string body;
};
struct regenIn {  // POST /dovrel/api/cards/regenerate
  static constexpr bool kFromBody = true;
  std::string issue;
};

// The answers.
struct treeAnswer {
  std::string project;
  dovrelapi::LineageTree tree;
};
struct docsAnswer {
  std::string project;
  std::string dir;
  std::string path;
};
struct exportAnswer {
  std::string path;
  std::string rel;
  int64_t threads = 0;
  int64_t experiments = 0;
  int64_t edges = 0;
  int64_t cards = 0;
};
struct threadCreateAnswer {
  dovrelapi::LineageNode thread;
  std::vector<std::string> docs;
  std::string docs_dir;
  std::vector<std::string> notes;
};
struct stateAnswer {
  dovrelapi::LineageNode node;
  bool changed = false;
  std::string issue_status;
  bool merged = false;
  std::vector<std::string> notes;
};
struct experimentCreateAnswer {
  dovrelapi::LineageNode experiment;
  dovrelapi::WorkCopy work_copy;
  std::string decision_path;
  bool resumed = false;
  std::vector<std::string> notes;
};
// One entry of a thread's notes: an attempt or a person's note.
struct noteEntry {
  std::string id;
  std::string at;
  std::string kind;
  std::string text;
  std::optional<std::string> author_id;
};
struct experimentNoteAnswer {
  dovrelapi::LineageNode node;
  bool changed = false;
};
struct deletedAnswer {
  bool deleted = false;
};
struct summaryAnswer {
  nlohmann::ordered_json threads;  // summaryThread objects
};
struct evolutionAnswer {
  std::string source;
  std::string branch;
  std::string base_sha;
  std::string head_sha;
  bool dirty = false;
  bool truncated = false;
  nlohmann::ordered_json commits;  // evolutionCommit objects, newest first
};
struct cardOpened {
  dovrelapi::Card card;
  std::string sha;
  std::string dir;
  std::string dir_rel;
  std::string skill;
};
struct cardChecked {
  dovrelapi::Card card;
  nlohmann::ordered_json problems;  // cardProblem objects
  std::vector<std::string> unverified;
};
struct cardList {
  dovrelapi::LineageNode experiment;
  std::string card_mode;
  std::string work_copy;
  std::string source;
  nlohmann::ordered_json cards;  // cardListItem objects
};
struct regenAnswer {
  std::string session_id;
  std::string prompt;
};
// A new edge with the two experiments it links.
struct edgeAnswer {
  dovrelapi::LineageEdge edge;
  dovrelapi::LineageNode from;
  dovrelapi::LineageNode to;
};
const base::Record& recordOf(const edgeAnswer*);

const base::Record& recordOf(const scopeQuery*);
const base::Record& recordOf(const issueQuery*);
const base::Record& recordOf(const scopeBody*);
const base::Record& recordOf(const threadCreateIn*);
const base::Record& recordOf(const stateIn*);
const base::Record& recordOf(const modeIn*);
const base::Record& recordOf(const experimentCreateIn*);
const base::Record& recordOf(const edgeIn*);
const base::Record& recordOf(const notesQuery*);
const base::Record& recordOf(const noteIn*);
const base::Record& recordOf(const noteRef*);
const base::Record& recordOf(const summaryQuery*);
const base::Record& recordOf(const evolutionQuery*);
const base::Record& recordOf(const cardIn*);
const base::Record& recordOf(const cardsQuery*);
const base::Record& recordOf(const cardRef*);
const base::Record& recordOf(const cardVerifyIn*);
const base::Record& recordOf(const cardNoteIn*);
const base::Record& recordOf(const regenIn*);
const base::Record& recordOf(const treeAnswer*);
const base::Record& recordOf(const docsAnswer*);
const base::Record& recordOf(const exportAnswer*);
const base::Record& recordOf(const threadCreateAnswer*);
const base::Record& recordOf(const stateAnswer*);
const base::Record& recordOf(const experimentCreateAnswer*);
const base::Record& recordOf(const noteEntry*);
const base::Record& recordOf(const experimentNoteAnswer*);
const base::Record& recordOf(const deletedAnswer*);
const base::Record& recordOf(const summaryAnswer*);
const base::Record& recordOf(const evolutionAnswer*);
const base::Record& recordOf(const cardOpened*);
const base::Record& recordOf(const cardChecked*);
const base::Record& recordOf(const cardList*);
const base::Record& recordOf(const regenAnswer*);

class lineageService {
 public:
  // copies and finder are the server's implementations over the work copies and the runs; they
  // outlive the service.
  lineageService(core::workService& core, workCopies& copies, const copyFinder& finder, base::Logger log,
                 lineageParts parts = {});
  lineageService(const lineageService&) = delete;
  lineageService& operator=(const lineageService&) = delete;

  // The lineage routes (typed: see core/routes.h).
  base::Result<treeAnswer> handleLineageTree(const base::Context& ctx, const caller& c, const scopeQuery& in);
  base::Result<exportAnswer> handleLineageExport(const base::Context& ctx, const caller& c, const scopeBody& in);
  base::Result<dovrelapi::IssueLineage> handleLineageIssue(const base::Context& ctx, const caller& c,
                                                           const issueQuery& in);
  base::Result<docsAnswer> handleLineageDocs(const base::Context& ctx, const caller& c, const scopeQuery& in);
  base::Result<threadCreateAnswer> handleThreadCreate(const base::Context& ctx, const caller& c,
                                                      const threadCreateIn& in);
  base::Result<stateAnswer> handleThreadState(const base::Context& ctx, const caller& c, const stateIn& in);
  base::Result<experimentCreateAnswer> handleExperimentCreate(const base::Context& ctx, const caller& c,
                                                              const experimentCreateIn& in);
  base::Result<stateAnswer> handleExperimentState(const base::Context& ctx, const caller& c, const stateIn& in);
  base::Result<edgeAnswer> handleEdgeCreate(const base::Context& ctx, const caller& c, const edgeIn& in);
  // The notes answer JSON, or {"text"} with format=text: the answer is built by the function.
  base::Result<core::reply> handleThreadNotes(const base::Context& ctx, const caller& c, const notesQuery& in);
  base::Result<noteEntry> handleThreadNoteCreate(const base::Context& ctx, const caller& c, const noteIn& in);
  base::Result<deletedAnswer> handleThreadNoteDelete(const base::Context& ctx, const caller& c, const noteRef& in);
  base::Result<experimentNoteAnswer> handleExperimentNote(const base::Context& ctx, const caller& c,
                                                          const noteIn& in);
  base::Result<summaryAnswer> handleLineageSummary(const base::Context& ctx, const caller& c, const summaryQuery& in);
  base::Result<evolutionAnswer> handleEvolution(const base::Context& ctx, const caller& c, const evolutionQuery& in);
  // A commit, a tree and a file of an experiment answer objects whose keys come in name order.
  base::Result<core::reply> handleEvolutionCommit(const base::Context& ctx, const caller& c,
                                                  const evolutionQuery& in);
  base::Result<core::reply> handleEvolutionTree(const base::Context& ctx, const caller& c, const evolutionQuery& in);
  base::Result<core::reply> handleEvolutionFile(const base::Context& ctx, const caller& c, const evolutionQuery& in);
  base::Result<dovrelapi::LineageWrite> handleThreadMode(const base::Context& ctx, const caller& c, const modeIn& in);

  // The card routes.
  base::Result<cardOpened> handleCardOpen(const base::Context& ctx, const caller& c, const cardIn& in);
  base::Result<cardChecked> handleCardCheck(const base::Context& ctx, const caller& c, const cardIn& in);
  base::Result<cardList> handleCardList(const base::Context& ctx, const caller& c, const cardsQuery& in);
  // The card page: a large object of its own.
  base::Result<core::reply> handleCardView(const base::Context& ctx, const caller& c, const cardRef& in);
  // Probe results may be up to 1 MiB: the handler reads its body itself.
  Answer handleCardProbes(Request& r);
  // The most a card's probe results may hold.
  static constexpr size_t kMaxProbeBody = 1 << 20;
  base::Result<dovrelapi::Card> handleCardVerify(const base::Context& ctx, const caller& c, const cardVerifyIn& in);
  base::Result<dovrelapi::CardNote> handleCardNote(const base::Context& ctx, const caller& c, const cardNoteIn& in);
  // Behind the terminal's gate: it types a prompt into a live session.
  base::Result<regenAnswer> handleCardRegenerate(const base::Context& ctx, const caller& c, const regenIn& in);

 // The notes cache of the service.
  notesCache& notes() { return notes_; }
  // The core and the results' runs (null when not given), for the research notes (notes.h).
  core::workService& core() const { return *core_; }
  const notesRuns* runs() const { return runs_; }
  const base::Logger& log() const { return log_; }

  // Returns the research notes an agent's new session on issue starts with: empty when the issue
  // is in no thread; the lineage's refusals.
  base::Result<std::string> sessionContext(const base::Context& ctx, const caller& c, const std::string& issueID);

  // What every lineage route has in common (access.cc).

  // Returns the project of a request: named by project (a local name, a platform id ignoring case
  // or an exact platform title), else the project directory that holds cwd, else the only local
  // project. None when nothing names one and need is false; 400 project_required when it is true.
  base::Result<std::optional<lineageScope>> scope(const base::Context& ctx, const dovrelapi::Credential& cred,
                                                  std::string_view project, std::string_view cwd, bool need) const;
  // Returns the project directory name below <team root>/projects that holds cwd (links resolved
  // on both sides), or "".
  std::string projectOfPath(std::string_view cwd) const;
  // Returns the lineage of ref, or of the work copy that holds cwd when ref is empty.
  base::Result<dovrelapi::IssueLineage> lineageOf(const base::Context& ctx, const dovrelapi::Credential& cred,
                                                  const dovrelapi::Caller& who, std::string ref,
                                                  const std::string& cwd, const std::optional<lineageScope>& sc) const;
  // Applies the issue status a lineage write names, with the caller's credential; a failure is
  // logged and answered as a note, the write's node then keeps its old status.
  std::vector<std::string> setIssueStatus(const base::Context& ctx, const dovrelapi::Credential& cred,
                                          dovrelapi::LineageWrite& write) const;
  // Returns the work copy that stands for an experiment: the caller's own, else the first active
  // one of anybody; none when there is none or the list fails (logged).
  std::optional<dovrelapi::WorkCopy> experimentWorkCopy(const base::Context& ctx, const dovrelapi::Credential& cred,
                                                        const dovrelapi::Caller& who, const std::string& issueID) const;
  // Returns whether the person who calls has an active work copy of the experiment issueID (its
  // own or one of its agents'); false when the list fails (logged).
  bool experimentMember(const base::Context& ctx, const dovrelapi::Credential& cred, const dovrelapi::Caller& who,
                        const std::string& issueID) const;
  // Returns the doc-space folder of a project, made ready when possible (a failure is logged).
  std::string lineageDocsDir(const base::Context& ctx, const project::Project& p) const;
  // Returns the repository of the experiment that ref (a path value) names in the project of the
  // query, if any: 422 not_experiment for another kind.
  base::Result<expRepo> experimentRepo(const base::Context& ctx, const caller& c, const std::string& ref,
                                       const std::string& project) const;
  // Returns the repository of an experiment: its usable work copy, else the project's main
  // checkout with the branch fetched (404 no_work_copy when there is no branch or it cannot be
  // fetched). sc, when given and of the node's project, spares a lookup.
  base::Result<expRepo> repoOfExperiment(const base::Context& ctx, const dovrelapi::Credential& cred,
                                         const dovrelapi::Caller& who, const dovrelapi::LineageNode& node,
                                         const std::optional<lineageScope>& sc) const;
  // Method cards (cards.cc).

  // Returns what a card request is about: the experiment named by issue (or of the work copy
  // that holds cwd), its repository and the project's doc space.
  base::Result<cardTarget> cardTargetOf(const base::Context& ctx, const dovrelapi::Credential& cred,
                                        const dovrelapi::Caller& who, const std::string& issue,
                                        const std::string& cwd) const;
  // Returns the card id with its notes and its target: 404 "没有这张卡。" when the platform has none.
  base::Result<std::pair<dovrelapi::CardWithNotes, cardTarget>> cardByID(const base::Context& ctx,
                                                                         const dovrelapi::Credential& cred,
                                                                         const dovrelapi::Caller& who,
                                                                         const std::string& id) const;
  // Returns the card of commit sha (the newest card when sha is empty) and the card mode: 404
  // no_card when there is none.
  base::Result<std::pair<dovrelapi::Card, std::string>> cardOfSha(const base::Context& ctx, const cardTarget& t,
                                                                  const std::string& sha) const;
  // Checks the card again, stores its state and problems (clearing the review mark) and tells the
  // member once when it became ready.
  base::Result<cardChecked> recheck(const base::Context& ctx, const cardTarget& t, const dovrelapi::Card& card) const;
  // Puts an item about card into the caller's inbox; a failure is only logged.
  void cardInbox(const base::Context& ctx, const cardTarget& t, const dovrelapi::Card& card, const std::string& title,
                 const std::string& body) const;

  // Makes or reuses the caller's work copy of an experiment and answers it with its head commit.
  base::Result<std::pair<dovrelapi::WorkCopy, std::string>> createExpWorkCopy(const base::Context& ctx,
                                                                            const dovrelapi::Credential& cred,
                                                                            const std::string& identifier,
                                                                            const std::string& slug,
                                                                            const std::string& base);

  // The card gate, finalisation and run starts (gate.cc, finalise.cc, edges.cc).

  // Asks the card of commit, by its thread's card mode, whether a run (dirty: of a copy with
  // uncommitted changes) or a finalisation may use the experiment issueID's code: the notes for
  // the person, or 422 card_required. An issue that is no experiment passes; so does everything
  // while its lineage cannot be read (logged); unreadable cards are the mapped platform error.
  base::Result<std::vector<std::string>> cardGate(const base::Context& ctx, const dovrelapi::Credential& cred,
                                                  const std::string& issueID, const std::string& commit, bool dirty,
                                                  bool finalizing) const;
  // Tells the platform that a run of issueID started, and applies the issue status its answer
  // names with cred. Never fails: failures and status notes are logged.
  void lineageRunStarted(const base::Context& ctx, const dovrelapi::Credential& cred, const std::string& issueID) const;

 private:
  // The thread of a state or mode change: the node of ref (the experiment's thread for an empty
  // ref whose work copy is an experiment's), refused unless it is a thread.
  base::Result<dovrelapi::LineageNode> threadOf(const base::Context& ctx, const caller& c, const std::string& ref,
                                                const std::string& project, const std::string& cwd) const;

  // The finalised code of an experiment (finalise.cc).
  struct finalCode {
    std::string commit;  // empty when no work copy recorded one
    bool merged = false;
    std::vector<std::string> notes;
  };
  // Records the code of a finalisation: pushes the experiment's work copy and answers gated, the
  // commit that passed the card gate, as the final commit; with merge, main is fast-forwarded to
  // it (never a merge commit, never a force).
  base::Result<finalCode> finalizeCode(const base::Context& ctx, const dovrelapi::Credential& cred,
                                       const dovrelapi::Caller& who, const dovrelapi::LineageNode& node, bool merge,
                                       const std::string& gated);

  core::workService* core_;
  workCopies* copies_;
  const copyFinder* finder_;
  lineageParts parts_;
  base::Logger log_;
  notesCache notes_;
  const notesRuns* runs_ = nullptr;
};

// Returns the platform's refusal of a lineage call as it stands when it carries a code and a
// 4xx status other than 401; anything else as asAPIError maps it with notFound.
base::Error lineageServerErr(const base::Error& err, std::string_view notFound = {});
// Returns the lineage's node when it is of kind ("thread" or "experiment"); else 422 not_thread
// or not_experiment naming ref as the caller gave it.
base::Result<dovrelapi::LineageNode> requireKind(const dovrelapi::IssueLineage& l, std::string_view kind,
                                                 std::string_view ref);
// Returns the {ref} of a route decoded once more, trimmed; "-" (and a value that does not decode)
// gives "", which means the issue of the work copy that holds cwd.
std::string pathRef(std::string_view raw);

// Returns the routes of the lineage and the method cards; s is null while work copies are off.
routeList routes(const routeKit& k, lineageService* s);

}  // namespace dovrel::dovreld::lineage
