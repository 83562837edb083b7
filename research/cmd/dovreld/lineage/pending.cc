// What the lineage feature has not built yet: its routes answer 501 not_implemented (their lines
// say pending). Each stub is replaced here by the feature's own code.
#include "research/cmd/dovreld/lineage/lineage.h"

namespace dovrel::dovreld::lineage {

namespace {

// Builds the failed result that each stub returns. T appears only in the return type, so the
// compiler cannot deduce it and a caller has to spell out the answer type, as in
// notBuilt<stateAnswer>(). The error is made the same way whatever T is, so the stubs differ only
// in the type they promise.
template <typename T>
base::Result<T> notBuilt() {
  return base::Fail(errNotImplemented());
}

}  // namespace

// The parameters stay unnamed because the body reads none of them: a malformed scope gets the same
// error as a valid one, and no platform call is made.
base::Result<exportAnswer> lineageService::handleLineageExport(const base::Context&, const caller&,
                                                               const scopeBody&) {
  return notBuilt<exportAnswer>();
}
base::Result<stateAnswer> lineageService::handleExperimentState(const base::Context&, const caller&, const stateIn&) {
  return notBuilt<stateAnswer>();
}
base::Result<dovrelapi::LineageEdge> lineageService::handleEdgeCreate(const base::Context&, const caller&,
                                                                      const edgeIn&) {
  return notBuilt<dovrelapi::LineageEdge>();
}
// The answer type here is core::reply and not a struct named after the route, but the failure
// travels the same way and no reply is built.
base::Result<core::reply> lineageService::handleThreadNotes(const base::Context&, const caller&, const notesQuery&) {
  return notBuilt<core::reply>();
}
base::Result<noteEntry> lineageService::handleThreadNoteCreate(const base::Context&, const caller&, const noteIn&) {
  return notBuilt<noteEntry>();
}
base::Result<deletedAnswer> lineageService::handleThreadNoteDelete(const base::Context&, const caller&,
                                                                   const noteRef&) {
  return notBuilt<deletedAnswer>();
}
base::Result<experimentNoteAnswer> lineageService::handleExperimentNote(const base::Context&, const caller&,
                                                                        const noteIn&) {
  return notBuilt<experimentNoteAnswer>();
}
base::Result<summaryAnswer> lineageService::handleLineageSummary(const base::Context&, const caller&,
                                                                 const summaryQuery&) {
  return notBuilt<summaryAnswer>();
}
base::Result<regenAnswer> lineageService::handleCardRegenerate(const base::Context&, const caller&, const regenIn&) {
  return notBuilt<regenAnswer>();
}

}  // namespace dovrel::dovreld::lineage
