// Package runs: training runs. Run directories and their manifests, local and remote starts,
// queries, stops and pulls, and the run watcher that follows remote runs.
//
// Three objects, built in this order: runWatch (when runs are on; which machines carry live runs),
// runLookup (whenever work copies are on; reads the runs already on disk, for the end check,
// results, lineage and the home feed even while runs are off) and runService (when runs are on;
// it also tells a run's live state from its unit). Other features reach them only through
// interfaces of their own that the server implements over these.
#pragma once

#include <condition_variable>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "research/cmd/dovreld/core/core.h"
#include "research/cmd/dovreld/core/routes.h"
#include "research/cmd/dovreld/core/stream.h"
#include "research/cmd/dovreld/frame/api.h"
#include "research/cmd/dovreld/frame/run_config.h"
#include "research/cmd/dovreld/frame/term_config.h"
#include "research/internal/dovrelapi/gpu.h"
#include "research/internal/dovrelapi/run.h"
#include "research/internal/dovrelapi/work_copy.h"
#include "research/internal/dovrelapi/run_index.h"
#include "research/internal/fsperm/fsperm.h"
#include "research/internal/sysrun/sysrun.h"
#include "research/internal/project/project.h"
#include "research/internal/sshx/command.h"
#include "research/internal/sshx/sshx.h"
#include "research/internal/workcopy/layout.h"

namespace dovrel::dovreld::runs {

using core::caller;
using core::routeKit;
using core::routeList;
using core::waitFunc;

// The run watcher's memory of remote runs: which machines carry live runs and fresh starts, which
// starts are under way, the one slot per run that keeps a watcher step, a pull and a stop of the
// same run apart, and the count of tasks (the watcher loop, every remote start) that the
// service's shutdown waits for. The watcher loop that fills it is the run service's. Safe from
// any thread; its lock is held only around its own maps.
class runWatch {
 public:
  explicit runWatch(base::Logger log);
  runWatch(const runWatch&) = delete;
  runWatch& operator=(const runWatch&) = delete;

  // Returns true when a machine counts as busy for runs: before the first cycle stored its
  // findings every machine does; after, one with a live run or a fresh start.
  bool busyInstance(std::string_view instanceID) const;
  // Returns true when the watcher knows a run on the machine (a live run or a fresh start).
  bool hasRun(std::string_view instanceID) const;
  // Returns the ids of the runs live on the machine.
  std::vector<std::string> activeRunsOn(std::string_view instanceID) const;

  // Marks the start of run as under way in this process, and removes the mark.
  void beginStart(const std::string& run);
  void endStart(const std::string& run);
  // Returns true while the start of run is under way here.
  bool inProgress(const std::string& run) const;
  // Records that a program was just started on the machine at now.
  void noteRunning(const std::string& instanceID, base::Time now);

  // Gives the run's slot back; called exactly once by its holder.
  using releaseFunc = std::function<void()>;
  // Takes the run's slot, waiting until it is free or ctx ends (then ctx's error).
  base::Result<releaseFunc> acquire(const base::Context& ctx, const std::string& run);
  // Takes the run's slot only when it is free now.
  std::optional<releaseFunc> tryAcquire(const std::string& run);

  // Stores what a cycle that began at cycleStart found: the live runs per machine. Notes older
  // than the cycle's start are dropped.
  void store(std::map<std::string, std::vector<std::string>> runsOn, base::Time cycleStart);
  // Forgets run on the machine once it finished; a machine left without runs is free.
  void freeInstance(const std::string& instanceID, const std::string& run);
  // Replaces the live runs of each visited machine; a machine with none is free (note included).
  void keepLive(const std::map<std::string, std::vector<std::string>>& live);

  // Counts one task more, and one less; wait blocks until none is counted.
  void addTask();
  void doneTask();
  void wait() const;

 private:
  // Gives the run's slot back.
  void release(const std::string& run);

