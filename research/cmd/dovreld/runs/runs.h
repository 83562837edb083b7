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
#include "research/internal/fsperm/fsperm.h"
#include "research/internal/sysrun/sysrun.h"
#include "research/internal/project/project.h"
#include "research/internal/workcopy/layout.h"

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

// A registered work copy and its checked directory.
struct located {
  dovrelapi::WorkCopy copy;
  std::string path;
};

// A run found by its id: the manifest, the text of its file and the run directory.
struct foundRun {
  dovrelapi::Manifest m;
  std::string raw;
  std::string dir;
};

// The runs on disk: reading them for every feature that shows runs, rewriting their manifests and
// sending their index rows to the platform. Needs no run settings; safe from any thread.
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
  // links), with its checked path; it need not be the caller's own (core::workService::workCopyAt). A cwd that
  // is not a clean absolute path is 400 invalid_request, no such copy 404 not_found with message,
  // a registered path that breaks the naming rule 500 internal_error, a failed list as mapped.
  base::Result<std::pair<dovrelapi::WorkCopy, std::string>> workCopyAt(const base::Context& ctx,
                                                                       const dovrelapi::Caller& caller,
                                                                       const std::string& cwd,
                                                                       const std::string& message) const;

  // Rewrites the manifest of dir: change edits the record read from the file and answers whether
  // it changed anything (false writes nothing). Keys this version does not know are kept. One
  // rewrite of a directory at a time in this process, and under the file's lock, which the run
  // wrapper takes too. Answers the record as written; nothing is written on an error.
  base::Result<dovrelapi::Manifest> updateManifest(const std::string& dir,
                                                   const std::function<bool(dovrelapi::Manifest&)>& change);
  // Writes a whole new manifest into dir (the first write of a run); nothing of an earlier file
  // is kept.
  base::Status writeManifest(const std::string& dir, dovrelapi::Manifest m);

  // Sends the run's index row to the platform when its key (state, outcome, exit, signal, stall,
  // pull, remote files, machine, remote directory, lease, number of notes) differs from the one
  // last sent, or when force. Bounded by 10 s of its own, whatever ctx does; never fails its
  // caller: a failure is logged at warn once, then at debug until an upsert succeeds.
  void index(const base::Context& ctx, const dovrelapi::Manifest& m, const std::string& dir, const std::string& state,
             bool force);

  // As above with the message of the run routes, "没有找到包含当前目录的工作副本（<cwd>）。".
  base::Result<located> workCopyAt(const base::Context& ctx, const dovrelapi::Caller& caller,
                                   const std::string& cwd) const;
  // Returns the runs a locator means: exactly one of cwd (the work copy holding it), work_copy (a
  // registered copy of the caller's workspace) or issue (the runs of that issue in its managed
  // project; 422 not_managed otherwise). Its refusals are the routes' answers.
  base::Result<runScope> scope(const base::Context& ctx, const caller& c, const dovrelapi::RunLocator& where) const;
  // Returns the run with that id in the scope's projects, read afresh, whatever work copy or
  // issue started it. 404 not_found for an unknown id or one that is no run id, 500 for a
  // manifest that cannot be read.
  base::Result<foundRun> find(const runScope& scope, const std::string& id) const;

 private:
  // A manifest as it was read, with the stamp of its file then.
  struct cached {
    fileStamp stamp;
    dovrelapi::Manifest m;
  };
  // Returns the manifest of dir, from the cache while its file is unchanged.
  base::Result<dovrelapi::Manifest> read(const std::string& dir) const;
  // Returns the workspace of a run's index row: the one the platform last answered, else the
  // one of the run's work copy (then learnt); "" when neither is known.
  std::string workspaceID(const base::Context& ctx, const dovrelapi::Manifest& m) const;

  core::workService* core_;
  base::Logger log_;
  mutable std::mutex mu_;
  mutable std::map<std::string, cached> manifests_;  // by manifest path; guarded by mu_
  core::pathLocks mlocks_;                           // one manifest rewrite per run directory
  std::mutex imu_;
  std::map<std::string, std::string> indexed_;  // run id to the key last sent; guarded by imu_
  bool indexFailing_ = false;                   // the last upsert failed; guarded by imu_
};

