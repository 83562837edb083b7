// The services of dovreld's features, as the frame builds, wires and starts them.
//
// newServer builds a service only when its feature is configured; the route gates answer the
// feature's 503 code while it is not built. Each service names here the route handlers it owns
// and the loops it starts. A handler whose feature is not written yet answers 501
// `not_implemented` (services_pending.cc); a feature fills in its own handlers and state.
//
// Services are built once before the listener opens and never replaced; handlers run on many
// request threads at once, so each service guards its own mutable state.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/http/request.h"
#include "base/log.h"
#include "research/cmd/dovreld/api.h"
#include "research/cmd/dovreld/config.h"
#include "research/internal/dovrelapi/client.h"

namespace dovrel::dovreld {

// Returned by the start of a background loop: returns once that loop (or group) has ended.
using waitFunc = std::function<void()>;

using base::http::Request;

class resultsService;
class runService;

// Work copies, projects, placements, publishing, the doc space, lineage and method cards.
class workService {
 public:
  workService(const config& cfg, const workConfig& work, base::Logger log);

  // Starts the work-copy jobs under the loops' context.
  waitFunc startJobs(const base::Context& loops);

  // The one platform client of dovreld, shared by every service; set by newServer.
  dovrelapi::Client api;

  // Returns the caller's credential: the bearer token, or the login cookie when its shape is a
  // browser session and, for methods other than GET and HEAD, the Origin is allowed. A refusal is
  // an apiError (credential.h).
  base::Result<dovrelapi::Credential> credential(const Request& r) const;
  // Returns true iff a browser origin may act with the login cookie.
  bool originAllowed(std::string_view origin) const;

  // Hooks that newServer sets once the other services exist.
  std::function<base::Status(const base::Context&)> spaceHook;  // readies a doc space
  std::function<void()> uploadCleanup;                          // removes stale file-page uploads
  resultsService* results = nullptr;

  Answer handleList(Request& r);
  Answer handleSpaceStatus(Request& r);
  Answer handleCreate(Request& r);
  Answer handleLookup(Request& r);
  Answer handlePush(Request& r);
  Answer handleDelete(Request& r);
  Answer handlePublishCreate(Request& r);
  Answer handlePublishList(Request& r);
  Answer handleProjectCreate(Request& r);

  Answer handleLineageTree(Request& r);
  Answer handleLineageExport(Request& r);
  Answer handleLineageIssue(Request& r);
  Answer handleLineageDocs(Request& r);
  Answer handleThreadCreate(Request& r);
  Answer handleThreadState(Request& r);
  Answer handleExperimentCreate(Request& r);
  // runs is the run service, nullptr when runs are off.
  Answer handleExperimentState(Request& r, runService* runs);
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

  Answer handleCardOpen(Request& r);
  Answer handleCardCheck(Request& r);
  Answer handleCardList(Request& r);
  Answer handleCardView(Request& r);
  Answer handleCardProbes(Request& r);
  Answer handleCardVerify(Request& r);
  Answer handleCardNote(Request& r);

 private:
  const config* cfg_;        // the server's copy; outlives the service
  const workConfig* work_;   // the work-copy settings inside cfg_
  base::Logger log_;
};

class runService;

// Terminal sessions, Claude Code set-up and the network settings.
class sessionService {
 public:
  sessionService(const config& cfg, const termConfig& term, workService& work, base::Logger log);

  // The run service, or nullptr when runs are off; set by newServer.
  runService* runs = nullptr;

  // Takes over the holders still running from an earlier dovreld; never fails.
  void adopt();
  // Starts reconciling the live sessions with the platform's records.
  waitFunc startReconcile(const base::Context& loops);
  // Detaches every live session (their holders keep running), within two seconds.
  void shutdown();

  Answer handleCreate(Request& r);
  Answer handleList(Request& r);
  Answer handleClaudeSetup(Request& r);
  Answer handleClaudeSetupTerminal(Request& r);
  Answer handleSetupProxy(Request& r);
  Answer handleNetSettings(Request& r);
  Answer handlePutNetSettings(Request& r);
  Answer handleGet(Request& r);
  Answer handleContinue(Request& r);
  Answer handleEnd(Request& r);
  Answer handleClaudeSession(Request& r);
  Answer handleActivity(Request& r);
  Answer handleEndCheck(Request& r);
  Answer handleSessionContext(Request& r);
  Answer handleMessages(Request& r);
  Answer handleProjects(Request& r);
  Answer handleUpload(Request& r);
  Answer handleCardRegenerate(Request& r);

 private:
  const config* cfg_;
  const termConfig* term_;
  workService* work_;
  base::Logger log_;
};

class gpuService;
class runWatcher;

// Training runs. Without run settings a bare service only reads runs already on disk for the
// results.
class runService {
 public:
  // cfg is nullptr for the bare service.
  runService(const config& base, const runConfig* cfg, workService& work, base::Logger log);

