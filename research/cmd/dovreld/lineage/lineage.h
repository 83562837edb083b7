// Research lineage and method cards: threads, experiments and edges of a project, their documents,
// notes and code history, the lineage export, and the method cards with their checks, probes,
// verification, notes and regeneration in a live session.
//
// The lineage service is built whenever work copies are on. It reads runs on disk through
// runLookup, the live state of runs through the run service while runs are on, and types into
// live sessions while the terminal is on.
#pragma once

#include "base/log.h"
#include "research/cmd/dovreld/frame/api.h"
#include "research/cmd/dovreld/frame/routes.h"
#include "research/cmd/dovreld/runs/runs.h"
#include "research/cmd/dovreld/sessions/sessions.h"
#include "research/cmd/dovreld/workcopies/workcopies.h"

namespace dovrel::dovreld::lineage {

class lineageService {
 public:
  // runs is null while runs are off; term is null while the terminal is off.
  lineageService(workcopies::workService& work, runs::runLookup& lookup, runs::runService* runs,
                 sessions::sessionService* term, base::Logger log);
  lineageService(const lineageService&) = delete;
  lineageService& operator=(const lineageService&) = delete;

  // Route handlers of the lineage.
  Answer handleLineageTree(Request& r);
  Answer handleLineageExport(Request& r);
  Answer handleLineageIssue(Request& r);
  Answer handleLineageDocs(Request& r);
  Answer handleThreadCreate(Request& r);
  Answer handleThreadState(Request& r);
  Answer handleExperimentCreate(Request& r);
  Answer handleExperimentState(Request& r);
  Answer handleEdgeCreate(Request& r);
  Answer handleThreadNotes(Request& r);
  Answer handleThreadNoteCreate(Request& r);
  Answer handleThreadNoteDelete(Request& r);
  Answer handleExperimentNote(Request& r);
  Answer handleLineageSummary(Request& r);
  Answer handleEvolution(Request& r);
  Answer handleEvolutionCommit(Request& r);
  Answer handleEvolutionTree(Request& r);
  Answer handleEvolutionFile(Request& r);
  Answer handleThreadMode(Request& r);

  // Route handlers of the method cards.
  Answer handleCardOpen(Request& r);
  Answer handleCardCheck(Request& r);
  Answer handleCardList(Request& r);
  Answer handleCardView(Request& r);
  Answer handleCardProbes(Request& r);
  Answer handleCardVerify(Request& r);
  Answer handleCardNote(Request& r);
  // Behind the terminal's gate: it types a prompt into a live session.
  Answer handleCardRegenerate(Request& r);

 private:
  workcopies::workService* work_;
  runs::runLookup* lookup_;
  runs::runService* runs_;          // null while runs are off
  sessions::sessionService* term_;  // null while the terminal is off
  base::Logger log_;
};

// Returns the routes of the lineage and the method cards; s is null while work copies are off.
routeList routes(const routeKit& k, lineageService* s);

}  // namespace dovrel::dovreld::lineage
