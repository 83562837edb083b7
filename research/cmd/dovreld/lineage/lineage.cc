/*
 * Binds the HTTP routes of the lineage and the method cards to the service's handlers, and maps
 * the fields of their input and answer structs to the key names callers use. A route joins a gate,
 * a caller rule and a handler; the handler's input and answer types then select, through recordOf,
 * the record that names their fields. The logic stays in the handlers, and the records are built
 * on first use and not changed afterwards. A field added to one of these structs needs an entry in
 * its record too, or it stays outside the mapping.
 */
#include "research/cmd/dovreld/lineage/lineage.h"

#include "base/record.h"
#include "research/internal/dovrelapi/input.h"

namespace dovrel::dovreld::lineage {

// s is passed on with the method pointers and not dereferenced here, so building the list does not
// itself need a live service. The caller rule is chosen route by route, not by HTTP method: export
// and thread mode are POST routes that take anyCaller.
routeList routes(const routeKit& k, lineageService* s) {
  using L = lineageService;
  using core::anyCaller;
  using core::writingCaller;
  const core::gate& g = k.gates().work;
  // Card regeneration needs a live session: with the terminal off there is nothing to type into.
  const core::gate& term = k.gates().term;
  // The trailing 201 goes to routes that add a thread, experiment, edge, thread note, card or card
  // note. An experiment's own note has none, as it answers the node and whether it changed, not a
  // new entry. Probes use gated instead of typed because that handler takes the raw request and
  // reads the body itself.
  return {
      k.typed("GET /dovrel/api/lineage/tree", g, anyCaller, s, &L::handleLineageTree),
      k.typed("POST /dovrel/api/lineage/export", g, anyCaller, s, &L::handleLineageExport),
      k.typed("GET /dovrel/api/lineage/issue", g, anyCaller, s, &L::handleLineageIssue),
      k.typed("GET /dovrel/api/lineage/docs", g, anyCaller, s, &L::handleLineageDocs),
      k.typed("POST /dovrel/api/lineage/threads", g, writingCaller, s, &L::handleThreadCreate, 201),
      k.typed("POST /dovrel/api/lineage/threads/{ref}/state", g, writingCaller, s, &L::handleThreadState),
      k.typed("POST /dovrel/api/lineage/experiments", g, writingCaller, s, &L::handleExperimentCreate, 201),
      k.typed("POST /dovrel/api/lineage/experiments/{ref}/state", g, writingCaller, s, &L::handleExperimentState),
      k.typed("POST /dovrel/api/lineage/edges", g, writingCaller, s, &L::handleEdgeCreate, 201),
      k.typed("GET /dovrel/api/lineage/threads/{ref}/notes", g, anyCaller, s, &L::handleThreadNotes),
      k.typed("POST /dovrel/api/lineage/threads/{ref}/notes", g, writingCaller, s, &L::handleThreadNoteCreate, 201),
      k.typed("DELETE /dovrel/api/lineage/notes/{id}", g, writingCaller, s, &L::handleThreadNoteDelete),
      k.typed("POST /dovrel/api/lineage/experiments/{ref}/note", g, writingCaller, s, &L::handleExperimentNote),
      k.typed("GET /dovrel/api/lineage/summary", g, anyCaller, s, &L::handleLineageSummary),
      k.typed("GET /dovrel/api/lineage/experiments/{ref}/commits", g, anyCaller, s, &L::handleEvolution),
      k.typed("GET /dovrel/api/lineage/experiments/{ref}/commits/{sha}", g, anyCaller, s, &L::handleEvolutionCommit),
      k.typed("GET /dovrel/api/lineage/experiments/{ref}/tree", g, anyCaller, s, &L::handleEvolutionTree),
      k.typed("GET /dovrel/api/lineage/experiments/{ref}/file", g, anyCaller, s, &L::handleEvolutionFile),
      k.typed("POST /dovrel/api/lineage/threads/{ref}/mode", g, anyCaller, s, &L::handleThreadMode),

      k.typed("POST /dovrel/api/cards", g, writingCaller, s, &L::handleCardOpen, 201),
      k.typed("POST /dovrel/api/cards/check", g, writingCaller, s, &L::handleCardCheck),
      k.typed("GET /dovrel/api/cards", g, anyCaller, s, &L::handleCardList),
      k.typed("GET /dovrel/api/cards/{id}/view", g, anyCaller, s, &L::handleCardView),
      k.gated("POST /dovrel/api/cards/{id}/probes", g, s, &L::handleCardProbes),
      k.typed("POST /dovrel/api/cards/{id}/verify", g, writingCaller, s, &L::handleCardVerify),
      k.typed("POST /dovrel/api/cards/{id}/notes", g, writingCaller, s, &L::handleCardNote, 201),
      k.typed("POST /dovrel/api/cards/regenerate", term, core::terminalMember, s, &L::handleCardRegenerate),
  };
}

// The pointer argument has no name and is never read; its type alone picks the overload, so a null
// pointer will do. The static local is initialised once even if several threads make the first
// call, and it lives until the program exits, which keeps the returned reference valid.
const base::Record& recordOf(const scopeQuery*) {
  static const base::Record r("scopeQuery", {{"project", &scopeQuery::project}, {"cwd", &scopeQuery::cwd}});
  return r;
}

// kOneOf marks cwd and ref as alternatives: the issue is named directly by ref, or found through
// the work copy that holds cwd. project is outside that choice and cannot stand in for either.
const base::Record& recordOf(const issueQuery*) {
  static const base::Record r("issueQuery", {
      {"project", &issueQuery::project},
      {"cwd", &issueQuery::cwd, dovrelapi::kOneOf},
      {"ref", &issueQuery::ref, dovrelapi::kOneOf},
  });
  return r;
}

// The keys equal those of scopeQuery, but this type sets kFromBody, so the two must stay separate
// types with a record each.
const base::Record& recordOf(const scopeBody*) {
  static const base::Record r("scopeBody", {{"project", &scopeBody::project}, {"cwd", &scopeBody::cwd}});
  return r;
}

const base::Record& recordOf(const threadCreateIn*) {
  static const base::Record r("threadCreateIn", {
      {"project", &threadCreateIn::project},
      {"cwd", &threadCreateIn::cwd},
      {"slug", &threadCreateIn::slug, dovrelapi::kRequired},
      {"title", &threadCreateIn::title},
      {"description", &threadCreateIn::description},
      {"metric_name", &threadCreateIn::metric_name},
      {"metric_goal", &threadCreateIn::metric_goal},
  });
  return r;
}

// Serves the state routes of both threads and experiments. ref carries no flag because it comes
// from the route's {ref}; there "-" decodes to an empty ref, and cwd then decides which issue is
// meant. Leaving merge out keeps its default, false.
const base::Record& recordOf(const stateIn*) {
  static const base::Record r("stateIn", {
      {"ref", &stateIn::ref},
      {"project", &stateIn::project},
      {"cwd", &stateIn::cwd},
      {"to", &stateIn::to, dovrelapi::kRequired},
      {"reason", &stateIn::reason},
      {"merge", &stateIn::merge},
      {"note", &stateIn::note},
  });
  return r;
}

// mode is required, so a body without it does not reach the handler as an empty string, a value
// the card gate treats as soft.
const base::Record& recordOf(const modeIn*) {
  static const base::Record r("modeIn", {
      {"ref", &modeIn::ref},
      {"project", &modeIn::project},
      {"cwd", &modeIn::cwd},
      {"mode", &modeIn::mode, dovrelapi::kRequired},
  });
  return r;
}

const base::Record& recordOf(const experimentCreateIn*) {
  static const base::Record r("experimentCreateIn", {
      {"project", &experimentCreateIn::project},
      {"cwd", &experimentCreateIn::cwd},
      {"thread", &experimentCreateIn::thread, dovrelapi::kRequired},
      {"from", &experimentCreateIn::from},
      {"slug", &experimentCreateIn::slug, dovrelapi::kRequired},
      {"title", &experimentCreateIn::title},
      {"decision", &experimentCreateIn::decision},
      {"op", &experimentCreateIn::op},
      {"change", &experimentCreateIn::change},
  });
  return r;
}

// The source experiment may come from either from or cwd, but the target has no such fallback: to
// must be given.
const base::Record& recordOf(const edgeIn*) {
  static const base::Record r("edgeIn", {
      {"project", &edgeIn::project},
      {"cwd", &edgeIn::cwd, dovrelapi::kOneOf},
      {"from", &edgeIn::from, dovrelapi::kOneOf},
      {"to", &edgeIn::to, dovrelapi::kRequired},
      {"kind", &edgeIn::kind},
      {"note", &edgeIn::note},
  });
  return r;
}

const base::Record& recordOf(const notesQuery*) {
  static const base::Record r("notesQuery", {
      {"ref", &notesQuery::ref},
      {"project", &notesQuery::project},
      {"cwd", &notesQuery::cwd},
      {"format", &notesQuery::format},
  });
  return r;
}

// Shared by a thread's notes and an experiment's note, so a change to these keys or flags affects
// both routes.
const base::Record& recordOf(const noteIn*) {
  static const base::Record r("noteIn", {
      {"ref", &noteIn::ref},
      {"project", &noteIn::project},
      {"cwd", &noteIn::cwd},
      {"text", &noteIn::text, dovrelapi::kRequired},
  });
  return r;
}

const base::Record& recordOf(const noteRef*) {
  static const base::Record r("noteRef", {{"id", &noteRef::id}});
  return r;
}

const base::Record& recordOf(const summaryQuery*) {
  static const base::Record r("summaryQuery", {
      {"thread", &summaryQuery::thread},
      {"project", &summaryQuery::project},
  });
  return r;
}

// One record covers four routes. sha and path stay unflagged because the commit list has neither;
// requiring them here would refuse its requests.
const base::Record& recordOf(const evolutionQuery*) {
  static const base::Record r("evolutionQuery", {
      {"ref", &evolutionQuery::ref},
      {"project", &evolutionQuery::project},
      {"sha", &evolutionQuery::sha},
      {"path", &evolutionQuery::path},
  });
  return r;
}

// Used both to open and to check a card. sha is optional: when a card is looked up by commit, an
// empty one means the newest card.
const base::Record& recordOf(const cardIn*) {
  static const base::Record r("cardIn", {{"cwd", &cardIn::cwd, dovrelapi::kOneOf}, {"issue", &cardIn::issue, dovrelapi::kOneOf}, {"sha", &cardIn::sha}});
  return r;
}

const base::Record& recordOf(const cardsQuery*) {
  static const base::Record r("cardsQuery", {{"issue", &cardsQuery::issue, dovrelapi::kOneOf}, {"cwd", &cardsQuery::cwd, dovrelapi::kOneOf}});
  return r;
}

// Shared by the card routes that need no more than an id; against matters to the view alone, so it
// must stay optional.
const base::Record& recordOf(const cardRef*) {
  static const base::Record r("cardRef", {{"id", &cardRef::id}, {"against", &cardRef::against}});
  return r;
}

// verified has no flag, so a body that omits it leaves the field at false, the same as asking for
// an unverified card.
const base::Record& recordOf(const cardVerifyIn*) {
  static const base::Record r("cardVerifyIn", {{"id", &cardVerifyIn::id}, {"verified", &cardVerifyIn::verified}});
  return r;
}

const base::Record& recordOf(const cardNoteIn*) {
  static const base::Record r("cardNoteIn", {
      {"id", &cardNoteIn::id},
      {"target", &cardNoteIn::target, dovrelapi::kRequired},
      {"body", &cardNoteIn::body, dovrelapi::kRequired},
  });
  return r;
}

// Unlike the other card inputs that name an issue, this one offers no cwd alternative, so issue is
// plainly required.
const base::Record& recordOf(const regenIn*) {
  static const base::Record r("regenIn", {{"issue", &regenIn::issue, dovrelapi::kRequired}});
  return r;
}

// From here on the records describe answers. They carry no flags, since kRequired and kOneOf state
// what a caller must send.
const base::Record& recordOf(const treeAnswer*) {
  static const base::Record r("treeAnswer", {{"project", &treeAnswer::project}, {"tree", &treeAnswer::tree}});
  return r;
}

const base::Record& recordOf(const docsAnswer*) {
  static const base::Record r("docsAnswer", {
      {"project", &docsAnswer::project},
      {"dir", &docsAnswer::dir},
      {"path", &docsAnswer::path},
  });
  return r;
}

const base::Record& recordOf(const exportAnswer*) {
  static const base::Record r("exportAnswer", {
      {"path", &exportAnswer::path},
      {"rel", &exportAnswer::rel},
      {"threads", &exportAnswer::threads},
      {"experiments", &exportAnswer::experiments},
      {"edges", &exportAnswer::edges},
      {"cards", &exportAnswer::cards},
  });
  return r;
}

const base::Record& recordOf(const threadCreateAnswer*) {
  static const base::Record r("threadCreateAnswer", {
      {"thread", &threadCreateAnswer::thread},
      {"docs", &threadCreateAnswer::docs},
      {"docs_dir", &threadCreateAnswer::docs_dir},
      {"notes", &threadCreateAnswer::notes},
  });
  return r;
}

// Both state handlers return this type, so a key changed here changes the answers for threads and
// experiments alike.
const base::Record& recordOf(const stateAnswer*) {
  static const base::Record r("stateAnswer", {
      {"node", &stateAnswer::node},
      {"changed", &stateAnswer::changed},
      {"issue_status", &stateAnswer::issue_status},
      {"merged", &stateAnswer::merged},
      {"notes", &stateAnswer::notes},
  });
  return r;
}

const base::Record& recordOf(const experimentCreateAnswer*) {
  static const base::Record r("experimentCreateAnswer", {
      {"experiment", &experimentCreateAnswer::experiment},
      {"work_copy", &experimentCreateAnswer::work_copy},
      {"decision_path", &experimentCreateAnswer::decision_path},
      {"resumed", &experimentCreateAnswer::resumed},
      {"notes", &experimentCreateAnswer::notes},
  });
  return r;
}

// author_id is an optional, which lets an entry without an author differ from one whose author is
// an empty string.
const base::Record& recordOf(const noteEntry*) {
  static const base::Record r("noteEntry", {
      {"id", &noteEntry::id},
      {"at", &noteEntry::at},
      {"kind", &noteEntry::kind},
      {"text", &noteEntry::text},
      {"author_id", &noteEntry::author_id},
  });
  return r;
}

const base::Record& recordOf(const experimentNoteAnswer*) {
  static const base::Record r("experimentNoteAnswer", {
      {"node", &experimentNoteAnswer::node},
      {"changed", &experimentNoteAnswer::changed},
  });
  return r;
}

const base::Record& recordOf(const deletedAnswer*) {
  static const base::Record r("deletedAnswer", {{"deleted", &deletedAnswer::deleted}});
  return r;
}

// threads is JSON the handler has already built, so this record names the outer key but knows
// nothing of the keys inside; ordered_json keeps those in insertion order.
const base::Record& recordOf(const summaryAnswer*) {
  static const base::Record r("summaryAnswer", {{"threads", &summaryAnswer::threads}});
  return r;
}

const base::Record& recordOf(const evolutionAnswer*) {
  static const base::Record r("evolutionAnswer", {
      {"source", &evolutionAnswer::source},
      {"branch", &evolutionAnswer::branch},
      {"base_sha", &evolutionAnswer::base_sha},
      {"head_sha", &evolutionAnswer::head_sha},
      {"dirty", &evolutionAnswer::dirty},
      {"truncated", &evolutionAnswer::truncated},
      {"commits", &evolutionAnswer::commits},
  });
  return r;
}

const base::Record& recordOf(const cardOpened*) {
  static const base::Record r("cardOpened", {
      {"card", &cardOpened::card},
      {"sha", &cardOpened::sha},
      {"dir", &cardOpened::dir},
      {"dir_rel", &cardOpened::dir_rel},
      {"skill", &cardOpened::skill},
  });
  return r;
}

// problems holds ready-made JSON objects while unverified is a plain list of strings, so the keys
// of a problem are set where it is built, not here.
const base::Record& recordOf(const cardChecked*) {
  static const base::Record r("cardChecked", {
      {"card", &cardChecked::card},
      {"problems", &cardChecked::problems},
      {"unverified", &cardChecked::unverified},
  });
  return r;
}

const base::Record& recordOf(const cardList*) {
  static const base::Record r("cardList", {
      {"experiment", &cardList::experiment},
      {"card_mode", &cardList::card_mode},
      {"work_copy", &cardList::work_copy},
      {"source", &cardList::source},
      {"cards", &cardList::cards},
  });
  return r;
}

// Returns the prompt next to the session id, so the caller can see what was meant for which
// session.
const base::Record& recordOf(const regenAnswer*) {
  static const base::Record r("regenAnswer", {
      {"session_id", &regenAnswer::session_id},
      {"prompt", &regenAnswer::prompt},
  });
  return r;
}

}  // namespace dovrel::dovreld::lineage
