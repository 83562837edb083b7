// Package gpu: GPU machines rented for sessions, work copies and runs. The GPU service with its
// three loops (gpu-reconcile, gpu-patrol, gpu-report), the routes of machines, leases and images,
// and the remote commands that run on a machine.
//
// The GPU service is built when GPU machines are configured. What it asks of the runs on its
// machines comes through runActivity, which the server implements over the run watcher.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/log.h"
#include "research/cmd/dovreld/core/core.h"
#include "research/cmd/dovreld/core/routes.h"
#include "research/cmd/dovreld/core/stream.h"
#include "research/cmd/dovreld/frame/api.h"
#include "research/cmd/dovreld/frame/gpu_config.h"
#include "research/internal/dovrelapi/gpu.h"
#include "research/internal/dovrelapi/remote.h"
#include "research/cmd/dovreld/gpu/ssh.h"
#include "research/internal/autodl/catalog.h"
#include "research/internal/autodl/client.h"
#include "research/internal/dovrelapi/run.h"
#include "research/internal/dovrelapi/work_copy.h"
#include "research/internal/dvcpush/dvcpush.h"
#include "research/internal/envrecipe/envrecipe.h"
#include "research/internal/project/project.h"

namespace dovrel::dovreld::gpu {

using core::cancelOnExit;
using core::caller;
using core::noInput;
using core::routeKit;
using core::routeList;
using core::waitFunc;

// What GPU machines ask of the runs on them: the run watcher's memory of live runs.
class runActivity {
 public:
  virtual ~runActivity() = default;
  // Returns true when a machine counts as busy for runs (a live run or a fresh start on it).
  virtual bool busyInstance(std::string_view instanceID) const = 0;
  // Returns true when the watcher knows a run on the machine.
  virtual bool hasRun(std::string_view instanceID) const = 0;
  // Returns the ids of the runs live on the machine.
  virtual std::vector<std::string> activeRunsOn(std::string_view instanceID) const = 0;
  // Returns the manifest of run id in project; 404 not_found "找不到运行 %s。" when there is none.
  virtual base::Result<dovrelapi::Manifest> findRun(const std::string& project, const std::string& id) const = 0;
};

// The rental client as the GPU service uses it (tests hand in their own).
using autodlAPI = autodl::API;

// One machine's memory in this process, keyed by its row id; made on first use, never removed.
struct instState {
  int64_t claims = 0;  // remote commands, run starts and data pushes holding it now (under imu)
  int64_t pulls = 0;   // result pulls from it now (under imu)
  std::mutex syncMu;   // held while code, used projects, data or the environment go onto it
};

// What a use of a machine is for; it changes only the choice among the holder's own machines.
enum callMode {
  callRun = 0,      // a remote run start
  callCommand = 1,  // a remote command
  callPush = 2,     // an explicit data push
};

// What a data push copies and where it links it.
struct dataTree {
  std::string local;    // the tree's directory here: a work copy's path or an exported tree
  std::string remote;   // where its outputs are linked on the machine
  std::string project;  // the project it belongs to; texts name it when it is not the call's
  std::optional<std::vector<std::string>> repos;  // directories to walk; none: the whole tree
};

// Where a data push keeps its files for one machine on this side.
struct pushFiles {
  std::string known;  // the machine's known-hosts file, written
  std::string stage;  // the directory objects are staged in before their copy
};

// An output that a data push cannot place, with the texts that explain it.
struct dataMissing {
  dvcpush::Out out;
  std::string object;   // the absent object, or the output's own for a configuration problem
  std::string message;  // for the output's frame
  std::string note;     // for people, kept with a remote run
};

// One use of a machine by a remote command, a remote run start or a data push, owned by the
// thread that serves it. The steps it passes through fill it in order: the machine and its lease,
// the connection, then what went onto the machine.
struct remoteCall {
  core::caller caller;          // the authenticated caller
  dovrelapi::WorkCopy wc;       // the caller's work copy that holds cwd
  std::string wcPath;           // its registered path on this machine
  std::string cwd;              // the caller's directory
  project::GPU gpu;             // the project's gpu section
  std::vector<autodl::Spec> specs;  // machine specs to try, in order
  int64_t amount = 1;           // GPUs per machine
  std::string image;            // image of a new machine
  int64_t cuda = 118;           // lowest CUDA version, times ten
  int64_t idle = 1;             // idle minutes of a new lease
  std::string holder;           // "session:<id>" or "workcopy:<id>"
  std::vector<std::string> argv;
  base::Duration timeout{};     // limit of a remote command; 0 otherwise
  int cols = 0;
  int rows = 0;
  bool sync = false;            // bring the code up to date
  bool overridden = false;      // the specs come from the request's GPU override
  std::map<std::string, std::string> env;

  // The environment set-up: inputs and results.
  bool envRan = false;
  std::string envHash;
  envrecipe::Recipe recipe;
  std::string base;                              // the image before a saved image replaced it
  std::optional<dovrelapi::GpuImage> imageRow;   // the saved image behind image
  std::string envLog;                            // local copy of the set-up log; empty: none
  std::vector<std::string> envLockFiles;
  std::string envLogWritten;
  std::vector<std::string> envNotes;