  base::Logger log_;
  mutable std::mutex mu_;  // guards every field below
  mutable std::condition_variable_any changed_;  // a slot was given back or a task ended
  bool cycled_ = false;
  std::map<std::string, std::vector<std::string>, std::less<>> runsOn_;  // busy machines and their runs
  std::map<std::string, base::Time, std::less<>> noted_;
  std::set<std::string> starts_;
  std::set<std::string> held_;  // the runs whose slot is taken
  int64_t tasks_ = 0;
};

// One GPU machine held for a remote run start: the GPU feature's side of the start, owned by the
// start thread, which calls close on every way out.
class runMachine {
 public:
  virtual ~runMachine() = default;
  // Leases a running machine for the run (choosing, creating or powering one on) and logs in to
  // it; phases and the instance frame go to s.
  virtual base::Status prepare(const base::Context& ctx, core::stream& s) = 0;
  // Returns the machine as the manifest records it (after prepare).
  virtual dovrelapi::RunInstance instance() const = 0;
  // What going onto the machine left: notes for the manifest, the environment set-up's results
  // and the first failure.
  struct synced {
    std::vector<std::string> notes;  // the data push's notes (when code and used projects went), then the set-up's
    bool envRan = false;
    std::string envHash;
    std::vector<std::string> envLockFiles;
    std::string envLog;  // the local copy of the set-up log, or ""
    std::optional<base::Error> err;
  };
  // Holding the machine's sync lock: the code, then the used projects, then the environment
  // set-up with its log copied to envLog.
  virtual synced sync(const base::Context& ctx, core::stream& s, const std::string& envLog) = 0;
  // Marks the lease active now; a failure is only logged.
  virtual void touch(const base::Context& ctx) = 0;
  // Runs one shell line on the open connection, keeping limit bytes of its output.
  virtual sshx::CommandResult output(const base::Context& ctx, const std::string& line, long limit) = 0;
  // The open connection and where it goes.
  virtual sshx::Conn& conn() = 0;
  virtual sshx::Target target() const = 0;
  // The machine's row as the preparation left it.
  virtual dovrelapi::GpuInstance row() const = 0;
  // The working directory on the machine that matches the run's cwd.
  virtual std::string remoteCwd() const = 0;
  // The used projects' variables on the machine and their PYTHONPATH entries.
  virtual std::pair<std::map<std::string, std::string>, std::vector<std::string>> usesEnv() const = 0;
  // The lease holder of the start.
  virtual std::string holder() const = 0;
  // Sets the used projects to ship (the run's, known once it is prepared).
  virtual void setUses(std::vector<dovrelapi::RunUse> uses) = 0;
  // Returns the environment recipe's script, hash and lock files when the work copy has one.
  virtual std::optional<dovrelapi::RunEnvSetup> recipe() const = 0;
  // Gives the claim on the machine back; the connection stays open.
  virtual void unclaim() = 0;
  // Closes the connection, then gives the claim back.
  virtual void close() = 0;
};

// What remote runs ask of the GPU feature; the server implements it over the GPU service.
class gpuMachines {
 public:
  virtual ~gpuMachines() = default;
  // What a run start asks of its machine.
  struct startParams {
    std::string cwd;
    std::vector<std::string> argv;
    std::string sessionID;
    std::string gpu;  // the GPU override, or ""
    std::map<std::string, std::string> env;
    int cols = 0;
    int rows = 0;
    std::vector<dovrelapi::RunUse> uses;
  };
  // Builds the machine use of a run start from the project's GPU settings; 422
  // gpu_not_configured, 400 or 422 gpu_spec_unknown for a bad override.
  virtual base::Result<std::unique_ptr<runMachine>> newRun(const base::Context& ctx, const caller& c,
                                                          const dovrelapi::WorkCopy& wc, const std::string& wcPath,
                                                          const startParams& p) = 0;
  // Returns the sum of the boot, SSH and environment time limits.
  virtual base::Duration prepareLimit() const = 0;
  // Returns the sum of the boot and SSH time limits.
  virtual base::Duration bootLimit() const = 0;
  // Returns the ping interval of streamed answers.
  virtual base::Duration pingEvery() const = 0;
  // Logs in to the machine of row with the service key, its host key checked against the row.
  virtual base::Result<std::unique_ptr<sshx::Conn>> dial(const base::Context& ctx, dovrelapi::GpuInstance& row,
                                                         const sshx::Target& t) = 0;
  // Runs one shell line on an open connection.
  virtual sshx::CommandResult output(const base::Context& ctx, sshx::Conn& c, const std::string& line,
                                     long limit) = 0;
  // Copies the remote directory src of the machine into dst with the exclude rules (rsync over
  // ssh with the machine's known host key); returns rsync's statistics.
  virtual base::Result<std::string> pull(const base::Context& ctx, const sshx::Target& t,
                                         const dovrelapi::GpuInstance& row, const std::string& src,
                                         const std::string& dst, const std::vector<std::string>& excludes,
                                         base::Duration timeout) = 0;
  // Asks the rental service for the machine's status.
  virtual base::Result<std::string> status(const base::Context& ctx, const dovrelapi::GpuInstance& row) = 0;
  // Returns true iff the rental service said the machine does not exist.
  virtual bool absent(const base::Error& err) const = 0;
  // Records a status on the row; a failure is only logged.
  virtual void observe(const base::Context& ctx, dovrelapi::GpuInstance& row, const std::string& status) = 0;
  // Closes the open lease of a machine found gone (reason instance_lost), under the allocation
  // lock; a failure is only logged.
  virtual void closeLost(const base::Context& ctx, const dovrelapi::GpuInstance& row) = 0;
  // Counts one result pull from the machine; the returned function ends it once.
  virtual std::function<void()> beginPull(const std::string& instanceID) = 0;
  // Waits d on the service's clock; the context's error when it ends first.
  virtual base::Status sleep(const base::Context& ctx, base::Duration d) = 0;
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
  // when their file changed. A context that ends stops the reading: the runs read so far are
  // returned.
  std::vector<manifestDir> listManifests(const runScope& scope,
                                         const base::Context& ctx = base::Context::Background()) const;
  // Returns at most limit runs of a scope, newest first (by directory name, which starts with
  // the run's start time; equal names in the order of the scope's projects), kept by the same
  // rules as listManifests. Reads only the manifests it needs, so a list of the newest runs
  // costs the same among a hundred runs or twenty thousand.
  std::vector<manifestDir> newestManifests(const runScope& scope, size_t limit) const;
  // A run directory and the stamp of its manifest file.
  struct runFile {
    std::string dir;
    fileStamp stamp;
  };
  // Returns the run directories of a scope that hold a manifest file, in listManifests' order,
  // with the file's stamp, reading no manifest: those found before ctx ended.
  std::vector<runFile> runFiles(const runScope& scope, const base::Context& ctx) const;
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
  // caller: a failure is logged at warn once, then at debug until an upsert succeeds. Returns
  // true when the platform's row is the one of this key (sent now or before).
  bool index(const base::Context& ctx, const dovrelapi::Manifest& m, const std::string& dir, const std::string& state,
             bool force);
  // Forgets the keys last sent of the runs whose ids are not in runIDs (the runs a whole watcher
  // cycle found on disk), so that runs removed from disk leave nothing behind; a run that comes
  // back is sent again at its next index.
  void keepIndexed(const std::set<std::string, std::less<>>& runIDs);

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
  // A run directory's name below the outputs folder of the scope's project-th project.
  struct runName {
    size_t project;
    std::string outputs;
    std::string name;
  };
  // Returns every name of a run directory in the scope's projects, in no order.
  std::vector<runName> runNames(const runScope& scope) const;
  // Returns them by project, in the scope's order, and by name.
  std::vector<runName> namesInOrder(const runScope& scope) const;
  // Returns the directory of n when it is one (not a link), else none.
  static std::optional<std::string> dirOf(const runName& n);
  // Returns the run of n with its manifest when the scope keeps it (listManifests' rules).
  std::optional<manifestDir> kept(const runScope& scope, const runName& n) const;

