// Research lineage, method cards, notes, previews, and the platform's own issues and projects.
//
// The lineage records threads (parent issues that pursue one question) and their experiments
// (child issues, each on a branch exp/<slug>), the edges between experiments and the notes on
// threads; method cards pin a description of one experiment commit to its code. The platform
// keeps all of them and answers lineage trees; every lineage write answers a LineageWrite.
// Creating a thread or experiment also creates its issue (NewIssue), and port previews keep a
// registry row each (Preview). Times in lineage, card and note records are texts as the platform
// writes them. The calls are Client's (client.h).
//
// Every record has a field list (recordOf, record.h): write it with WriteRecord, read it with
// ReadRecord. Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/timefmt.h"

namespace base {
class Record;
}

namespace dovrel::dovrelapi {

// The method card of a lineage node.
struct LineageCard {
  std::string id;
  std::string sha;  // the commit the card is pinned to
  std::string state;
  bool verified = false;
};

// Counts of a node's runs.
struct LineageRuns {
  int64_t total = 0;
  int64_t active = 0;
  int64_t succeeded = 0;
  int64_t failed = 0;
  std::optional<std::string> latest_run_id;
  std::optional<std::string> latest_success_run_id;
};

// A thread or an experiment.
struct LineageNode {
  std::string issue_id;
  std::string identifier;
  std::string title;
  std::string status;
  std::optional<std::string> parent_issue_id;
  std::string project_id;
  std::string kind;  // thread or experiment
  std::string slug;
  std::string state;
  std::optional<std::string> thread_issue_id;
  std::string branch;
  std::string code_sha;
  std::string final_sha;
  std::string plan_path;
  std::string plan_docs_sha;
  std::optional<std::string> plan_snapshot;  // omitted when absent
  std::string decision_path;
  bool is_fork = false;
  std::string metric_name;
  std::string metric_goal;  // max or min
  std::string card_mode;
  std::optional<LineageCard> card;
  std::string reason;
  std::string op;
  std::string intent;
  std::string ai_note;
  LineageRuns runs;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> finalized_at;
};

struct LineageEdge {
  std::string id;
  std::string from_issue;
  std::string to_issue;
  std::string kind;  // derived_from, ...
  std::string note;
  std::string op;
  std::string created_at;
};

// The lineage of one project.
struct LineageTree {
  std::string project_id;
  std::vector<LineageNode> threads;
  std::vector<LineageNode> experiments;
  std::vector<LineageEdge> edges;
};

// The lineage around one issue.
struct IssueLineage {
  std::string issue_id;
  std::string kind;  // the issue's role; empty when it has none
  std::optional<LineageNode> node;
  std::optional<LineageNode> thread;
  std::vector<LineageNode> experiments;
  std::vector<LineageEdge> edges;
};

// The answer of every lineage write.
struct LineageWrite {
  LineageNode node;
  bool changed = false;
  std::string issue_status;  // the issue status that goes with the new state
};

struct CreateThreadRequest {
  std::string issue_id;
  std::string slug;
  std::string metric_name;
  std::string metric_goal;
};

// Body of CheckExperiment.
struct ExperimentPlanRequest {
  std::string thread_issue_id;
  std::string from_issue_id;  // the experiment or main line it starts from
  std::string slug;
  std::string op;
};

// The members of ExperimentPlanRequest, then the experiment's own.
struct CreateExperimentRequest {
  ExperimentPlanRequest plan;
  std::string issue_id;
  std::string decision_path;
  std::string branch;
  std::string code_sha;
  std::string plan_path;
  std::string plan_docs_sha;
  std::string plan_snapshot;
  std::string intent;
};

// The answer of CheckExperiment.
struct ExperimentCheck {
  LineageNode thread;
  std::optional<LineageNode> parent;
  bool needs_decision = false;  // starting there is a fork that needs a written decision
  std::optional<LineageNode> latest_finalized;
  std::optional<LineageNode> existing;  // an experiment already registered under the slug
  std::string op;
};

// Body of PatchLineage; only what is given (not empty) is sent.
struct LineagePatch {
  std::string to;  // the new state
  std::string reason;
  std::string final_sha;
  std::string branch;
  std::string code_sha;
  std::string card_mode;
  std::string ai_note;
};

struct CreateEdgeRequest {
  std::string from_issue_id;
  std::string to_issue_id;
  std::string kind;
  std::string note;
};

struct ThreadNote {
  std::string id;
  std::string thread_issue_id;
  std::optional<std::string> author_id;
  std::string text;
  std::string created_at;
};

struct ThreadNotes {
  std::string thread_issue_id;
  std::vector<ThreadNote> notes;
};

struct CreateThreadNoteRequest {
  std::string thread_issue_id;
  std::string author_id;
  std::string text;
};

// Body of CreateIssue (the platform's own issue route).
struct NewIssue {
  std::string title;
  std::string description;  // omitted when empty
  std::string status;       // omitted when empty
  std::string project_id;
  std::string parent_issue_id;  // omitted when empty
};

struct CreatedIssue {
  std::string id;
  std::string identifier;
  int64_t number = 0;
  std::string title;
};

// A platform project.
struct TalvoraProject {
  std::string id;
  std::string title;
};

// The method card of one commit of an experiment.
struct Card {
  std::string id;
  std::string issue_id;
  std::string sha;
  std::string dir;    // its folder in the docs space
  std::string state;  // drafting, ready
  nlohmann::ordered_json problems;       // passed on as received
  nlohmann::ordered_json probe_summary;  // passed on as received
  bool verified = false;
  std::optional<std::string> verified_at;
  std::string created_at;
  std::string updated_at;
};

struct CardNote {
  std::string id;
  std::string card_id;
  std::string target;  // what part of the card it remarks on
  std::string body;
  std::optional<std::string> author_id;
  std::string created_at;
};

// The members of Card, then its notes.
struct CardWithNotes {
  Card card;
  std::vector<CardNote> notes;
};

struct IssueCards {
  std::string issue_id;
  std::string card_mode;
  std::vector<Card> cards;
};

// The answer of CardStale: the card whose stale notice is due, if any.
struct CardStale {
  std::optional<Card> card;
  std::string slug;  // the experiment's slug
};

// Body of PutCard.
struct PutCardRequest {
  std::string issue_id;
  std::string sha;
  std::string dir;
  std::string state;
  nlohmann::ordered_json problems;  // null when none
};

// Body of PatchCard: a member is sent exactly when it is given.
struct CardPatch {
  std::optional<std::string> state;
  std::optional<nlohmann::ordered_json> problems;
  std::optional<nlohmann::ordered_json> probe_summary;
  std::optional<bool> verified;
  std::optional<bool> stale_noticed;  // the stale notice was given
};

// The registry row of a preview.
struct Preview {
  std::string name;  // also its key in paths
  std::string kind;  // port
  std::string member;
  std::optional<std::string> session_id;
  std::string target;  // the address it forwards to
  std::optional<base::ZonedTime> created_at;
};

const base::Record& recordOf(const LineageCard*);
const base::Record& recordOf(const LineageRuns*);
const base::Record& recordOf(const LineageNode*);
const base::Record& recordOf(const LineageEdge*);
const base::Record& recordOf(const LineageTree*);
const base::Record& recordOf(const IssueLineage*);
const base::Record& recordOf(const LineageWrite*);
const base::Record& recordOf(const CreateThreadRequest*);
const base::Record& recordOf(const ExperimentPlanRequest*);
const base::Record& recordOf(const CreateExperimentRequest*);
const base::Record& recordOf(const ExperimentCheck*);
const base::Record& recordOf(const LineagePatch*);
const base::Record& recordOf(const CreateEdgeRequest*);
const base::Record& recordOf(const ThreadNote*);
const base::Record& recordOf(const ThreadNotes*);
const base::Record& recordOf(const CreateThreadNoteRequest*);
const base::Record& recordOf(const NewIssue*);
const base::Record& recordOf(const CreatedIssue*);
const base::Record& recordOf(const TalvoraProject*);
const base::Record& recordOf(const Card*);
const base::Record& recordOf(const CardNote*);
const base::Record& recordOf(const CardWithNotes*);
const base::Record& recordOf(const IssueCards*);
const base::Record& recordOf(const CardStale*);
const base::Record& recordOf(const PutCardRequest*);
const base::Record& recordOf(const CardPatch*);
const base::Record& recordOf(const Preview*);

}  // namespace dovrel::dovrelapi