  callMode mode = callRun;
  std::string region;
  std::string machine;  // machine named by the caller
  std::string runRef;   // run named by the caller
  std::string runInst;  // and the machine that run was started on

  std::function<void()> release;  // gives the current claim back; empty when none is held
  bool shared = false;            // another call or run uses the machine
  dovrelapi::GpuInstance inst;    // the chosen machine
  dovrelapi::GpuLease lease;      // and its lease
  bool created = false;           // the machine was created for this call
  bool poweredOn = false;         // or powered on for it
  std::unique_ptr<sshConn> conn;  // the open connection; closed when the call ends
  sshx::Target target;
  std::vector<std::string> dataNotes;
  std::vector<dovrelapi::RunUse> uses;  // used projects to ship

  // Returns true when the caller named a machine or a run.
  bool named() const { return !machine.empty() || !runInst.empty(); }
  // Gives the claim back, if one is held; a second call does nothing.
  void unclaim();
};

// An entry of the unclaimed lists: a rental machine or image with the prefix but without a row.
struct platformItem {
  std::string UUID;
  std::string Name;
  std::string Status;
  int64_t GpuAmount = 0;
  int64_t Size = 0;  // images: bytes
};
const base::Record& recordOf(const platformItem*);

// Returns the caller when it is a member whose workspace role is owner or admin; agents and
// everyone else get 403 forbidden. The caller check of every admin GPU route.
base::Result<caller> requireGPUAdmin(core::workService& core, const Request& r);
// Returns true iff the first value of the query parameter, trimmed and lower-cased, is 1, yes
// or true.
bool queryBool(const Request& r, std::string_view key);
// The same rule for a value already read: trimmed and lower-cased, 1, yes or true.
bool yesValue(std::string_view v);
// Returns the 502 platform_error of a failed rental operation; what names it in Chinese.
apiError platformError(std::string_view what, const base::Error& err);
// Returns the short note a machine row keeps of a rental failure.
std::string platformNote(const base::Error& err);
// Returns true iff the rental service said the machine does not exist.
bool isAbsent(const base::Error& err);
// Returns true iff the rental service refused a power-off of a machine already off.
bool isAlreadyStopped(const base::Error& err);
// Returns the text trimmed and cut to 300 characters plus "…".
std::string limitNote(std::string_view text);

// The inputs and answers of the GPU routes.
struct instancesQuery {  // GET /dovrel/api/gpu/instances
  std::string include_released;
  std::string live;
};
struct machineIn {  // POST /dovrel/api/gpu/instances/{id}/release and /power-off
  static constexpr bool kFromBody = true;
  std::string id;
  bool force = false;
};
struct imagesQuery {  // GET /dovrel/api/gpu/images
  std::string all;
  std::string live;
};
struct forgetIn {  // POST /dovrel/api/gpu/images/{id}/forget
  static constexpr bool kFromBody = true;
  std::string id;
  std::string note;
};
struct mineQuery {  // GET /dovrel/api/gpu/mine
  std::string cwd;
  std::string session_id;
};
struct reportIn {  // POST /dovrel/api/gpu/report
  static constexpr bool kFromBody = true;
  bool send = false;
};
struct remoteIn {  // POST /dovrel/api/remote
  static constexpr bool kFromBody = true;
  dovrelapi::RemoteRequest req;
  static constexpr size_t kBodyLimit = 1 << 20;
  // Reads a body of up to 1 MiB: 400 invalid_request "请求内容太大。" beyond.
  static base::Status readBody(Request& r, remoteIn* in);
};
// The machines of the workspace with what the rental service says besides.
struct instancesAnswer {
  // Each machine row with its open lease ("lease") and the rental's view of it ("platform"),
  // both null when there is none.
  nlohmann::ordered_json instances;
  nlohmann::ordered_json unclaimed;  // the rental's machines no row names
  nlohmann::ordered_json balance;    // the account balance, or null
  std::string prefix;
  std::string checked_at;
};
struct leasesAnswer {
  std::vector<dovrelapi::GpuLease> leases;
};
// A machine released or powered off.
struct machineAnswer {
  dovrelapi::GpuInstance instance;
  bool lease_closed = false;
};
struct imagesAnswer {
  // Each image row with the rental's view of it ("platform", or null) and the number of live
  // machines made from it ("instances").
  nlohmann::ordered_json images;
  nlohmann::ordered_json unclaimed;
  std::string prefix;
  std::string checked_at;
};
struct imageAnswer {
  dovrelapi::GpuImage image;
};
struct reportAnswer {
  nlohmann::ordered_json reports;
  bool sent = false;
  int64_t stale_days = 0;
};
// A run named in a power-off refusal.
struct busyRun {
  std::string run_id;
  std::string name;
  std::string issue;
};
const base::Record& recordOf(const busyRun*);
const base::Record& recordOf(const instancesQuery*);
const base::Record& recordOf(const machineIn*);
const base::Record& recordOf(const imagesQuery*);
const base::Record& recordOf(const forgetIn*);
const base::Record& recordOf(const mineQuery*);
const base::Record& recordOf(const reportIn*);
const base::Record& recordOf(const remoteIn*);
const base::Record& recordOf(const instancesAnswer*);
const base::Record& recordOf(const leasesAnswer*);
const base::Record& recordOf(const machineAnswer*);
const base::Record& recordOf(const imagesAnswer*);
const base::Record& recordOf(const imageAnswer*);
const base::Record& recordOf(const reportAnswer*);

// One weekly report of a workspace's ready machines.
struct poolReport {
  std::string workspace_id;  // lower case
  std::string title;
  std::string body;
  std::string severity;  // info or attention
  int64_t instances = 0;
  int64_t stale = 0;     // stopped for StaleDays or more
};
const base::Record& recordOf(const poolReport*);

// When each workspace (lower-case id) last got a weekly report and a low-balance notice.
struct reportState {
  std::map<std::string, base::Time> weekly;
  std::map<std::string, base::Time> balance;
};

// What a remote command or run start asks of its call.
struct callParams {
  std::string cwd;
  std::vector<std::string> argv;
  std::string sessionID;
  std::string gpu;  // the GPU override "<spec>[:<count>]", or empty
  std::map<std::string, std::string> env;
  int cols = 0;
  int rows = 0;
  base::Duration timeout{};
  bool sync = false;
};

// One read of what the machine choice decides over.
struct allocView {
  std::vector<dovrelapi::GpuLease> leases;                  // open leases, as listed
  std::vector<dovrelapi::GpuInstance> rows;                 // machines not released, as listed
  std::map<std::string, dovrelapi::GpuInstance> byID;       // over rows
  std::map<std::string, dovrelapi::GpuLease> leased;        // machine id to its active or idle lease
  std::vector<dovrelapi::GpuImage> imgs;                    // saved images not deleted
  std::map<std::string, dovrelapi::GpuImage> saving;        // machine id to the image saved from it
};

// The GPU service: the configuration, the rental client, and what this process remembers of the
// machines between requests. Its methods may be called from several threads.
//
// Locks, in order: a machine's syncMu, then alloc, then imu (or the run watcher's own); lmu
// alone. imu and lmu are held only around map and counter access, never across a call.
class gpuService {
 public:
  // The pauses of the wait loops; tests shorten them.
  struct timings {
    base::Duration pollEvery = std::chrono::seconds(5);     // between status queries while waiting
    base::Duration powerOnWait = std::chrono::seconds(10);  // before a refused power-on is retried
    base::Duration sshRetry = std::chrono::seconds(5);      // between SSH attempts while connecting
    base::Duration pingEvery = std::chrono::seconds(15);    // keep-alive frames of streamed answers
    base::Duration stopTimeout = std::chrono::minutes(2);   // release: wait for a powered-off machine
    base::Duration recentUse = std::chrono::minutes(2);     // a lease this fresh counts as in use
    base::Duration pendingGrace = std::chrono::minutes(10); // pending_create before reconcile gives up
  };