  gpuService* gpu = nullptr;             // set by newServer
  std::unique_ptr<runWatcher> watch;     // the watcher, when runs are on

  Answer handlePull(Request& r);
  Answer handleList(Request& r);
  Answer handleGet(Request& r);
  Answer handleStop(Request& r);

 private:
  const config* base_;
  const runConfig* cfg_;  // nullptr for the bare service
  workService* work_;
  base::Logger log_;
};

// Watches runs on GPU machines: stalls, losses, finishes and pulls.
class runWatcher {
 public:
  runWatcher(runService& runs, gpuService* gpu, base::Logger log);

  // Starts the watcher loop.
  waitFunc start(const base::Context& loops);

 private:
  runService* runs_;
  gpuService* gpu_;  // nullptr when GPU machines are off
  base::Logger log_;
};

// GPU machines rented for sessions and work copies.
class gpuService {
 public:
  gpuService(const config& base, const gpuConfig& cfg, workService& work, base::Logger log);

  runWatcher* runWatch = nullptr;  // set by newServer when runs are on

  // Starts the loops gpu-reconcile, gpu-patrol and gpu-report.
  waitFunc startLoops(const base::Context& loops);

  Answer handleInstances(Request& r);
  Answer handleRelease(Request& r);
  Answer handlePowerOff(Request& r);
  Answer handleLeases(Request& r);
  Answer handleMine(Request& r);
  Answer handleReport(Request& r);
  Answer handleImages(Request& r);
  Answer handleForgetImage(Request& r);

 private:
  const config* base_;
  const gpuConfig* cfg_;
  workService* work_;
  base::Logger log_;
};

// The caller of a file-page route, as its gate established it.
struct fsCaller {};

// The team file page under <TeamRoot>/projects.
class fsService {
 public:
  fsService(workService& work, std::string root, base::Logger log);

  // Establishes the caller of a file-page request.
  base::Result<fsCaller> caller(Request& r);
  // Removes unfinished uploads older than a day.
  void cleanupUploads();

  Answer handleList(Request& r, const fsCaller& c);
  Answer handleMine(Request& r, const fsCaller& c);
  Answer handleSearch(Request& r, const fsCaller& c);
  Answer handleSave(Request& r, const fsCaller& c);
  Answer handleMkdir(Request& r, const fsCaller& c);
  Answer handleMove(Request& r, const fsCaller& c);
  Answer handleDelete(Request& r, const fsCaller& c);
  Answer handleUploadCreate(Request& r, const fsCaller& c);
  Answer handleUploadList(Request& r, const fsCaller& c);
  Answer handleUploadGet(Request& r, const fsCaller& c);
  Answer handleUploadChunk(Request& r, const fsCaller& c);
  Answer handleUploadFinish(Request& r, const fsCaller& c);
  Answer handleUploadDelete(Request& r, const fsCaller& c);

  // File streams: they write their answer; a returned error is written by their wrapper.
  base::Status serveRaw(base::http::ResponseWriter& w, Request& r, const fsCaller& c);
  base::Status serveZip(base::http::ResponseWriter& w, Request& r, const fsCaller& c);

 private:
  workService* work_;
  std::string root_;  // <TeamRoot>/projects
  base::Logger log_;
};

// Port previews of sessions.
class previewService {
 public:
  previewService(const previewConfig& cfg, workService& work, sessionService* term, base::Logger log);

  // Starts the preview loop.
  waitFunc startLoop(const base::Context& loops);
  // Serves a request for a preview host; name is the host's first label.
  void serve(std::string_view name, base::http::ResponseWriter& w, Request& r);

  Answer handleCreate(Request& r);
  Answer handleList(Request& r);
  Answer handleLogin(Request& r);
  Answer handleDelete(Request& r);

 private:
  const previewConfig* cfg_;
  workService* work_;
  sessionService* term_;  // nullptr when the terminal is off
  base::Logger log_;
};

// Metrics, summaries and reports of runs.
class resultsService {
 public:
  resultsService(workService& work, runService& runs, base::Logger log);

  Answer handleMetrics(Request& r);
  Answer handleReports(Request& r);

 private:
  workService* work_;
  runService* runs_;
  base::Logger log_;
};

// The home feed: what waits for the member and what runs.
class homeService {
 public:
  homeService(const config& cfg, workService& work, runService* runs, gpuService* gpu, base::Logger log);

  // Starts the home notifier loop.
  waitFunc startLoop(const base::Context& loops);

  Answer handleWaiting(Request& r);
  Answer handleRunning(Request& r);
  Answer handleSeen(Request& r);

 private:
  const config* cfg_;
  workService* work_;
  runService* runs_;  // nullptr when runs are off
  gpuService* gpu_;   // nullptr when GPU machines are off
  base::Logger log_;
};

}  // namespace dovrel::dovreld
