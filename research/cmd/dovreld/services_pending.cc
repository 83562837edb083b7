// Placeholders of what the features have not built yet: every route handler answers 501
// `not_implemented` and every loop ends at once. A feature replaces its lines here with its own
// code.
#include "research/cmd/dovreld/services.h"

namespace dovrel::dovreld {

namespace {

// Makes an Answer that holds an error and no Reply. Its type is Answer, so the functions further
// down that return a Result or a Status cannot use it and build the same failure with base::Fail
// themselves.
Answer pending() { return base::Fail(errNotImplemented()); }

// Gives the callers of the start functions something they can really call. An empty std::function
// would throw std::bad_function_call as soon as a caller waited on it, so a default-constructed
// waitFunc would not do.
waitFunc ended() {
  // The lambda captures nothing, so it can be called more than once and does not depend on the
  // context that was passed to the start function.
  return [] {};
}

}  // namespace

// workService
waitFunc workService::startJobs(const base::Context&) { return ended(); }
// The request parameter is unnamed in these handlers because it is not read: a malformed body gets
// the same answer as a well-formed one. They touch no member either, so calls on several request
// threads share no state and need no lock.
Answer workService::handleList(Request&) { return pending(); }
Answer workService::handleSpaceStatus(Request&) { return pending(); }
Answer workService::handleCreate(Request&) { return pending(); }
Answer workService::handleLookup(Request&) { return pending(); }
Answer workService::handlePush(Request&) { return pending(); }
Answer workService::handleDelete(Request&) { return pending(); }
Answer workService::handlePublishCreate(Request&) { return pending(); }
Answer workService::handlePublishList(Request&) { return pending(); }
Answer workService::handleProjectCreate(Request&) { return pending(); }
Answer workService::handleLineageTree(Request&) { return pending(); }
Answer workService::handleLineageExport(Request&) { return pending(); }
Answer workService::handleLineageIssue(Request&) { return pending(); }
Answer workService::handleLineageDocs(Request&) { return pending(); }
Answer workService::handleThreadCreate(Request&) { return pending(); }
Answer workService::handleThreadState(Request&) { return pending(); }
Answer workService::handleExperimentCreate(Request&) { return pending(); }
// The run service is ignored as well, so nullptr, which means that runs are off, gives the same
// answer as a live service.
Answer workService::handleExperimentState(Request&, runService*) { return pending(); }
Answer workService::handleEdgeCreate(Request&) { return pending(); }
Answer workService::handleThreadNotes(Request&) { return pending(); }
Answer workService::handleThreadNoteCreate(Request&) { return pending(); }
Answer workService::handleThreadNoteDelete(Request&) { return pending(); }
Answer workService::handleExperimentNote(Request&) { return pending(); }
Answer workService::handleLineageSummary(Request&) { return pending(); }
Answer workService::handleEvolution(Request&) { return pending(); }
Answer workService::handleEvolutionCommit(Request&) { return pending(); }
Answer workService::handleEvolutionTree(Request&) { return pending(); }
Answer workService::handleEvolutionFile(Request&) { return pending(); }
Answer workService::handleThreadMode(Request&) { return pending(); }
Answer workService::handleCardOpen(Request&) { return pending(); }
Answer workService::handleCardCheck(Request&) { return pending(); }
Answer workService::handleCardList(Request&) { return pending(); }
Answer workService::handleCardView(Request&) { return pending(); }
Answer workService::handleCardProbes(Request&) { return pending(); }
Answer workService::handleCardVerify(Request&) { return pending(); }
Answer workService::handleCardNote(Request&) { return pending(); }

// sessionService
waitFunc sessionService::startReconcile(const base::Context&) { return ended(); }
// The session handlers follow the same pattern. The session calls that are not routes, adopt and
// shutdown, stand at the end of the file.
Answer sessionService::handleCreate(Request&) { return pending(); }
Answer sessionService::handleList(Request&) { return pending(); }
Answer sessionService::handleClaudeSetup(Request&) { return pending(); }
Answer sessionService::handleClaudeSetupTerminal(Request&) { return pending(); }
Answer sessionService::handleSetupProxy(Request&) { return pending(); }
Answer sessionService::handleNetSettings(Request&) { return pending(); }
Answer sessionService::handlePutNetSettings(Request&) { return pending(); }
Answer sessionService::handleGet(Request&) { return pending(); }
Answer sessionService::handleContinue(Request&) { return pending(); }
Answer sessionService::handleEnd(Request&) { return pending(); }
Answer sessionService::handleClaudeSession(Request&) { return pending(); }
Answer sessionService::handleActivity(Request&) { return pending(); }
Answer sessionService::handleEndCheck(Request&) { return pending(); }
Answer sessionService::handleSessionContext(Request&) { return pending(); }
Answer sessionService::handleMessages(Request&) { return pending(); }
Answer sessionService::handleProjects(Request&) { return pending(); }
Answer sessionService::handleUpload(Request&) { return pending(); }
Answer sessionService::handleCardRegenerate(Request&) { return pending(); }

// runService
Answer runService::handlePull(Request&) { return pending(); }
// None of these looks at cfg_, so the bare service and the fully configured one answer alike.
Answer runService::handleList(Request&) { return pending(); }
Answer runService::handleGet(Request&) { return pending(); }
Answer runService::handleStop(Request&) { return pending(); }

// runWatcher
waitFunc runWatcher::start(const base::Context&) { return ended(); }

// gpuService
waitFunc gpuService::startLoops(const base::Context&) { return ended(); }
// No handler here uses work_, the GPU settings or runWatch, so the answers do not depend on
// whether newServer has wired the watcher yet.
Answer gpuService::handleInstances(Request&) { return pending(); }
Answer gpuService::handleRelease(Request&) { return pending(); }
Answer gpuService::handlePowerOff(Request&) { return pending(); }
Answer gpuService::handleLeases(Request&) { return pending(); }
Answer gpuService::handleMine(Request&) { return pending(); }
Answer gpuService::handleReport(Request&) { return pending(); }
Answer gpuService::handleImages(Request&) { return pending(); }
Answer gpuService::handleForgetImage(Request&) { return pending(); }

// fsService
Answer fsService::handleList(Request&, const fsCaller&) { return pending(); }
// These take an fsCaller that must exist before the call; caller() below is the method that
// establishes one. The handlers do not read it, so their answer is the same for every caller.
Answer fsService::handleMine(Request&, const fsCaller&) { return pending(); }
Answer fsService::handleSearch(Request&, const fsCaller&) { return pending(); }
Answer fsService::handleSave(Request&, const fsCaller&) { return pending(); }
Answer fsService::handleMkdir(Request&, const fsCaller&) { return pending(); }
Answer fsService::handleMove(Request&, const fsCaller&) { return pending(); }
Answer fsService::handleDelete(Request&, const fsCaller&) { return pending(); }
Answer fsService::handleUploadCreate(Request&, const fsCaller&) { return pending(); }
Answer fsService::handleUploadList(Request&, const fsCaller&) { return pending(); }
Answer fsService::handleUploadGet(Request&, const fsCaller&) { return pending(); }
Answer fsService::handleUploadChunk(Request&, const fsCaller&) { return pending(); }
Answer fsService::handleUploadFinish(Request&, const fsCaller&) { return pending(); }
Answer fsService::handleUploadDelete(Request&, const fsCaller&) { return pending(); }

// previewService
waitFunc previewService::startLoop(const base::Context&) { return ended(); }
// These return their error as an Answer, unlike serve() below, which has no return value and must
// write its error itself.
Answer previewService::handleCreate(Request&) { return pending(); }
Answer previewService::handleList(Request&) { return pending(); }
Answer previewService::handleLogin(Request&) { return pending(); }
Answer previewService::handleDelete(Request&) { return pending(); }

// resultsService
Answer resultsService::handleMetrics(Request&) { return pending(); }
// Neither handler reads runs_, so no run on disk is opened to produce the answer.
Answer resultsService::handleReports(Request&) { return pending(); }

// homeService
waitFunc homeService::startLoop(const base::Context&) { return ended(); }
// runs_ and gpu_ may be nullptr in this service; nothing here dereferences them, so no test is
// needed before the answer.
Answer homeService::handleWaiting(Request&) { return pending(); }
Answer homeService::handleRunning(Request&) { return pending(); }
Answer homeService::handleSeen(Request&) { return pending(); }

// Work the features do outside their routes.
void sessionService::adopt() {}
// Returns at once, well within the two seconds the header allows, and does not depend on adopt
// having run before it.
void sessionService::shutdown() {}
// The result holds an error instead of an fsCaller, so it must be tested before it is
// dereferenced.
base::Result<fsCaller> fsService::caller(Request&) { return base::Fail(errNotImplemented()); }
// Takes no arguments and returns nothing, which is the shape that the uploadCleanup hook of
// workService expects.
void fsService::cleanupUploads() {}
// The writer is left untouched on purpose of the contract in the header: the wrapper writes a
// returned error, so writing one here too would put two answers on the same request.
base::Status fsService::serveRaw(base::http::ResponseWriter&, Request&, const fsCaller&) {
  return base::Fail(errNotImplemented());
}
// Fails before the first byte goes out, which leaves the wrapper free to choose the status. Once a
// stream has begun, its status can no longer be changed.
base::Status fsService::serveZip(base::http::ResponseWriter&, Request&, const fsCaller&) {
  return base::Fail(errNotImplemented());
}
// Returns void, so no wrapper can turn an error into an answer; the error has to be written here
// or the client would get none. The host name is ignored, so the answer is the same for every
// preview.
void previewService::serve(std::string_view, base::http::ResponseWriter& w, Request& r) {
  writeError(log_, w, r, errNotImplemented());
}

}  // namespace dovrel::dovreld
