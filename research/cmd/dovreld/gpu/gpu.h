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
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/log.h"
#include "research/cmd/dovreld/core/core.h"
#include "research/cmd/dovreld/core/routes.h"
#include "research/cmd/dovreld/frame/api.h"
#include "research/cmd/dovreld/frame/gpu_config.h"
#include "research/internal/dovrelapi/gpu.h"
#include "research/internal/dovrelapi/remote.h"
#include "research/cmd/dovreld/gpu/ssh.h"
#include "research/internal/autodl/client.h"

namespace dovrel::dovreld::gpu {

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
};

// The rental client as the GPU service uses it (tests hand in their own).
using autodlAPI = autodl::API;

// One machine's memory in this process, keyed by its row id; made on first use, never removed.
struct instState {
  int64_t claims = 0;  // remote commands, run starts and data pushes holding it now (under imu)
  int64_t pulls = 0;   // result pulls from it now (under imu)
  std::mutex syncMu;   // held while code, used projects, data or the environment go onto it
};

// One use of a machine by a remote command, a remote run start or a data push. This is the
// claim part; the Parts the use passes through add theirs.
struct remoteCall {
  std::function<void()> release;  // gives the current claim back; empty when none is held

  // Gives the claim back, if one is held; a second call does nothing.
  void unclaim();
};

// An entry of the unclaimed lists: a rental machine or image with the prefix but without a row.
struct platformItem {
  std::string UUID;
  std::string Name;
  std::string Status;
  int64_t GpuAmount = 0;
};
const base::Record& recordOf(const platformItem*);

// Returns the caller when it is a member whose workspace role is owner or admin; agents and
// everyone else get 403 forbidden. The caller check of every admin GPU route.
base::Result<caller> requireGPUAdmin(core::workService& core, const Request& r);
// Returns true iff the first value of the query parameter, trimmed and lower-cased, is 1, yes
// or true.
bool queryBool(const Request& r, std::string_view key);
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
};
// The machines of the workspace with what the rental service says besides.
struct instancesAnswer {
  std::vector<dovrelapi::GpuInstance> instances;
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
  std::vector<dovrelapi::GpuImage> images;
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

  // Starts the loops gpu-reconcile, gpu-patrol and gpu-report.
  waitFunc startLoops(const base::Context& loops);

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
  // Waits d on the service's clock; returns the context's error when it ends first.
  base::Status sleepCtx(const base::Context& ctx, base::Duration d) const;

  const gpuConfig& cfg() const { return *cfg_; }
  const autodlAPI& rental() const { return *autodl_; }
  const sshRunner& ssh() const { return *ssh_; }
  const timings& timing() const { return timings_; }
  // Sets the pauses of the wait loops (tests, before any work).
  void setTimings(timings t) { timings_ = t; }

 private:
  // Counts one on a machine's counter; the returned function takes it back once.
  std::function<void()> count(const std::string& id, int64_t instState::*counter);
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
  std::set<std::string> releasing_;                              // machines whose release runs
  std::map<std::string, std::shared_ptr<std::mutex>> pushMu_;    // data-push object locks
  std::map<std::string, base::Time> noStock_;                    // skipped until then

  mutable std::mutex imu_;  // guards insts_ and every claims and pulls counter
  std::map<std::string, std::unique_ptr<instState>> insts_;

  mutable std::mutex lmu_;  // guards the four fields below
  std::vector<platformItem> unclaimed_;
  std::vector<platformItem> unclaimedImages_;
  base::Time lastBalance_ = base::kZeroTime;
  std::optional<double> lastBalanceV_;
};

// Returns the routes of GPU machines and remote commands; s is null while the feature is off.
routeList routes(const routeKit& k, gpuService* s);

}  // namespace dovrel::dovreld::gpu