  // runs is the run watcher's view, or null when runs are off (the service then runs without).
  // rental is the rental client; null builds the real one from cfg.
  gpuService(const gpuConfig& cfg, core::workService& core, const runActivity* runs, base::Logger log,
             std::unique_ptr<autodlAPI> rental = nullptr);
  gpuService(const gpuService&) = delete;
  gpuService& operator=(const gpuService&) = delete;

  // Starts the loops gpu-reconcile, gpu-patrol and gpu-report; their context becomes the
  // service's life.
  waitFunc startLoops(const base::Context& loops);
  // Returns the context that ends when the service stops (one that never ends before the loops
  // start). Data pushes end with it.
  base::Context life() const { return life_; }

  // The routes (typed: see core/routes.h). A remote command is answered as an NDJSON stream.
  base::Result<instancesAnswer> handleInstances(const base::Context& ctx, const caller& c, const instancesQuery& in);
  base::Result<machineAnswer> handleRelease(const base::Context& ctx, const caller& c, const machineIn& in);
  base::Result<machineAnswer> handlePowerOff(const base::Context& ctx, const caller& c, const machineIn& in);
  base::Result<leasesAnswer> handleLeases(const base::Context& ctx, const caller& c, const noInput& in);
  base::Result<dovrelapi::GpuMine> handleMine(const base::Context& ctx, const caller& c, const mineQuery& in);
  base::Result<reportAnswer> handleReport(const base::Context& ctx, const caller& c, const reportIn& in);
  base::Result<imagesAnswer> handleImages(const base::Context& ctx, const caller& c, const imagesQuery& in);
  base::Result<imageAnswer> handleForgetImage(const base::Context& ctx, const caller& c, const forgetIn& in);
  base::Status handleRemote(const Request& r, const caller& c, const remoteIn& in, ResponseWriter& w);

  // Machine bookkeeping; a machine is its row id.

  // Returns the machine's memory, made when missing.
  instState& inst(const std::string& id);
  // Counts one claim on the machine; the returned function takes it back once, however often
  // it is called.
  std::function<void()> claim(const std::string& id);
  // Gives back call's current claim, if any, and claims id for it instead.
  void claimFor(remoteCall& call, const std::string& id);
  // Counts one result pull from the machine; the returned function ends it once.
  std::function<void()> beginPull(const std::string& id);
  // Returns the current counts (0 for a machine never seen).
  int64_t claims(const std::string& id) const;
  int64_t pulling(const std::string& id) const;
  // Returns true when a claim or a pull is counted on the machine, or the run watcher holds it
  // busy. Costs no request: asked many times per patrol and allocation.
  bool instBusy(const std::string& id) const;

