/*
 * Binds the HTTP methods and paths of the feature to member functions of lineageService. Each
 * entry goes through k.gated, which receives the pattern, a gate, the service pointer and the
 * handler, so this table decides which gate goes with which handler. The entries use the work gate
 * except card regeneration, which takes the term gate. Building the list runs no handler.
 */
#include "research/cmd/dovreld/lineage/lineage.h"

namespace dovrel::dovreld::lineage {

// The same raw pointer s goes into each entry, and nothing in this function takes ownership of it.
routeList routes(const routeKit& k, lineageService* s) {
  using L = lineageService;
  // Both gates are bound by reference, so no copy is made here before they are passed on.
  const gate& g = k.gates().work;
  // Card regeneration needs a live session: with the terminal off there is nothing to type into.
  const gate& term = k.gates().term;
  // The method is part of the pattern, so one path may appear twice: GET on threads/{ref}/notes
  // goes to handleThreadNotes and POST to handleThreadNoteCreate. A new route needs both its
  // method and its gate chosen here.
  return {
      k.gated("GET /dovrel/api/lineage/tree", g, s, &L::handleLineageTree),
      k.gated("POST /dovrel/api/lineage/export", g, s, &L::handleLineageExport),
      k.gated("GET /dovrel/api/lineage/issue", g, s, &L::handleLineageIssue),
      k.gated("GET /dovrel/api/lineage/docs", g, s, &L::handleLineageDocs),
      k.gated("POST /dovrel/api/lineage/threads", g, s, &L::handleThreadCreate),
      k.gated("POST /dovrel/api/lineage/threads/{ref}/state", g, s, &L::handleThreadState),
      k.gated("POST /dovrel/api/lineage/experiments", g, s, &L::handleExperimentCreate),
      k.gated("POST /dovrel/api/lineage/experiments/{ref}/state", g, s, &L::handleExperimentState),
      k.gated("POST /dovrel/api/lineage/edges", g, s, &L::handleEdgeCreate),
      k.gated("GET /dovrel/api/lineage/threads/{ref}/notes", g, s, &L::handleThreadNotes),
      k.gated("POST /dovrel/api/lineage/threads/{ref}/notes", g, s, &L::handleThreadNoteCreate),
      k.gated("DELETE /dovrel/api/lineage/notes/{id}", g, s, &L::handleThreadNoteDelete),
      k.gated("POST /dovrel/api/lineage/experiments/{ref}/note", g, s, &L::handleExperimentNote),
      k.gated("GET /dovrel/api/lineage/summary", g, s, &L::handleLineageSummary),
      k.gated("GET /dovrel/api/lineage/experiments/{ref}/commits", g, s, &L::handleEvolution),
      k.gated("GET /dovrel/api/lineage/experiments/{ref}/commits/{sha}", g, s, &L::handleEvolutionCommit),
      k.gated("GET /dovrel/api/lineage/experiments/{ref}/tree", g, s, &L::handleEvolutionTree),
      k.gated("GET /dovrel/api/lineage/experiments/{ref}/file", g, s, &L::handleEvolutionFile),
      k.gated("POST /dovrel/api/lineage/threads/{ref}/mode", g, s, &L::handleThreadMode),

      k.gated("POST /dovrel/api/cards", g, s, &L::handleCardOpen),
      k.gated("POST /dovrel/api/cards/check", g, s, &L::handleCardCheck),
      k.gated("GET /dovrel/api/cards", g, s, &L::handleCardList),
      k.gated("GET /dovrel/api/cards/{id}/view", g, s, &L::handleCardView),
      k.gated("POST /dovrel/api/cards/{id}/probes", g, s, &L::handleCardProbes),
      k.gated("POST /dovrel/api/cards/{id}/verify", g, s, &L::handleCardVerify),
      k.gated("POST /dovrel/api/cards/{id}/notes", g, s, &L::handleCardNote),
      k.gated("POST /dovrel/api/cards/regenerate", term, s, &L::handleCardRegenerate),
  };
}

}  // namespace dovrel::dovreld::lineage
