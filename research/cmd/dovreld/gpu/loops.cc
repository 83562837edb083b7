// The GPU service's background work: the patrol that closes leases that lost their point and
// powers off or releases idle machines, the reconciliation of machine rows with the rental
// service's list (creations never confirmed, vanished machines, unclaimed machines, the balance),
// and the task that sends the reports.
#include <thread>

#include "base/strings.h"
#include "research/cmd/dovreld/gpu/gpu.h"

namespace dovrel::dovreld::gpu {

namespace {

constexpr auto kReportEvery = std::chrono::hours(1);
// The balance is read inside the reconcile pass, so this is a minimum gap; the real one is rounded
// up to the next pass.
constexpr auto kBalanceEvery = std::chrono::hours(1);

// States in which an idle machine needs no power-off request.
bool stoppedOrStopping(std::string_view s) { return s == "shutdown" || s == "power_off" || s == "stopping"; }

// True only for a definite 404 from the API. An error that carries no API status, such as a broken
// connection, counts as "not known", not as "missing".
bool notFound(const base::Error& err) {
  const dovrelapi::APIError* e = dovrelapi::FindAPIError(err);
  return e != nullptr && e->Status == 404;
}

}  // namespace

// Starts one thread per job and returns a function that joins them. That function does not stop
// anything: the context must be ended first, or the join waits forever. The threads use this, so
// the service must outlive them.
waitFunc gpuService::startLoops(const base::Context& loops) {
  // Set before the threads exist, so the jobs can read it without a lock.
  life_ = loops;
  struct task {
    std::string name;
    base::Duration every;
    std::function<void(const base::Context&)> work;
  };
  const task tasks[] = {
      {"gpu-reconcile", cfg_->ReconcileInterval, [this](const base::Context& c) { reconcileOnce(c); }},
      {"gpu-patrol", cfg_->PatrolInterval,
       [this](const base::Context& c) {
         // Both run in turn on one thread and so never overlap each other. Reconciliation runs on
         // another thread and can overlap them, which is why changes to machines and leases take
         // alloc_.
         patrolOnce(c);
         imagesOnce(c);
       }},
      {"gpu-report", kReportEvery, [this](const base::Context& c) { reportOnce(c); }},
  };
  // Shared because the returned function has to keep the threads, and std::thread cannot be
  // copied.
  auto threads = std::make_shared<std::vector<std::thread>>();
  for (const task& t : tasks) {
    // The task is captured by value, since the local array is gone once startLoops returns.
    threads->emplace_back([this, t, loops] {
      const base::Clock& clock = core_->clock();
      // Starting from now makes each job run once immediately, before its first wait.
      base::Time next = clock.Now();
      for (;;) {
        t.work(loops);
        // Ticks missed while the work ran collapse into one that comes at once.
        next += t.every;
        const base::Time now = clock.Now();
        // With a period of 5 minutes and work that took 12, next would be minute 5; it is moved to
        // 12, the sleep is zero and the job runs again. The following tick is then planned from
        // minute 12, not from the old grid.
        if (next < now) next = now;
        if (clock.Sleep(loops, next - now)) break;
      }
      log_.Info("job stopped", {{"job", t.name}});
    });
  }
  return [threads] {
    for (std::thread& t : *threads) {
      if (t.joinable()) t.join();
    }
  };
}

// Tells whether the session or work copy behind a lease has ended. Only a clear answer counts, a
// 404 or a status other than running or active; any other failure returns false, so an API outage
// does not cost holders their machines. Holders with another prefix are never reported gone and
// can only lose a lease through inactivity.
bool gpuService::holderGone(const base::Context& ctx, std::string_view holder) const {
  if (holder.starts_with("session:")) {
    base::Result<dovrelapi::Session> s = core_->api().GetSession(ctx, holder.substr(8));
    if (!s) return notFound(s.error());
    return s->status != "running";
  }
  if (holder.starts_with("workcopy:")) {
    base::Result<dovrelapi::WorkCopy> wc = core_->api().GetWorkCopy(ctx, holder.substr(9));
    if (!wc) return notFound(wc.error());
    return wc->status != "active";
  }
  return false;
}

// Closes a lease without touching the machine. The patrol's own busy check ran without the lock,
// so it is repeated here under alloc_: a call may have claimed the machine in between.
void gpuService::lockedClose(const base::Context& ctx, dovrelapi::GpuLease lease, std::string_view reason,
                             std::string_view why) {
  std::lock_guard lock(alloc_);
  if (instBusy(lease.instance_id)) return;
  base::Result<bool> closed = closeLease(ctx, &lease, reason);
  if (!closed) {
    log_.Warn("gpu patrol: cannot close lease", {{"lease", lease.id}, {"err", closed.error()}});
    return;
  }
  // Only a close that took effect is logged; a false result is no error.
  if (*closed) {
    log_.Info("lease closed", {{"lease", lease.id}, {"holder", lease.holder}, {"reason", reason}, {"why", why}});
  }
}

// Ends a lease whose holder is gone or inactive, by releasing the machine or by powering it off,
// as configured. The busy check is repeated under alloc_ because the patrol decided without it.
void gpuService::idle(const base::Context& ctx, dovrelapi::GpuInstance row, dovrelapi::GpuLease lease, bool gone) {
  std::unique_lock lock(alloc_);
  if (instBusy(row.id) || releasing_.contains(row.id)) return;
  const std::string reason = gone ? "holder_gone" : "idle_released";
  std::optional<dovrelapi::GpuLease> open = lease;
  if (cfg_->IdleAction == "release") {
    // The mark goes in before the lock is dropped, so other calls see the machine as taken during
    // the slow release sequence. It is cleared on success and failure alike; left behind, it would
    // keep the machine refused.
    releasing_.insert(row.id);
    lock.unlock();
    auto [closed, st] = releaseSequence(ctx, row, open, reason);
    setReleasing(row.id, false);
    if (!st) {
      log_.Warn("gpu patrol: release failed", {{"instance", row.name}, {"err", st.error()}});
      return;
    }
    log_.Info("lease idle", {{"lease", lease.id}, {"holder", lease.holder}, {"instance", row.name},
                             {"action", "release"}, {"reason", reason}});
    return;
  }
  // On this path alloc_ stays held through the rental requests, so no allocation can pick the
  // machine while it is being switched off. The status is asked afresh because the stored one may
  // be stale.
  base::Result<autodl::Status> status = autodl_->GetStatus(ctx, row.platform_uuid);
  if (!status) {
    if (isAbsent(status.error())) {
      instanceLost(ctx, row, open);
    } else {
      log_.Warn("gpu patrol: status failed", {{"instance", row.name}, {"err", status.error()}});
    }
    return;
  }
  observeQuiet(ctx, row, *status);
  if (*status == "released") {
    instanceLost(ctx, row, open);
    return;
  }
  // An already stopped machine skips the request but still gets its lease closed below.
  if (!stoppedOrStopping(*status)) {
    // The machine may stop between the status read and this request, so "already stopped" counts
    // as success.
    if (base::Status off = autodl_->PowerOff(ctx, row.platform_uuid); !off && !isAlreadyStopped(off.error())) {
      if (isAbsent(off.error())) {
        instanceLost(ctx, row, open);
        return;
      }
      log_.Warn("gpu patrol: power-off failed", {{"instance", row.name}, {"err", off.error()}});
      setNote(ctx, row, "空闲关机失败：" + platformNote(off.error()));
      // Returning with the lease open lets the next patrol try again.
      return;
    }
    observeQuiet(ctx, row, "stopping");
  }
  // Closed only after the power-off was accepted. If closing fails, a later patrol finds the lease
  // still open, sees the machine stopped and goes straight to this step.
  if (base::Result<bool> closed = closeLease(ctx, &lease, reason); !closed) {
    log_.Warn("gpu patrol: cannot close lease", {{"lease", lease.id}, {"err", closed.error()}});
  }
  log_.Info("lease idle", {{"lease", lease.id}, {"holder", lease.holder}, {"instance", row.name},
                           {"action", "power_off"}, {"reason", reason}});
}

void gpuService::patrolOnce(const base::Context& ctx) {
  if (ctx.Done()) return;
  base::Result<std::vector<dovrelapi::GpuLease>> leases = core_->api().ListGpuLeases(ctx, true);
  if (!leases) {
    log_.Warn("gpu patrol: cannot list leases", {{"err", leases.error()}});
    return;
  }
  if (leases->empty()) return;
  // Read after the leases, so a machine added between the two reads is still found. In the other
  // order its new lease could look as if it had lost its machine.
  base::Result<std::vector<dovrelapi::GpuInstance>> rows = core_->api().ListGpuInstances(ctx, false);
  if (!rows) {
    log_.Warn("gpu patrol: cannot list instances", {{"err", rows.error()}});
    return;
  }
  std::map<std::string, dovrelapi::GpuInstance> byID;
  for (const dovrelapi::GpuInstance& r : *rows) byID[r.id] = r;
  for (const dovrelapi::GpuLease& l : *leases) {
    if (ctx.Done()) return;
    // A cheap early skip for machines in use; lockedClose and idle check again under the lock.
    if (!l.Open() || instBusy(l.instance_id)) continue;
    auto row = byID.find(l.instance_id);
    if (row == byID.end() || row->second.state != "ready") {
      lockedClose(ctx, l, "instance_lost", "instance not ready");
      continue;
    }
    // A lease already marked idle is closed at once, without waiting for idle_minutes and without
    // a power-off.
    if (l.state == "idle") {
      lockedClose(ctx, l, "idle_released", "idle lease");
      continue;
    }
    const bool gone = holderGone(ctx, l.holder);
    // The limit must be exceeded: with idle_minutes 10, exactly ten minutes is still active. A
    // lease with no recorded activity never counts as inactive.
    const bool inactive =
        l.last_active_at && core_->now() - l.last_active_at->time > std::chrono::minutes(l.idle_minutes);
    if (gone || inactive) idle(ctx, row->second, l, gone);
  }
}

// Compares the machine rows with the rental service's list and repairs the rows. All three lists
// must load before anything changes, since a missing list would look like missing machines. The
// service's list is the oldest of them, so a row may be newer than it; the second status read and
// the grace period below allow for that.
void gpuService::reconcileOnce(const base::Context& ctx) {
  if (ctx.Done()) return;
  base::Result<std::vector<autodl::ListItem>> platform = autodl_->ListInstances(ctx);
  if (!platform) {
    log_.Warn("gpu reconcile: cannot list platform instances", {{"err", platform.error()}});
    return;
  }
  base::Result<std::vector<dovrelapi::GpuInstance>> rows = core_->api().ListGpuInstances(ctx, false);
  if (!rows) {
    log_.Warn("gpu reconcile: cannot list instances", {{"err", rows.error()}});
    return;
  }
  base::Result<std::vector<dovrelapi::GpuLease>> leases = core_->api().ListGpuLeases(ctx, true);
  if (!leases) {
    log_.Warn("gpu reconcile: cannot list leases", {{"err", leases.error()}});
    return;
  }
  std::map<std::string, dovrelapi::GpuLease> leaseOf;
  for (const dovrelapi::GpuLease& l : *leases) leaseOf[l.instance_id] = l;
  // These maps point into *platform, which must stay unchanged until the loop ends.
  std::map<std::string, const autodl::ListItem*> byUUID, byName;
  for (const autodl::ListItem& it : *platform) {
    byUUID[it.InstanceUUID] = &it;
    byName[it.Name] = &it;
  }
  // A machine listed as released counts as absent, the same as a name not listed.
  auto liveNamed = [&](const std::string& name) -> const autodl::ListItem* {
    auto it = byName.find(name);
    return it == byName.end() || it->second->Status == "released" ? nullptr : it->second;
  };
  const base::Time now = core_->now();
  // A row with no creation time is never old enough, so it is left alone.
  auto oldEnough = [&](const dovrelapi::GpuInstance& r) {
    return r.created_at && now - r.created_at->time >= timings_.pendingGrace;
  };
  int updated = 0, released = 0, adopted = 0, failed = 0, archived = 0;
  // A copy of each row: the unclaimed machines are judged on the list as it was read.
  for (dovrelapi::GpuInstance row : *rows) {
    if (ctx.Done()) return;
    if (row.state == "ready" && !row.platform_uuid.empty()) {
      if (auto it = byUUID.find(row.platform_uuid); it != byUUID.end() && it->second->Status != "released") {
        observeQuiet(ctx, row, it->second->Status);
        updated++;
        continue;
      }
      // A machine in use is left to a later pass.
      if (claims(row.id) > 0) continue;
      // Absence from the list is not proof enough to release a row, so the machine is asked for
      // directly. Any error other than "absent" changes nothing.
      base::Result<autodl::Status> st = autodl_->GetStatus(ctx, row.platform_uuid);
      if ((!st && isAbsent(st.error())) || (st && *st == "released")) {
        // Taken only for the writes, after the slow status request, so allocations are not held up
        // by it.
        std::lock_guard lock(alloc_);
        if (base::Status m = markReleased(ctx, row, "平台上已不存在（对账）"); !m) {
          log_.Warn("gpu reconcile: cannot mark released", {{"instance", row.name}, {"err", m.error()}});
        }
        if (auto l = leaseOf.find(row.id); l != leaseOf.end()) {
          if (base::Result<bool> c = closeLease(ctx, &l->second, "instance_lost"); !c) {
            log_.Warn("gpu reconcile: cannot close lease", {{"err", c.error()}});
          }
        }
        log_.Warn("gpu instance vanished", {{"instance", row.name}, {"uuid", row.platform_uuid}});
        released++;
      } else if (st) {
        observeQuiet(ctx, row, *st);
        updated++;
      } else {
        log_.Warn("gpu reconcile: status failed", {{"instance", row.name}, {"err", st.error()}});
      }
    } else if (row.state == "pending_create") {
      // The creation may still be under way, so a missing machine means nothing until the grace
      // period has passed.
      if (!oldEnough(row)) continue;
      // The name is the only link here, because the service's id is first stored when the row is
      // adopted.
      if (const autodl::ListItem* it = liveNamed(row.name); it == nullptr) {
        base::Result<dovrelapi::GpuInstance> r =
            core_->api().PatchGpuInstance(ctx, row.id, {.state = "failed", .note = "创建没有落地（对账）"});
        if (!r) {
          log_.Warn("gpu reconcile: cannot mark failed", {{"instance", row.name}, {"err", r.error()}});
        }
        log_.Info("gpu create did not land", {{"instance", row.name}});
        // The loop works on a copy, so this row is archived at the earliest in the next pass,
        // through the last branch.
        failed++;
      } else {
        base::Result<dovrelapi::GpuInstance> r = core_->api().PatchGpuInstance(
            ctx, row.id, {.platform_uuid = it->InstanceUUID, .state = "ready", .platform_status = it->Status,
                          .platform_checked = true, .note = "创建接口超时后按名对账找到"});
        if (!r) {
          log_.Warn("gpu reconcile: cannot adopt", {{"instance", row.name}, {"err", r.error()}});
        }
        log_.Info("gpu instance adopted", {{"instance", row.name}, {"uuid", it->InstanceUUID}});
        adopted++;
      }
    } else if (row.state == "failed" && row.platform_uuid.empty() && !leaseOf.contains(row.id) && oldEnough(row)) {
      // A live machine with this name means the creation may have landed after all, so the row is
      // kept.
      if (liveNamed(row.name) != nullptr) continue;
      // The note says why the creation failed; it stays.
      base::Result<dovrelapi::GpuInstance> r = core_->api().PatchGpuInstance(
          ctx, row.id, {.state = "released", .platform_status = "released", .platform_checked = true, .released = true});
      if (!r) {
        log_.Warn("gpu reconcile: cannot archive failed create", {{"instance", row.name}, {"err", r.error()}});
      }
      log_.Info("gpu failed create archived", {{"instance", row.name}, {"note", row.note}});
      archived++;
    }
  }
  reconcileImages(ctx);
  std::vector<platformItem> stray = unclaimedOf(*platform, *rows);
  for (const platformItem& p : stray) {
    log_.Info("gpu unclaimed", {{"name", p.Name}, {"uuid", p.UUID}, {"status", p.Status}});
  }
  // Counted before the move below empties the vector.
  const int64_t unclaimed = static_cast<int64_t>(stray.size());
  bool due = false;
  {
    std::lock_guard lock(lmu_);
    unclaimed_ = std::move(stray);
    // The zero time makes the first pass read the balance.
    due = lastBalance_ == base::kZeroTime || now - lastBalance_ >= kBalanceEvery;
  }
  // The request runs outside lmu_, so readers of the shared values do not wait for the network. A
  // failure leaves lastBalance_ as it was, and the next pass tries again instead of waiting an
  // hour.
  if (due) {
    if (base::Result<autodl::Balance> b = autodl_->GetBalance(ctx); !b) {
      log_.Warn("gpu reconcile: balance unavailable", {{"err", b.error()}});
    } else {
      {
        std::lock_guard lock(lmu_);
        lastBalance_ = now;
        lastBalanceV_ = b->Amount;
      }
      // An absent amount gives no warning, and neither does one exactly at the threshold.
      if (b->Amount && *b->Amount < cfg_->BalanceWarn) {
        log_.Warn("autodl balance low", {{"balance", *b->Amount}, {"warn_below", cfg_->BalanceWarn}});
        balanceNotice(ctx, *b->Amount);
      }
    }
  }
  log_.Info("gpu reconcile", {{"rows", int64_t(rows->size())}, {"platform", int64_t(platform->size())},
                              {"updated", updated}, {"released", released}, {"adopted", adopted},
                              {"failed", failed}, {"archived", archived}, {"unclaimed", unclaimed}});
}

}  // namespace dovrel::dovreld::gpu