  // Rows and leases on the platform server.

  // Returns the open (active or idle) lease of the machine, or none.
  base::Result<std::optional<dovrelapi::GpuLease>> openLeaseOf(const base::Context& ctx, const std::string& id) const;
  // Closes the lease with reason; returns false for no lease, or one the platform no longer
  // knows (404) or lets close (409). The caller's copy is updated on success.
  base::Result<bool> closeLease(const base::Context& ctx, dovrelapi::GpuLease* lease, std::string_view reason) const;
  // Records that a machine is gone for good; the caller's row becomes the platform's.
  base::Status markReleased(const base::Context& ctx, dovrelapi::GpuInstance& row, std::string_view note) const;
  // Records a note on a machine row; only logs a failure.
  void setNote(const base::Context& ctx, dovrelapi::GpuInstance& row, std::string_view note) const;
  // Records what the rental service says of a machine, adding the running time since the last
  // observation; the caller's row becomes the platform's.
  base::Status observe(const base::Context& ctx, dovrelapi::GpuInstance& row, const std::string& status) const;
  // observe, whose failure is only logged.
  void observeQuiet(const base::Context& ctx, dovrelapi::GpuInstance& row, const std::string& status) const;
  // The machine of one use: choice, lease, creation, power-on and boot wait.

  // Leases a running machine for the call: on success inst, lease and the claim are set and
  // created and poweredOn tell what this call did. The caller releases the claim in every case.
  base::Status prepareInstance(const base::Context& ctx, remoteCall& call, core::stream& s);
  // Chooses and leases a machine and powers it on, under alloc; returns the rental status.
  base::Result<std::string> allocate(const base::Context& ctx, remoteCall& call, core::stream& s,
                                     std::set<std::string>& tried);
  // Reads the open leases, the machines and the images.
  base::Result<allocView> readAlloc(const base::Context& ctx) const;
  // Returns true when the machine may be chosen now (ready, not out of stock, released, saved
  // or already tried in this call). Called under alloc.
  bool usable(const allocView& v, const dovrelapi::GpuInstance& row, const std::set<std::string>& tried);
  // The choice: named, own, pool, new. Called under alloc.
  base::Status lease(const base::Context& ctx, remoteCall& call, core::stream& s, const std::set<std::string>& tried);
  // Returns the lease row to create for the call on a machine.
  dovrelapi::GpuLease newLease(const remoteCall& call, const dovrelapi::GpuInstance& row) const;
  // Creates a machine row and rents it, trying specs from position start on. Called under alloc.
  base::Result<dovrelapi::GpuInstance> createFrom(const base::Context& ctx, remoteCall& call, core::stream& s,
                                                  const std::vector<dovrelapi::GpuInstance>& rows, size_t start);
  // Makes sure the leased machine runs or boots; returns running, init or unknown. Under alloc.
  base::Result<std::string> start(const base::Context& ctx, remoteCall& call, core::stream& s);
  // Waits until the rental service reports the machine running, at most BootTimeout.
  base::Status waitRunning(const base::Context& ctx, remoteCall& call, core::stream& s, const std::string& status);
  // Records the leased machine as gone and closes its lease; returns errInstanceLost.
  base::Error lost(const base::Context& ctx, remoteCall& call);
  // Reaching the machine and preparing it; the callers hold the machine's syncMu from needsSync
  // on.

  // Logs in to the leased machine (installing the service key when needed), pins its host key
  // in its row, records its GPUs and sends the instance frame. On failure conn may be set.
  base::Status connect(const base::Context& ctx, remoteCall& call, core::stream& s);
  // Returns true when the code must be copied: asked for, or absent on the machine.
  base::Result<bool> needsSync(const base::Context& ctx, remoteCall& call, core::stream& s);
  // Mirrors the work copy into its code directory on the machine, then pushes its data.
  base::Status syncCode(const base::Context& ctx, remoteCall& call, core::stream& s);
  // Returns the main-branch commits of the projects the work copy's project uses; 422
  // uses_main_missing for one without.
  base::Result<std::vector<dovrelapi::RunUse>> usesNow(const base::Context& ctx, const dovrelapi::WorkCopy& wc) const;
  // Ships the call's used projects that the machine does not have yet.
  base::Status syncUses(const base::Context& ctx, remoteCall& call, core::stream& s);
  // Fills the call's recipe from its work copy; a recipe that cannot be read means no set-up.
  void loadRecipe(remoteCall& call) const;
  // Prepares the machine's environment once per recipe hash.
  base::Status envSetup(const base::Context& ctx, remoteCall& call, core::stream& s);
  // The data push after a code sync, and for the tree of a shipped used project.
  base::Status pushData(const base::Context& ctx, remoteCall& call, core::stream& s,
                        const std::vector<dvcpush::Out>& outputs);
  base::Status pushTree(const base::Context& ctx, remoteCall& call, core::stream& s, const std::string& tree,
                        const std::string& remoteDir, const std::string& label);

  // The data push engine (push.cc). The caller holds the machine's syncMu and owns conn.