// Returns the manifest of a run directory, decoded and normalised. A missing file is the file
// system's not-exist error.
base::Result<dovrelapi::Manifest> readManifest(const std::string& dir);
// Returns a manifest decoded from the text of its file, normalised.
base::Result<dovrelapi::Manifest> decodeManifest(std::string_view text);

// Passes the member who started the run, and of agents only the one that started it; else 403
// not_owner naming the starter or the calling agent.
base::Status mayStopRun(const dovrelapi::Caller& c, const dovrelapi::Manifest& m);
// Returns text trimmed and, beyond 300 characters, cut to 300 and "…": notes for people.
std::string limitNote(std::string_view text);

// A new run's id and directory.
struct runDir {
  std::string id;
  std::string dir;
};

// Returns a new run id for t: the local date, "-", the local time, "-", four random hex digits.
std::string newRunID(base::Time t);
// Returns t as run records write times: RFC 3339 in the local zone, whole seconds.
std::string runTime(base::Time t);
// Makes a new, empty run directory of project (mode 2770), the missing levels above it with the
// personal kind. An id whose directory exists already is drawn again, five times at most, then
// "no free run id".
base::Result<runDir> makeRunDir(const workcopy::Layout& layout, const base::Clock& clock, const std::string& project);
// Returns the file text of a manifest: two-space indentation, a final newline, the record's keys
// in their order, then the keys of previous (the file's text before) that the record lacks, with
// their values unchanged and sorted by name.
base::Result<std::string> marshalManifest(const dovrelapi::Manifest& m, std::string_view previous);
// Writes value as an indented JSON file with kind's file mode (personal: 0660; admin-only: 0600
// for a local run's env.json), the group left as the directory gives it. Equal content only has
// its mode fixed.
base::Status writeRunFile(const std::string& path, const nlohmann::ordered_json& value,
                          fsperm::Kind kind = fsperm::Kind::Personal);
// Returns the outcome of a run in a (live or recorded) state: a recorded success wins; lost is a
// failure; finished is a success with exit status 0, no signal and, for a remote run, a complete
// pull; other states have none.
std::optional<bool> outcomeOf(const dovrelapi::Manifest& m, std::string_view state);
// Returns the answer record of a run with its outcome filled in.
dovrelapi::Run runOf(const dovrelapi::Manifest& m, const std::string& dir, const std::string& state);
// Returns true iff an environment name looks secret: its upper case holds TOKEN, KEY, SECRET,
// PASSWORD, PASSWD or CREDENTIAL.
bool isSecretName(std::string_view name);
// Returns env with the value of every secret-looking name replaced by "REDACTED".
std::map<std::string, std::string> redactEnv(const std::map<std::string, std::string>& env);
// Returns the signal a shell exit code of 129-192 reports ("SIGKILL" for 137, "SIG5" for 133);
// "" for any other code.
std::string signalOf(int64_t exitCode);
// Gives everything below dir (links skipped) dir's group and the personal modes (2770 folders,
// 0660 files) after results were pulled in. Ignores every error.
void fixPulled(const std::string& dir);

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
  // Reads a body of up to 1 MiB: 400 invalid_request "请求内容太大。" beyond, and the run
  // route's own text for what is no JSON record (an empty body included).
  static base::Status readBody(Request& r, createIn* in);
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

// What a run start asks of the lineage: the method-card gate and the report of a started run.
class runLineage {
 public:
  virtual ~runLineage() = default;
  // Passes a run of the commit (with uncommitted changes when dirty) of an experiment issue,
  // with notes for the run; or refuses it (422 card_required).
  virtual base::Result<std::vector<std::string>> cardGate(const base::Context& ctx, const dovrelapi::Credential& cred,
                                                          const std::string& issueID, const std::string& commit,
                                                          bool dirty) = 0;
  // Reports the start of a run of an experiment issue; failures are the lineage's to log.
  virtual void runStarted(const base::Context& ctx, const dovrelapi::Credential& cred, const std::string& issueID) = 0;
};