  // A manifest as it was read, with the stamp of its file then and its place in recent_.
  struct cached {
    fileStamp stamp;
    dovrelapi::Manifest m;
    std::list<std::string>::iterator used;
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
  mutable std::list<std::string> recent_;            // its paths, the last used first; guarded by mu_
  core::pathLocks mlocks_;                           // one manifest rewrite per run directory
  std::mutex imu_;
  std::map<std::string, std::string> indexed_;  // run id to the key last sent; guarded by imu_
  bool indexFailing_ = false;                   // the last upsert failed; guarded by imu_
};

// Returns true iff an index row's directory is <team root>/projects/<row's project>/outputs/<row's
// run id>, its links resolving inside the team root: only then are the row's files read.
bool ownRunDir(const workcopy::Layout& layout, const dovrelapi::RunIndex& row);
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
  static constexpr size_t kBodyLimit = 1 << 20;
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
  std::string home;    // the service's home directory (Git's)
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
  // The watcher's pauses and limits; tests shorten them.
  struct timings {
    base::Duration stopWait = std::chrono::seconds(30);   // after TERM, before KILL
    base::Duration stopPoll = std::chrono::seconds(1);    // between checks that the program is gone
    base::Duration peekDelay = std::chrono::seconds(3);   // before a fresh remote program is looked at
    base::Duration dialTimeout = std::chrono::seconds(30);
  };