  // Places the objects behind the tree's outputs (chosen, or all when null) on the region's data
  // root, records them on the platform and links every output of the tree on the machine. With
  // explicitMode one frame per object; otherwise only phases. Missing outputs add their notes to
  // call.dataNotes. Ends when ctx ends or the service stops.
  base::Result<dvcpush::Counts> pushTree(const base::Context& ctx, remoteCall& call, core::stream& s,
                                         const std::vector<dvcpush::Out>* chosen, bool explicitMode,
                                         const dataTree& tree);
  // Returns the objects behind outs and the outputs that cannot be pushed (configuration
  // problems first, then cache misses).
  base::Result<std::pair<std::vector<dvcpush::Object>, std::vector<dataMissing>>> resolveObjects(
      const std::vector<dvcpush::Out>& outs, const dataTree& tree) const;
  // Returns which of names the data root holds; refuses a data root on the system disk.
  base::Result<std::unordered_set<std::string>> existing(const base::Context& ctx, remoteCall& call,
                                                         const std::string& root,
                                                         const std::vector<std::string>& names) const;
  // Returns the caller's workspace's "done" rows of names in the service's region.
  base::Result<std::map<std::string, dovrelapi::DataPush>> doneRows(const base::Context& ctx, const remoteCall& call,
                                                                    const std::vector<std::string>& names) const;
  // Returns the mutex that serialises the pushes of one object in this process.
  std::shared_ptr<std::mutex> objectLock(const std::string& name);
  // Copies one object absent from the data root; returns false when another push placed it.
  base::Result<bool> pushObject(const base::Context& ctx, remoteCall& call, core::stream& s,
                                const std::string& root, const pushFiles& files, bool explicitMode,
                                const dataTree& tree, const dvcpush::Object& obj);
  // Stages, copies and commits one object; returns the copy's output text with the error.
  std::pair<std::string, base::Status> transfer(const base::Context& ctx, remoteCall& call, const std::string& root,
                                                const pushFiles& files, const dvcpush::Object& obj);
  // Links every output under tree.remote to its object on the data root.
  base::Status linkOuts(const base::Context& ctx, remoteCall& call, const std::string& root,
                        const std::vector<dvcpush::Out>& outs, const dataTree& tree);
  // Returns the platform row of an object in state.
  dovrelapi::DataPush pushRow(const remoteCall& call, const std::string& root, const std::string& state,
                              const dataTree& tree, const dvcpush::Object& obj) const;
  // Marks a row failed with reason, even after the client left; a failure is only logged.
  void markPushFailed(const base::Context& ctx, const dovrelapi::DataPush& row, const std::string& reason) const;
  // Logs the .dvc files that could not be used.
  void logSkipped(const std::vector<dvcpush::Skipped>& skipped) const;

  // An explicit data push (the data push route): the call of the work copy in push mode, then
  // the push itself with the machine prepared, or a dry run from the platform's rows.
  base::Result<remoteCall> newPushCall(const base::Context& ctx, const caller& c, const dovrelapi::WorkCopy& wc,
                                       const std::string& wcPath, const std::string& cwd,
                                       const std::string& sessionID) const;
  base::Result<dvcpush::Counts> explicitPush(const base::Context& ctx, remoteCall& call, core::stream& s,
                                             const std::vector<dvcpush::Out>& outs);
  base::Result<dvcpush::Counts> dryRunPush(const base::Context& ctx, remoteCall& call, core::stream& s,
                                           const std::vector<dvcpush::Out>& outs) const;

  // Remote commands.

  // Returns the lease holder: the caller's running session of the work copy's owner, else the
  // work copy.
  std::string holderOf(const base::Context& ctx, const dovrelapi::WorkCopy& wc, std::string_view sessionID) const;
  // Builds the call of a remote command or run start from the project's GPU settings.
  base::Result<remoteCall> newRemoteCall(const base::Context& ctx, const core::caller& c, const dovrelapi::WorkCopy& wc,
                                         const std::string& wcPath, const callParams& p) const;
  // Checks a remote command's request and builds its call.
  base::Result<remoteCall> prepareCall(const base::Context& ctx, const caller& c, const dovrelapi::RemoteRequest& req);
  // Returns the machine a remote run of the work copy was started on.
  base::Result<std::string> runInstance(const dovrelapi::WorkCopy& wc, const std::string& run) const;
  // Prepares the machine and runs the call's command; returns its exit status.
  base::Result<int> call(const base::Context& ctx, remoteCall& call, core::stream& s);
  // Answers a prepared call as a stream that ends with the exit status or the error.
  void serveRemote(ResponseWriter& w, const Request& r, remoteCall& call);
  // Marks the call shared when another claim or a run uses its machine (no env set-up, no
  // forced sync).
  void markShared(remoteCall& call, core::stream& s) const;
  // Marks the call's lease active now; a failure is only logged.
  void touch(const base::Context& ctx, remoteCall& call) const;

  // Remote runs (their records are the run feature's; remote_run.cc).