// A checked run request: who asks, what, and the work copy it runs in.
struct runPrep {
  dovrelapi::Credential cred;
  dovrelapi::Caller c;
  dovrelapi::CreateRunRequest req;
  dovrelapi::WorkCopy wc;
  std::string wcPath;  // the work copy's checked directory
  std::string member;  // the work copy's owner
  std::string home;    // the service's home directory
};

// A prepared run: its first manifest (not written yet) and its new directory.
struct prepared {
  dovrelapi::Manifest m;
  std::string dir;
};

// What a local run's program environment is made of.
struct programEnvIn {
  std::map<std::string, std::string> request;  // the caller's environment
  std::string member, home, runID, runDir, workCopyPath, teamRoot, binDir;
  std::string addr;  // dovreld's listen address
  const workcopy::Projects& projects;
  const project::Project* project;  // the work copy's project; null when it has no file
};

// Returns the environment of a local run's program: the caller's, without the names a program
// never inherits (the service's key, terminal and session variables, ANTHROPIC_*, CLAUDE*,
// TALVORA_*, DOVREL_USES_*); the used projects' variables, and PYTHONPATH rebuilt as their
// directories followed by the caller's entries that are no stale used-project paths; HOME,
// USER, LOGNAME, C.UTF-8 locale unless set, a PATH when none, the run's id and directory,
// DOVRELD_URL and GIT_CEILING_DIRECTORIES.
std::map<std::string, std::string> programEnv(const programEnvIn& in);
// Returns true iff a PYTHONPATH entry is the main-branch checkout of a project below
// projectsDir (compared cleaned): a used project's path left from an earlier environment.
bool staleUsesPath(std::string_view projectsDir, std::string_view entry);
// Checks a run request: a command (no NUL), a name of at most 80 characters, environment names
// without "=" or NUL, values without NUL, 256 KiB of environment at most.
base::Status validateRunRequest(const dovrelapi::CreateRunRequest& req);

class runService {
 public:
  // addr is dovreld's listen address (programs call it back there); lineage may be null (every
  // run passes the card gate, and no start is reported).
  runService(const runConfig& cfg, core::workService& core, runLookup& lookup, runWatch& watch, base::Logger log,
             std::string addr = "", runLineage* lineage = nullptr);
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

  // The local start: checks, preparation, env.json and manifest.json, the unit; 201 with the run.
  base::Result<Reply> handleCreate(const base::Context& ctx, const caller& c, const dovrelapi::CreateRunRequest& req);
  // The checks of a start after its caller and body: the work copy holding cwd (the caller must
  // be its owner, or its agent), the request, cwd and the service's home.
  base::Result<runPrep> validateCreate(const base::Context& ctx, const caller& c,
                                       const dovrelapi::CreateRunRequest& req) const;
  // The preparation every start shares: card gate, run directory, manifest, snapshots of every
  // repository under the work copy's lock, main-branch commits and used projects. A refusal after
  // the directory was made removes it.
  base::Result<prepared> snapshotRun(const base::Context& ctx, const runPrep& p, bool remote);

 private:
  // Asks the lineage's card gate about the work copy's first repository; no gate without
  // commits, for smoke runs or while the lineage is not wired.
  base::Result<std::vector<std::string>> cardGate(const base::Context& ctx, const runPrep& p) const;
  // Returns the main-branch commit of p and of every project it uses, keyed "<name>/code", and a
  // note for each checkout that names none.
  std::pair<std::map<std::string, std::string>, std::vector<std::string>> mainBranches(
      const base::Context& ctx, const workcopy::Projects& projects, const project::Project* p) const;
  // Returns this machine's GPUs as nvidia-smi lists them (name, driver, memory); none without it.
  std::vector<std::string> gpuInfo(const base::Context& ctx) const;

  const runConfig* cfg_;
  core::workService* core_;
  runLookup* lookup_;
  runWatch* watch_;
  base::Logger log_;
  sysrun::Runner units_;  // the units of local runs
  std::string addr_;
  runLineage* lineage_;
};

// Returns the routes of runs; s is null while runs are off.
routeList routes(const routeKit& k, runService* s);

}  // namespace dovrel::dovreld::runs