  // addr is dovreld's listen address (programs call it back there); lineage may be null (every
  // run passes the card gate, and no start is reported); gpu is null while GPU machines are off
  // (every run is local, and the watcher reaches no machine).
  runService(const runConfig& cfg, core::workService& core, runLookup& lookup, runWatch& watch, base::Logger log,
             std::string addr = "", runLineage* lineage = nullptr, gpuMachines* gpu = nullptr);
  runService(const runService&) = delete;
  runService& operator=(const runService&) = delete;

  // The runs on disk.
  const runLookup& lookup() const { return *lookup_; }
  // Returns the live state of a run: a remote run's recorded state; a local run "finished" when
  // its manifest says so, else "running" while its unit is active (and when the unit cannot be
  // asked, which is logged), else "finished" when the manifest read again says so (m is then
  // replaced by it), else "lost".
  std::string state(const base::Context& ctx, const std::string& dir, dovrelapi::Manifest& m) const;

  // Starts the run watcher loop; the wait function also waits for the remote starts under way,
  // which the end of loops interrupts.
  waitFunc startWatch(const base::Context& loops);
  // Sets the watcher's pauses (tests, before any work).
  void setTimings(timings t) { timings_ = t; }

  // Indexes again, with force, every run of issueID that the platform lists as starting or
  // running in the workspace, from its manifest and its live state; rows whose directory is not
  // the run's own are passed over. Failures are logged.
  void refreshIssueRuns(const base::Context& ctx, const std::string& workspaceID, const std::string& issueID);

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
  // the directory was made removes it. The card gate's Git, the wait for the copy's lock with
  // the snapshots, and the main branches' heads each end at the Git deadline; ctx bounds the
  // whole.
  base::Result<prepared> snapshotRun(const base::Context& ctx, const runPrep& p, bool remote);

  // Remote runs.

  // The remote start: checks and preparation as for a local run, the manifest "starting", then a
  // stream that a start thread feeds until it ends with the run or an error. The start goes on
  // when the client leaves. Refusals before the stream are returned.
  base::Status serveRemoteCreate(const Request& r, const caller& c, const createIn& in, ResponseWriter& w);
  // One watcher cycle over every run of every project.
  void cycle(const base::Context& ctx);
  // One probe of a running remote run over an open connection to its machine; the caller holds
  // the run's slot.
  void step(const base::Context& ctx, sshx::Conn& conn, dovrelapi::GpuInstance& row, const std::string& dir,
            const sshx::Target& t);
  // Pulls the remote run directory into dir with the exclude rules; logs a failure.
  base::Result<std::string> pullStats(const base::Context& ctx, const sshx::Target& t,
                                      const dovrelapi::GpuInstance& row, const dovrelapi::Manifest& m,
                                      const std::string& dir, const std::vector<std::string>& excludes);
  // Lists the files of the remote directory that are not in dir with the same size, sorted,
  // at most 1000 (then truncated).
  base::Result<std::pair<std::vector<dovrelapi::RemoteOnlyFile>, bool>> inventory(const base::Context& ctx,
                                                                                 sshx::Conn& conn,
                                                                                 const std::string& remoteDir,
                                                                                 const std::string& dir);
  // Returns the machine row of a run's manifest (released rows included), or none.
  base::Result<std::optional<dovrelapi::GpuInstance>> instanceRow(const base::Context& ctx,
                                                                  const dovrelapi::Manifest& m) const;
  // Pulls a running remote run before it is read; silent on every failure.
  void pullNow(const base::Context& ctx, const dovrelapi::Manifest& m, const std::string& dir);
  // Stops a remote run: TERM to its process group, KILL after the stop wait, then one watcher
  // step; answers the run as the file reads afterwards.
  base::Result<runAnswer> stopRemote(const base::Context& ctx, const caller& c, const foundRun& f);