  // Builds the call of a remote run start: its --env checked, then as newRemoteCall.
  base::Result<remoteCall> newRunCall(const base::Context& ctx, const core::caller& c, const dovrelapi::WorkCopy& wc,
                                      const std::string& wcPath, const callParams& p) const;
  // Leases, boots and logs in to the machine of a run start.
  base::Status prepareRun(const base::Context& ctx, remoteCall& call, core::stream& s);
  // Under the machine's syncMu: code, used projects, then the environment set-up with its log
  // copied to envLog. Adds the notes to record (the data push's, when code and used projects
  // went, then the set-up's) and returns the first failure.
  base::Status syncRun(const base::Context& ctx, remoteCall& call, core::stream& s, const std::string& envLog,
                       std::vector<std::string>* notes);
  // Returns the recipe a run records (script, hash, lock files), or none without files.
  static std::optional<dovrelapi::RunEnvSetup> runRecipe(const remoteCall& call);
  // Returns the machine a run records once its call is connected.
  static dovrelapi::RunInstance runInstanceOf(const remoteCall& call);
  // Logs in to a machine row with the service key, its host key checked against the row.
  base::Result<std::unique_ptr<sshConn>> dialRow(const base::Context& ctx, dovrelapi::GpuInstance& row,
                                                 const sshx::Target& t) const;
  // Copies the machine's directory src into dst (rsync over ssh with the row's host key).
  base::Result<std::string> pullRun(const base::Context& ctx, const sshx::Target& t, const dovrelapi::GpuInstance& row,
                                    const std::string& src, const std::string& dst,
                                    const std::vector<std::string>& excludes, base::Duration timeout) const;
  // Closes the open lease of a machine found gone (instance_lost), under alloc; logs failures.
  void closeLost(const base::Context& ctx, const dovrelapi::GpuInstance& row);
  // Administration (admin.cc).

  // Powers the machine off, waits until it stopped (timings.stopTimeout) and releases it at the
  // rental service, closing its lease with reason first; the row ends released. The caller holds
  // the machine in releasing. Returns whether this closed the lease, also beside an error.
  std::pair<bool, base::Status> releaseSequence(const base::Context& ctx, dovrelapi::GpuInstance& row,
                                                std::optional<dovrelapi::GpuLease>& lease, std::string_view reason);
  // Returns the rental machines with the prefix (not ignored, not released) that no live row
  // names, in the rental's order.
  std::vector<platformItem> unclaimedOf(const std::vector<autodl::ListItem>& platform,
                                        const std::vector<dovrelapi::GpuInstance>& rows) const;
  // Returns the image row being saved from the machine, or none.
  base::Result<std::optional<dovrelapi::GpuImage>> savingImageOf(const base::Context& ctx, const std::string& id) const;
  // Records a machine the rental service no longer has: row released with a note, lease closed
  // with instance_lost; failures are only logged.
  void instanceLost(const base::Context& ctx, dovrelapi::GpuInstance& row,
                    std::optional<dovrelapi::GpuLease>& lease) const;
  // Returns up to 5 remote runs starting or running on the machine (none when the index fails).
  std::vector<busyRun> runsOn(const base::Context& ctx, const std::string& id) const;
  // Refuses a power-off during a pull, a run or call, an image save, or (without force) right
  // after a use.
  base::Status refuseIfInUse(const base::Context& ctx, const dovrelapi::GpuInstance& row,
                             const std::optional<dovrelapi::GpuLease>& lease, bool force) const;
  // Returns true for an active lease used less than timings.recentUse ago.
  bool recentlyUsed(const dovrelapi::GpuLease& l) const;

  // The loops (loops.cc), each pass also callable alone.

  // One reconciliation of the rows with the rental's list: statuses, vanished machines,
  // creations never confirmed, failed creations archived, images, unclaimed machines, balance.
  void reconcileOnce(const base::Context& ctx);
  // One patrol of the open leases: leases of machines gone or idle are closed, machines whose
  // holder is gone or whose lease is inactive get the idle action.
  void patrolOnce(const base::Context& ctx);
  // Returns true when the lease's holder (a session or a work copy) is no longer there; an
  // unreachable platform means not gone.
  bool holderGone(const base::Context& ctx, std::string_view holder) const;
  // Closes the lease with reason unless its machine is busy, under alloc.
  void lockedClose(const base::Context& ctx, dovrelapi::GpuLease lease, std::string_view reason, std::string_view why);
  // Applies the idle action (power off, or release) to a leased machine that is not busy.
  void idle(const base::Context& ctx, dovrelapi::GpuInstance row, dovrelapi::GpuLease lease, bool gone);
  // The saved-image pass of the patrol and the images' part of reconciliation.
  void imagesOnce(const base::Context& ctx);
  void reconcileImages(const base::Context& ctx);
  // One pass of the report task; the low-balance notice with the balance read.
  void reportOnce(const base::Context& ctx);
  void balanceNotice(const base::Context& ctx, double balance);
  // Reports (reports.cc).

  // Returns the weekly report of each workspace with ready machines, in the order of the rows.
  base::Result<std::vector<poolReport>> buildReports(const base::Context& ctx) const;
  // Sends one report to the workspace's inbox.
  base::Status sendReport(const base::Context& ctx, const poolReport& r) const;
  // Returns the state file's times; a missing or broken file gives empty maps.
  reportState loadReportState() const;
  // Replaces the state file; a failure is only logged.
  void saveReportState(const reportState& st) const;
  std::string reportStatePath() const;

  // Saved images (images.cc).

