// Package lineage: research lineage and method cards. Threads, experiments and edges of a project,
// their documents, notes and code history, the lineage export, and the method cards with their
// checks, probes, verification, notes and regeneration in a live session.
//
// The lineage service is built whenever work copies are on. Its routes are typed stubs until the
// feature is built; the interfaces it will ask of runs and sessions come with it.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "research/cmd/dovreld/core/core.h"
#include "research/cmd/dovreld/core/routes.h"
#include "research/cmd/dovreld/frame/api.h"
#include "research/internal/dovrelapi/lineage.h"
#include "research/internal/dovrelapi/work_copy.h"

namespace dovrel::dovreld::lineage {

using core::caller;
using core::routeKit;
using core::routeList;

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
  lineageService(core::workService& core, base::Logger log);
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
  base::Result<dovrelapi::LineageEdge> handleEdgeCreate(const base::Context& ctx, const caller& c, const edgeIn& in);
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
  base::Result<dovrelapi::Card> handleCardVerify(const base::Context& ctx, const caller& c, const cardRef& in);
  base::Result<dovrelapi::CardNote> handleCardNote(const base::Context& ctx, const caller& c, const cardNoteIn& in);
  // Behind the terminal's gate: it types a prompt into a live session.
  base::Result<regenAnswer> handleCardRegenerate(const base::Context& ctx, const caller& c, const regenIn& in);

 private:
  core::workService* core_;
  base::Logger log_;
};

// Returns the routes of the lineage and the method cards; s is null while work copies are off.
routeList routes(const routeKit& k, lineageService* s);

}  // namespace dovrel::dovreld::lineage
