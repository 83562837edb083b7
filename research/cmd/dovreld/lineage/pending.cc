// What the lineage feature has not built yet: its handlers answer 501 not_implemented. Each is
// replaced here by the feature's own code.
#include "research/cmd/dovreld/lineage/lineage.h"

namespace dovrel::dovreld::lineage {

Answer lineageService::handleLineageTree(Request&) { return pending(); }
Answer lineageService::handleLineageExport(Request&) { return pending(); }
Answer lineageService::handleLineageIssue(Request&) { return pending(); }
Answer lineageService::handleLineageDocs(Request&) { return pending(); }
Answer lineageService::handleThreadCreate(Request&) { return pending(); }
Answer lineageService::handleThreadState(Request&) { return pending(); }
Answer lineageService::handleExperimentCreate(Request&) { return pending(); }
Answer lineageService::handleExperimentState(Request&) { return pending(); }
Answer lineageService::handleEdgeCreate(Request&) { return pending(); }
Answer lineageService::handleThreadNotes(Request&) { return pending(); }
Answer lineageService::handleThreadNoteCreate(Request&) { return pending(); }
Answer lineageService::handleThreadNoteDelete(Request&) { return pending(); }
Answer lineageService::handleExperimentNote(Request&) { return pending(); }
Answer lineageService::handleLineageSummary(Request&) { return pending(); }
Answer lineageService::handleEvolution(Request&) { return pending(); }
Answer lineageService::handleEvolutionCommit(Request&) { return pending(); }
Answer lineageService::handleEvolutionTree(Request&) { return pending(); }
Answer lineageService::handleEvolutionFile(Request&) { return pending(); }
Answer lineageService::handleThreadMode(Request&) { return pending(); }
Answer lineageService::handleCardOpen(Request&) { return pending(); }
Answer lineageService::handleCardCheck(Request&) { return pending(); }
Answer lineageService::handleCardList(Request&) { return pending(); }
Answer lineageService::handleCardView(Request&) { return pending(); }
Answer lineageService::handleCardProbes(Request&) { return pending(); }
Answer lineageService::handleCardVerify(Request&) { return pending(); }
Answer lineageService::handleCardNote(Request&) { return pending(); }
Answer lineageService::handleCardRegenerate(Request&) { return pending(); }

}  // namespace dovrel::dovreld::lineage
