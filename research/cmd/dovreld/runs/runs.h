// Package runs: training runs. Run directories and their manifests, local and remote starts,
// queries, stops and pulls, and the run watcher that follows remote runs.
//
// Three objects, built in this order: runWatch (when runs are on; which machines carry live runs),
// runLookup (whenever work copies are on; reads the runs already on disk, for the end check,
// results, lineage and the home feed even while runs are off) and runService (when runs are on;
// it also tells a run's live state from its unit). Other features reach them only through
// interfaces of their own that the server implements over these.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "research/cmd/dovreld/core/core.h"
#include "research/cmd/dovreld/core/routes.h"
#include "research/cmd/dovreld/frame/api.h"
#include "research/cmd/dovreld/frame/run_config.h"
#include "research/cmd/dovreld/frame/term_config.h"
#include "research/internal/dovrelapi/run.h"
#include "research/internal/sysrun/sysrun.h"

namespace dovrel::dovreld::runs {

using core::caller;
using core::routeKit;
using core::routeList;
using core::waitFunc;

// The run watcher's memory of remote runs: which machines carry live runs and fresh starts. The
// watcher loop that fills it is started by the run service.
class runWatch {
 public:
  explicit runWatch(base::Logger log);
  runWatch(const runWatch&) = delete;
  runWatch& operator=(const runWatch&) = delete;

  // Returns true when a machine counts as busy for runs (a live run or a fresh start on it).
  bool busyInstance(std::string_view instanceID) const;
  // Returns true when the watcher knows a run on the machine.
  bool hasRun(std::string_view instanceID) const;
  // Returns the ids of the runs live on the machine.
  std::vector<std::string> activeRunsOn(std::string_view instanceID) const;

 private:
  base::Logger log_;
};

// The runs a query means: the projects whose outputs are searched, and the work copy and issue
// that the manifests must name (each ignored when empty; compared ignoring case).
struct runScope {
  std::vector<std::string> projects;
  std::string workCopyID;
  std::string issue;
};

// One run on disk: its manifest and its directory.
struct manifestDir {
  dovrelapi::Manifest m;
  std::string dir;
};

// Reads the runs on disk. Needs no run settings; safe from any thread.
class runLookup {
 public:
  runLookup(core::workService& core, base::Logger log);
  runLookup(const runLookup&) = delete;
  runLookup& operator=(const runLookup&) = delete;

  // Returns the runs of a scope in the order of their directories' names: every directory (no
  // link) below each project's outputs folder whose name is a run id, with its manifest, kept when
  // it names the scope's work copy and issue. A missing manifest leaves its run out silently, one
  // that cannot be read with the warning "runs: manifest skipped". Manifests are read again only
  // when their file changed.
  std::vector<manifestDir> listManifests(const runScope& scope) const;
  // Returns the active work copy of the caller's workspace whose directory holds cwd (through
  // links), with its checked path; it need not be the caller's own (workcopy_at.cc). A cwd that
  // is not a clean absolute path is 400 invalid_request, no such copy 404 not_found with message,
  // a registered path that breaks the naming rule 500 internal_error, a failed list as mapped.
  base::Result<std::pair<dovrelapi::WorkCopy, std::string>> workCopyAt(const base::Context& ctx,
                                                                       const dovrelapi::Caller& caller,
                                                                       const std::string& cwd,
                                                                       const std::string& message) const;

 private:
  // A manifest as it was read, with the stamp of its file then.
  struct cached {
    fileStamp stamp;
    dovrelapi::Manifest m;
  };
  // Returns the manifest of dir, from the cache while its file is unchanged.
  base::Result<dovrelapi::Manifest> read(const std::string& dir) const;

  core::workService* core_;
  base::Logger log_;
  mutable std::mutex mu_;
  mutable std::map<std::string, cached> manifests_;  // by manifest path; guarded by mu_
};

// Returns the manifest of a run directory, decoded and normalised. A missing file is the file
// system's not-exist error.
base::Result<dovrelapi::Manifest> readManifest(const std::string& dir);

// The inputs and answers of the run routes.
struct runsQuery {  // GET /dovrel/api/runs
  std::string cwd;
  std::string issue;
  std::string work_copy;
  std::string limit;
};
struct runQuery {  // GET /dovrel/api/runs/{id}
  std::string id;
  std::string cwd;
  std::string issue;
  std::string work_copy;
  std::string pull;
};
struct stopIn {  // POST /dovrel/api/runs/{id}/stop
  static constexpr bool kFromBody = true;
  std::string id;
  dovrelapi::RunLocator locator;
};
struct pullIn {  // POST /dovrel/api/runs/{id}/pull
  static constexpr bool kFromBody = true;
  std::string id;
  dovrelapi::PullRunRequest pull;
};
struct createIn {  // POST /dovrel/api/runs
  static constexpr bool kFromBody = true;
  dovrelapi::CreateRunRequest run;
};
// {"runs": [...]}
struct runList {
  std::vector<dovrelapi::Run> runs;
};
// {"run": ...}
struct runAnswer {
  dovrelapi::Run run;
};
// What a pull brought: {"files", "bytes"}.
struct pullCount {
  int64_t files = 0;
  int64_t bytes = 0;
};
// {"run": ..., "pulled": ...}
struct pullAnswer {
  dovrelapi::Run run;
  pullCount pulled;
};
const base::Record& recordOf(const runsQuery*);
const base::Record& recordOf(const runQuery*);
const base::Record& recordOf(const stopIn*);
const base::Record& recordOf(const pullIn*);
const base::Record& recordOf(const createIn*);
const base::Record& recordOf(const runList*);
const base::Record& recordOf(const runAnswer*);
const base::Record& recordOf(const pullCount*);
const base::Record& recordOf(const pullAnswer*);

class runService {
 public:
  runService(const runConfig& cfg, core::workService& core, runLookup& lookup, runWatch& watch, base::Logger log);
  runService(const runService&) = delete;
  runService& operator=(const runService&) = delete;

  // The runs on disk.
  const runLookup& lookup() const { return *lookup_; }
  // Returns the live state of a run: a remote run's recorded state; a local run "finished" when
  // its manifest says so, else "running" while its unit is active (and when the unit cannot be
  // asked, which is logged), else "finished" when the manifest read again says so (m is then
  // replaced by it), else "lost".
  std::string state(const base::Context& ctx, const std::string& dir, dovrelapi::Manifest& m) const;

  // Starts the run watcher loop.
  waitFunc startWatch(const base::Context& loops);

  // The routes (typed: see core/routes.h). A local start answers JSON, a remote start an NDJSON
  // stream: the start writes its own answer.
  base::Status handleRunCreate(const Request& r, const caller& c, const createIn& in, ResponseWriter& w);
  base::Result<pullAnswer> handlePull(const base::Context& ctx, const caller& c, const pullIn& in);
  base::Result<runList> handleList(const base::Context& ctx, const caller& c, const runsQuery& in);
  base::Result<runAnswer> handleGet(const base::Context& ctx, const caller& c, const runQuery& in);
  base::Result<runAnswer> handleStop(const base::Context& ctx, const caller& c, const stopIn& in);

 private:
  const runConfig* cfg_;
  core::workService* core_;
  runLookup* lookup_;
  runWatch* watch_;
  base::Logger log_;
  sysrun::Runner units_;  // the units of local runs
};

// Returns the routes of runs; s is null while runs are off.
routeList routes(const routeKit& k, runService* s);

}  // namespace dovrel::dovreld::runs
