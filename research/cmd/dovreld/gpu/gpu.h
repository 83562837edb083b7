// Package gpu: GPU machines rented for sessions, work copies and runs. The GPU service with its
// three loops (gpu-reconcile, gpu-patrol, gpu-report), the routes of machines, leases and images,
// and the remote commands that run on a machine.
//
// The GPU service is built when GPU machines are configured. What it asks of the runs on its
// machines comes through runActivity, which the server implements over the run watcher.
#pragma once

#include <cstdint>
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

class gpuService {
 public:
  // runs is the run watcher's view, or null when runs are off (the service then runs without).
  gpuService(const gpuConfig& cfg, core::workService& core, const runActivity* runs, base::Logger log);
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

 private:
  const gpuConfig* cfg_;
  core::workService* core_;
  const runActivity* runs_;  // null when runs are off
  base::Logger log_;
};

// Returns the routes of GPU machines and remote commands; s is null while the feature is off.
routeList routes(const routeKit& k, gpuService* s);

}  // namespace dovrel::dovreld::gpu