  // Returns the name prefix of saved images: the machines' prefix and "env-".
  std::string imagePrefix() const;
  // Returns true while the machine's release runs.
  bool isReleasing(const std::string& id) const;
  // Returns the last ready image of the workspace, base image and recipe with a rental uuid, or
  // none (also when the rows cannot be read).
  std::optional<dovrelapi::GpuImage> readyImage(const base::Context& ctx, std::string_view workspace,
                                                std::string_view base, std::string_view hash) const;
  // Returns true when the machine's recipe has no image yet: none it was made from, none ready or
  // saving, and no save failed in the last 24 hours.
  bool needsImage(const dovrelapi::GpuInstance& m, const std::vector<dovrelapi::GpuImage>& rows) const;
  // Saves the stopped machine proven by run, under alloc; returns whether a save was asked for.
  bool saveImage(const base::Context& ctx, dovrelapi::GpuInstance m, const dovrelapi::RunIndex& run);
  // Saves every stopped, free machine whose environment a successful run proved and that needs an
  // image; returns whether a save was asked for.
  bool saveImages(const base::Context& ctx, const std::vector<dovrelapi::GpuImage>& rows);
  // Follows the saving rows to ready or failed.
  void pollImages(const base::Context& ctx, const std::vector<dovrelapi::GpuImage>& rows);
  // Returns the rental images with the image prefix (not ignored) that no row names.
  std::vector<platformItem> unclaimedImagesOf(const std::vector<autodl::Image>& images,
                                              const std::vector<dovrelapi::GpuImage>& rows) const;

  // Returns the unclaimed machines of the last reconciliation.
  std::vector<platformItem> unclaimed() const {
    std::lock_guard lock(lmu_);
    return unclaimed_;
  }

  // Sets (tests) or ends a machine's release in progress.
  void setReleasing(const std::string& id, bool on) {
    std::lock_guard lock(alloc_);
    if (on) releasing_.insert(id); else releasing_.erase(id);
  }

  // Waits d on the service's clock; returns the context's error when it ends first.
  base::Status sleepCtx(const base::Context& ctx, base::Duration d) const;

  const gpuConfig& cfg() const { return *cfg_; }
  const autodlAPI& rental() const { return *autodl_; }
  const sshRunner& ssh() const { return *ssh_; }
  const timings& timing() const { return timings_; }
  // Replaces the way to the machines (tests, before any work).
  void setSSH(std::unique_ptr<sshRunner> r) { ssh_ = std::move(r); }
  // Sets the pauses of the wait loops (tests, before any work).
  void setTimings(timings t) { timings_ = t; }
  // Sets the service's life without starting the loops (tests, before any work).
  void setLife(base::Context c) { life_ = std::move(c); }

 private:
  // Counts one on a machine's counter; the returned function takes it back once.
  std::function<void()> count(const std::string& id, int64_t instState::*counter);
  base::Status takeLease(const base::Context& ctx, remoteCall& call, core::stream& s, const dovrelapi::GpuLease& l,
                        const dovrelapi::GpuInstance& row, std::string_view format);
  base::Status leaseNamed(const base::Context& ctx, remoteCall& call, core::stream& s, const allocView& v);
  // A refusal that lists the holder's machines with what keeps them busy.
  apiError heldError(int status, std::string code, const std::vector<dovrelapi::GpuLease>& leases,
                     const allocView& v, std::string message) const;
  std::string holderLimitText(size_t held) const;
  // Handles a power-on out of stock: skip the machine for a while, close the lease.
  base::Error moveOn(const base::Context& ctx, remoteCall& call, core::stream& s, const base::Error& err);
  // Reads and records the machine's status; a machine gone is lost.
  base::Result<std::string> queryStatus(const base::Context& ctx, remoteCall& call);

  // Returns the context's error when it has ended, else 502 gpu_ssh_failed for a command that
  // could not run on the machine.
  base::Error connectionLost(const base::Context& ctx, const base::Error& err) const;
  // Writes the machine's known-hosts file and returns its path; 500 internal_error when the
  // machine's id cannot name a file or the file cannot be written.
  base::Result<std::string> writeKnownHosts(const std::string& id, const std::string& host, int port,
                                            const std::string& hostKey) const;
  base::Status shipUse(const base::Context& ctx, remoteCall& call, core::stream& s, const std::string& dir,
                       const std::string& known, const std::string& name, const std::string& commit,
                       const std::string& how);
  // Unpacks the commit of a used project's main directory into <tmp>/tree; returns that path.
  base::Result<std::string> exportUse(const base::Context& ctx, remoteCall& call, const std::string& tmp,
                                      const std::string& name, const std::string& commit,
                                      const std::string& how) const;
  // Runs a short command on the call's machine (60 s).
  sshx::CommandResult shortCommand(const base::Context& ctx, remoteCall& call, const std::string& cmd,
                                   long limit) const;
  // Copies the machine's set-up log to the call's envLog; returns that path, or "".
  std::string copyEnvLog(const base::Context& ctx, remoteCall& call, const std::string& base);
  // Records the recipe hash in the machine's row (without force: only when not yet recorded).
  void markEnv(const base::Context& ctx, remoteCall& call, const std::string& hash, bool force);

  // Returns a machine's counter, 0 for a machine never seen.
  int64_t countOf(const std::string& id, int64_t instState::*counter) const;

