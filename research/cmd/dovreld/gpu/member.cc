// The member's view of the machine pool: what the session or work copy holds and which ready
// machines of its workspace nobody holds (what `lab gpu` shows).
#include <algorithm>

#include "base/strings.h"
#include "research/cmd/dovreld/gpu/gpu.h"

namespace dovrel::dovreld::gpu {

// Finds the caller's work copy from the directory, then joins two lists: open leases of this
// holder become held, and ready machines without an open lease become the pool. The first failing
// step ends the call with its error.
base::Result<dovrelapi::GpuMine> gpuService::handleMine(const base::Context& ctx, const caller& c, const mineQuery& in) {
  auto at = core_->workCopyAt(ctx, c.Caller, in.cwd, "当前目录不在你的工作副本里：先 `lab checkout` 再用 `lab gpu`。");
  if (!at) return base::Fail(at.error());
  const dovrelapi::WorkCopy& wc = at->first;
  if (base::Status st = core::workService::requireActor(c.Caller, wc); !st) return base::Fail(st.error());
  dovrelapi::GpuMine mine{.holder = holderOf(ctx, wc, in.session_id), .max_per_holder = cfg_->MaxPerHolder};
  base::Result<std::vector<dovrelapi::GpuLease>> leases = core_->api().ListGpuLeases(ctx, true);
  if (!leases) return base::Fail(serverError(leases.error()));
  base::Result<std::vector<dovrelapi::GpuInstance>> rows = core_->api().ListGpuInstances(ctx, false);
  if (!rows) return base::Fail(serverError(rows.error()));
  // Points into rows, which must not change while the map is in use.
  std::map<std::string, const dovrelapi::GpuInstance*> byID;
  for (const dovrelapi::GpuInstance& r : *rows) byID[r.id] = &r;
  std::set<std::string> leased;
  for (const dovrelapi::GpuLease& l : *leases) {
    if (!l.Open()) continue;
    // Noted before the holder is compared, so machines leased by others stay out of the pool too.
    leased.insert(l.instance_id);
    auto row = byID.find(l.instance_id);
    // A lease whose machine has no row is not shown as held.
    if (l.holder != mine.holder || row == byID.end()) continue;
    dovrelapi::GpuHeld h{.instance = *row->second, .lease = l};
    // Without a run watcher, only calls can make a machine busy.
    if (runs_ != nullptr) h.runs = runs_->activeRunsOn(l.instance_id);
    h.calls = claims(l.instance_id);
    // A run started moments ago is known to the watcher before it is seen running.
    h.busy = h.calls > 0 || !h.runs.empty() || (runs_ != nullptr && runs_->hasRun(l.instance_id));
    mine.held.push_back(std::move(h));
  }
  for (const dovrelapi::GpuInstance& r : *rows) {
    if (r.state != "ready" || leased.contains(r.id) || !base::EqualFold(r.workspace_id, wc.workspace_id)) continue;
    mine.pool.push_back({.instance = r, .stopped_at = r.stopped_at});
  }
  // Last used first. A machine never used counts as the zero time and comes last, and equal times
  // keep the list's order.
  std::stable_sort(mine.pool.begin(), mine.pool.end(), [](const dovrelapi::GpuPoolItem& a, const dovrelapi::GpuPoolItem& b) {
    const base::Time ta = a.instance.last_used_at ? a.instance.last_used_at->time : base::kZeroTime;
    const base::Time tb = b.instance.last_used_at ? b.instance.last_used_at->time : base::kZeroTime;
    return ta > tb;
  });
  return mine;
}

}  // namespace dovrel::dovreld::gpu