 private:
  // The start thread's work, and how it fails.
  struct startState;
  void remoteStart(const base::Context& ctx, startState& st);
  // Returns the text of the start's run.sh for the remote run directory rdir and working
  // directory rcwd.
  std::string runScript(const startState& st, const std::string& rdir, const std::string& rcwd) const;
  // Refuses (400) a start whose scripts would not fit the one shell line that writes them.
  base::Status scriptsFit(const startState& st) const;
  dovrelapi::RemoteFrame failStart(const base::Context& ctx, startState& st, const base::Error& err);
  // The watcher's parts.
  void watchInstance(const base::Context& ctx, const std::optional<dovrelapi::GpuInstance>& row,
                     const std::vector<manifestDir>& group);
  void finish(const base::Context& ctx, sshx::Conn& conn, dovrelapi::GpuInstance& row, const std::string& dir,
              const dovrelapi::Manifest& m, const sshx::Target& t, std::optional<int64_t> exit,
              std::optional<int64_t> heartbeat);
  void unreachable(const base::Context& ctx, dovrelapi::GpuInstance& row, const std::vector<manifestDir>& group,
                   const base::Error& dialErr);
  void lose(const base::Context& ctx, const std::string& dir, const std::string& reason);
  void interrupted(const base::Context& ctx, const std::string& dir);
  void touchLease(const base::Context& ctx, const dovrelapi::Manifest& m);
  // Looks at one run of a cycle that is not live on a machine (those are added to groups);
  // returns true when the run needs no more of the watcher while its manifest stays unchanged:
  // it ended and the platform's row says so.
  bool watchRun(const base::Context& ctx, manifestDir r, base::Time now,
                std::map<std::string, std::vector<manifestDir>>& groups, std::vector<std::string>& order);
  // The age after which a start without a process counts as interrupted.
  base::Duration startDeadline() const;
  base::Result<std::unique_ptr<sshx::Conn>> dial(const base::Context& ctx, dovrelapi::GpuInstance& row,
                                                 sshx::Target* t);
  // Asks the lineage's card gate about the work copy's first repository; no gate without
  // commits, for smoke runs or while the lineage is not wired. Its Git ends at the Git
  // deadline, which answers the start's failed snapshot (422 snapshot_failed): the snapshot
  // would wait for the same Git.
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
  gpuMachines* gpu_;  // null while GPU machines are off
  timings timings_;
  base::Context life_ = base::Context::Background();  // the loops' context once the watcher started
  // The watcher thread's own: by run directory, the stamp of the manifest of each run that needs
  // no more work while the file keeps it, so that a cycle reads only the runs that may change.
  std::map<std::string, fileStamp> settled_;
};

// Returns the text of a remote run's run.sh: the run's environment, the used projects and the
// run's own variables, then the program in the working directory with its output in output.log,
// a heartbeat every 60 s and its exit status in .exit-code (97 when the directory is missing).
std::string wrapperScript(const std::string& dir, const std::string& dataRoot, const std::string& runID,
                          const dovrelapi::WorkCopy& wc, const std::string& cwd, const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& usesVars, const std::vector<std::string>& usesPaths);
// Returns the text of .env.sh: one export line per variable, names sorted, values quoted.
std::string envScript(const std::map<std::string, std::string>& env);
// Returns the one shell line that writes .env.sh (only for a non-empty env, private) and run.sh
// (executable) into dir.
std::string scriptsLine(const std::string& dir, const std::map<std::string, std::string>& env,
                        const std::string& script);
// Returns the shell line that starts run.sh of dir in a session of its own and prints its pid.
std::string startCmd(const std::string& dir);
// Returns text single-quoted for a shell.
std::string singleQuote(std::string_view text);
// Returns the probe line of a remote run: exit code, heartbeat and whether pid lives.
std::string probeCmd(const std::string& remoteDir, int64_t pid);
// Returns the shell line that prints "alive" while pid runs. A process that ended but that
// nobody reaped (a machine whose first process reaps no orphans) answers kill -0 yet is gone.
std::string aliveCmd(int64_t pid);
// What a probe found.
struct probeResult {
  std::optional<int64_t> exit;
  std::optional<int64_t> heartbeat;  // unix seconds
  bool alive = false;
};
probeResult parseProbe(std::string_view output);
// Returns "<n> 分钟" for a whole number of minutes, else the duration's usual text.
std::string durationText(base::Duration d);
// Records one pull's outcome in m (final: the watcher's last pull of a finished run).
void applyPull(dovrelapi::Manifest& m, const std::optional<base::Error>& err, bool final, base::Time now);
// Returns the short text of a pull failure: rsync's last error line ("超时：" first when it ran
// out of time), else the error's text.
std::string pullErrorText(const base::Error& err);
// Returns the first match's number of an rsync statistics pattern, thousands commas removed.
int64_t statsNumber(std::string_view pattern, std::string_view text);
// Turns m into a failed finish with note.
void finishFailed(dovrelapi::Manifest& m, std::string_view note, base::Time now);
// The pull excludes that every pull passes first.
const std::vector<std::string>& fixedPullExcludes();

// Returns the routes of runs; s is null while runs are off.
routeList routes(const routeKit& k, runService* s);

}  // namespace dovrel::dovreld::runs