  const gpuConfig* cfg_;
  core::workService* core_;
  const runActivity* runs_;  // null when runs are off
  base::Logger log_;
  std::unique_ptr<autodlAPI> autodl_;
  std::unique_ptr<sshRunner> ssh_;
  timings timings_;

  // alloc guards releasing, noStock and pushMu, and serialises every decision that picks,
  // powers on, powers off or releases a machine.
  mutable std::mutex alloc_;
  base::Context life_ = base::Context::Background();  // set before any request, then only read
  std::set<std::string> releasing_;                              // machines whose release runs
  std::map<std::string, std::shared_ptr<std::mutex>> pushMu_;    // data-push object locks
  std::map<std::string, base::Time> noStock_;                    // skipped until then

  mutable std::mutex imu_;  // guards insts_ and every claims and pulls counter
  std::map<std::string, std::unique_ptr<instState>> insts_;

  // Held around each load, change and save of the report state file, whose three writers (the
  // report task, the balance notice, the report route) would otherwise lose each other's times.
  std::mutex reportMu_;

  mutable std::mutex lmu_;  // guards the four fields below
  std::vector<platformItem> unclaimed_;
  std::vector<platformItem> unclaimedImages_;
  base::Time lastBalance_ = base::kZeroTime;
  std::optional<double> lastBalanceV_;
};

// Codes of the two errors after which the machine choice starts again.
inline constexpr std::string_view kInstanceLost = "gpu_instance_lost";
inline constexpr std::string_view kUnusableNow = "gpu_instance_unusable_now";
// Returns the error of a machine the rental service no longer has ("gpu instance lost").
base::Error errInstanceLost();
// Returns the error of a machine that cannot be powered on now ("gpu instance unusable now").
base::Error errUnusableNow();

// Returns a context that the end of ctx does not end, which ends by itself after timeout: for
// steps that must finish after the client has gone. The caller cancels it when the step is done.
base::Context detached(const base::Context& ctx, base::Duration timeout);

// Returns true when a free machine suits the call: same region, GPU amount, base image, and one
// of the call's specs.
bool fits(const dovrelapi::GpuInstance& row, const remoteCall& call);
// Returns the machine a name means among the ready machines of the caller's workspace: the one
// named exactly, else the only one whose name ends with it.
base::Result<dovrelapi::GpuInstance> findMachine(const remoteCall& call, const allocView& v);
// Returns 409 machine_not_yours for a machine another holder leases.
apiError machineNotYours(const dovrelapi::GpuInstance& row, const dovrelapi::GpuLease& l);

// Reads a GPU override "<spec>[:<count>]"; the count is 0 when none was given.
base::Result<std::pair<autodl::Spec, int64_t>> parseGpuOverride(std::string_view text,
                                                                const std::vector<autodl::Spec>& specs);
// Returns 422 gpu_spec_unknown naming the catalogue and the project's specs.
apiError errGpuSpecUnknown(std::string_view text, const std::vector<autodl::Spec>& specs);
// Refuses variable names a shell cannot export, NUL bytes and more than 64 KiB in all.
base::Status validateRemoteEnv(const std::map<std::string, std::string>& env);

// Returns the work copy's code directory on a machine: /root/workspace/<project>/code/<dir>.
std::string codeDir(const dovrelapi::WorkCopy& wc);
// Returns the directory on the machine that matches the caller's cwd; the code directory for
// the work copy itself or anything outside it.
std::string remoteCwd(const remoteCall& call);
// Returns the DVC outputs below root as sorted "/<path>" texts (excluded from the code sync, so
// that its deletions never reach data).
std::vector<std::string> dvcOuts(const std::string& root);
// Returns the shell line of a remote command: PATH, the member's variables and used projects,
// then the command in remoteCwd.
std::string runCommand(const remoteCall& call);
// Returns the used-project variables on the machine and the PYTHONPATH entries, in order.
std::pair<std::map<std::string, std::string>, std::vector<std::string>> remoteUsesEnv(const remoteCall& call);
// Returns the variables as pairs sorted by name.
std::vector<std::pair<std::string, std::string>> sortedVars(const std::map<std::string, std::string>& vars);
// Returns the paths as one quoted shell word followed by the machine's own PYTHONPATH, if set.
std::string pythonpathPrepend(const std::vector<std::string>& paths);
// Sends one uses phase per used project of the call.
void usesPhase(const remoteCall& call, core::stream& s);
// Returns the script that moves a staged copy into place unless the key is there already.
std::string usesCommitScript(const std::string& dir, const std::string& key);
// Unpacks the tar archive read from fd into dest; no entry can create or write anything
// outside dest. Regular files, links and directories are made; other entries are skipped.
base::Status untar(int fd, const std::string& dest);

// Returns the tree of the call's own work copy: its path, its code directory on the machine,
// its project and repositories.
dataTree ownTree(const remoteCall& call);
// Returns the object frame of an output that cannot be pushed.
dovrelapi::RemoteFrame missingFrame(const dataMissing& m);

// Returns the routes of GPU machines and remote commands; s is null while the feature is off.
routeList routes(const routeKit& k, gpuService* s);

}  // namespace dovrel::dovreld::gpu
