// What administrators see of the rented machines and do with them: the machine list (with the
// rental service's live view), the open leases, releasing a machine for good and powering one
// off. The release sequence and the list of unclaimed rental machines are shared with the loops.
#include <fmt/format.h>

#include "base/record.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "research/cmd/dovreld/gpu/gpu.h"

namespace dovrel::dovreld::gpu {

namespace {

// Bounds the whole release, including the wait for the machine to stop, so it has to stay well
// above timings_.stopTimeout. Otherwise the context would end before the sequence can give its own
// timeout answer.
constexpr auto kReleaseLimit = std::chrono::minutes(10);
// Shorter than the release limit because a power-off does not wait for the stop. It also limits
// how long alloc_ is held, since handlePowerOff keeps that lock to its end.
constexpr auto kPowerOffLimit = std::chrono::minutes(2);

// Ids compare without regard to case, names exactly: "KQ-RUN" does not find the machine "kq-run",
// while its id in capitals does. Callers trim the input first.
bool matches(const dovrelapi::GpuInstance& row, std::string_view id) {
  return base::EqualFold(row.id, id) || row.name == id;
}

// "zhang" or "zhang/agent-1": who holds a lease.
std::string holderName(const dovrelapi::GpuLease& l) {
  return l.agent_name.empty() ? l.member_name : l.member_name + "/" + l.agent_name;
}

// "stopping" does not count as stopped, so callers test for it separately.
bool stopped(std::string_view status) { return status == "shutdown" || status == "power_off"; }

}  // namespace

// The unnamed pointer serves only to select the overload by type and is not read. The record is a
// function-local static, so the returned reference stays valid, and its keys are the ones that
// appear in the "runs" detail of a power-off refusal.
const base::Record& recordOf(const busyRun*) {
  static const base::Record r("busy run", {{"run_id", &busyRun::run_id}, {"name", &busyRun::name}, {"issue", &busyRun::issue}});
  return r;
}

// A lease without last_active_at counts as not recently used. The refusal messages spell out 2
// minutes as fixed text, so a change of timings_.recentUse has to be carried over to them.
bool gpuService::recentlyUsed(const dovrelapi::GpuLease& l) const {
  return l.state == "active" && l.last_active_at && core_->now() - l.last_active_at->time < timings_.recentUse;
}

base::Result<std::optional<dovrelapi::GpuImage>> gpuService::savingImageOf(const base::Context& ctx,
                                                                           const std::string& id) const {
  base::Result<std::vector<dovrelapi::GpuImage>> imgs = core_->api().ListGpuImages(ctx, false);
  if (!imgs) return base::Fail(serverError(imgs.error()));
  std::optional<dovrelapi::GpuImage> out;
  for (dovrelapi::GpuImage& im : *imgs) {
    // Moving out of the list is fine because it is local and not read again for this entry.
    if (im.state == "saving" && im.source_instance_id && *im.source_instance_id == id) out = std::move(im);  // the last
  }
  return out;
}

// Best effort: each of the two steps logs its failure and lets the rest go on, so a caller gets no
// error from here. The row is taken by reference because marking it released also updates the copy
// the caller answers with.
void gpuService::instanceLost(const base::Context& ctx, dovrelapi::GpuInstance& row,
                              std::optional<dovrelapi::GpuLease>& lease) const {
  if (base::Status st = markReleased(ctx, row, "平台上已不存在"); !st) {
    log_.Warn("gpu: cannot mark released", {{"instance", row.name}, {"err", st.error()}});
  }
  if (lease) {
    if (base::Result<bool> r = closeLease(ctx, &*lease, "instance_lost"); !r) {
      log_.Warn("gpu: cannot close lease", {{"lease", lease->id}, {"err", r.error()}});
    }
  }
  log_.Warn("gpu instance lost", {{"instance", row.name}});
}

// Finds the machines at the rental service that carry our prefix but belong to no live row. Keys
// are tagged "u:" and "n:" so that ids and names can share one set without clashing. The name is
// entered even when the row has a platform id, and it alone claims the machine for a row that has
// none yet.
std::vector<platformItem> gpuService::unclaimedOf(const std::vector<autodl::ListItem>& platform,
                                                  const std::vector<dovrelapi::GpuInstance>& rows) const {
  std::set<std::string> known;
  for (const dovrelapi::GpuInstance& r : rows) {
    // A released row claims nothing, so a machine that is still running although its row says
    // released shows up as unclaimed.
    if (r.state == "released") continue;
    if (!r.platform_uuid.empty()) known.insert("u:" + r.platform_uuid);
    known.insert("n:" + r.name);
  }
  std::vector<platformItem> out;
  for (const autodl::ListItem& it : platform) {
    // With prefix "kq-" and "kq-keep-" ignored, "kq-stray" gets past this line while "kq-keep-1"
    // and "other-1" are dropped.
    if (!it.Name.starts_with(cfg_->Prefix) || cfg_->ignored(it.Name)) continue;
    if (known.contains("u:" + it.InstanceUUID) || known.contains("n:" + it.Name) || it.Status == "released") continue;
    out.push_back({.UUID = it.InstanceUUID, .Name = it.Name, .Status = it.Status, .GpuAmount = it.ReqGPUAmount});
  }
  return out;
}

// Feeds the details of a refusal, so a failed query gives an empty list rather than an error. The
// limit of 200 applies before the filter by machine, and at most 5 matches are returned.
std::vector<busyRun> gpuService::runsOn(const base::Context& ctx, const std::string& id) const {
  std::vector<busyRun> out;
  base::Result<std::vector<dovrelapi::RunIndex>> rows = core_->api().ListRunIndex(
      ctx, {.States = {"starting", "running"}, .Mode = "remote", .Limit = 200});
  if (!rows) return out;
  for (const dovrelapi::RunIndex& r : *rows) {
    if (!r.instance_id || *r.instance_id != id) continue;
    out.push_back({.run_id = r.run_id, .name = r.name, .issue = r.issue_identifier});
    if (out.size() == 5) break;
  }
  return out;
}

base::Result<instancesAnswer> gpuService::handleInstances(const base::Context& ctx, const caller&,
                                                          const instancesQuery& in) {
  const bool live = yesValue(in.live);
  base::Result<std::vector<dovrelapi::GpuInstance>> rows = core_->api().ListGpuInstances(ctx, yesValue(in.include_released));
  if (!rows) return base::Fail(serverError(rows.error()));
  base::Result<std::vector<dovrelapi::GpuLease>> leases = core_->api().ListGpuLeases(ctx, true);
  if (!leases) return base::Fail(serverError(leases.error()));
  std::map<std::string, dovrelapi::GpuLease> leaseOf;
  for (const dovrelapi::GpuLease& l : *leases) leaseOf[l.instance_id] = l;  // a later one wins

  instancesAnswer a{.instances = JSON::array(), .unclaimed = JSON::array(), .balance = nullptr,
                    .prefix = cfg_->Prefix, .checked_at = base::FormatRFC3339Nano(base::In(core_->now(), base::Zone::kLocal))};
  // The two indexes below hold pointers into this vector, so it must be filled before they are
  // built and left unchanged while they are in use.
  std::vector<autodl::ListItem> platform;
  std::map<std::string, const autodl::ListItem*> byUUID, byName;
  if (live) {
    base::Result<std::vector<autodl::ListItem>> list = autodl_->ListInstances(ctx);
    if (!list) return base::Fail(platformError("查询平台实例列表", list.error()));
    platform = std::move(*list);
    // Unlike the machine list above, a balance that cannot be read does not fail the request: it
    // stays null and a warning is logged.
    if (base::Result<autodl::Balance> b = autodl_->GetBalance(ctx); !b) {
      log_.Warn("gpu: balance unavailable", {{"err", b.error()}});
    } else if (b->Amount) {
      a.balance = *b->Amount;
    }
    for (const autodl::ListItem& it : platform) {
      byUUID[it.InstanceUUID] = &it;
      byName[it.Name] = &it;
    }
  }
  for (dovrelapi::GpuInstance& row : *rows) {
    JSON platformView = nullptr;
    if (live && row.state != "released") {
      // A row with a platform id is looked up by that id alone, with no fallback to the name. A
      // row without one is found by name, and its status is then shown but not recorded.
      auto& index = row.platform_uuid.empty() ? byName : byUUID;
      auto it = index.find(row.platform_uuid.empty() ? row.name : row.platform_uuid);
      if (it != index.end()) {
        const autodl::ListItem& p = *it->second;
        platformView = {{"status", p.Status}, {"name", p.Name}, {"gpu_amount", p.ReqGPUAmount}, {"region", p.RegionSign}};
        if (!row.platform_uuid.empty()) (void)observe(ctx, row, p.Status);  // a failure leaves the row as listed
      }
    }
    // Written after observe, so the view includes what the observation changed in the row, such as
    // platform_checked_at.
    JSON view = base::WriteRecord(row);
    auto l = leaseOf.find(row.id);
    view["lease"] = l == leaseOf.end() ? JSON(nullptr) : JSON(base::WriteRecord(l->second));
    view["platform"] = std::move(platformView);
    a.instances.push_back(std::move(view));
  }
  if (live) {
    // The answer does not depend on include_released, because unclaimedOf skips released rows
    // itself.
    for (const platformItem& p : unclaimedOf(platform, *rows)) a.unclaimed.push_back(base::WriteRecord(p));
  }
  return a;
}

base::Result<leasesAnswer> gpuService::handleLeases(const base::Context& ctx, const caller&, const noInput&) {
  base::Result<std::vector<dovrelapi::GpuLease>> leases = core_->api().ListGpuLeases(ctx, true);
  if (!leases) return base::Fail(serverError(leases.error()));
  return leasesAnswer{.leases = std::move(*leases)};
}

// Works in two phases. The lookup and the refusals run under alloc_; then the machine is marked as
// releasing and the lock is dropped, so that the slow sequence of rental calls does not hold up
// other users of the lock.
base::Result<machineAnswer> gpuService::handleRelease(const base::Context& rctx, const caller& c, const machineIn& in) {
  const std::string id(base::TrimSpace(in.id));
  base::Context ctx = detached(rctx, kReleaseLimit);
  cancelOnExit cancel(ctx);
  std::unique_lock lock(alloc_);
  // Released rows are included so that releasing a machine twice finds its row and succeeds.
  // Power-off passes false here and answers 404 for such a machine.
  base::Result<std::vector<dovrelapi::GpuInstance>> rows = core_->api().ListGpuInstances(ctx, true);
  if (!rows) return base::Fail(serverError(rows.error()));
  const dovrelapi::GpuInstance* found = nullptr;
  for (const dovrelapi::GpuInstance& r : *rows) {
    if (!matches(r, id)) continue;
    // A live match wins over released ones. If an old released "kq-twin" is listed before a live
    // "kq-twin", the loop goes on past the old one and stops at the live one.
    if (r.state != "released") {
      found = &r;
      break;
    }
    found = &r;  // every match released so far: the last one
  }
  if (found == nullptr) return base::Fail(apiErr(404, "instance_not_found", "找不到 GPU 实例 {}。", id));
  // A copy, because the sequence changes the row while found points into the listed rows.
  dovrelapi::GpuInstance row = *found;
  base::Result<std::optional<dovrelapi::GpuLease>> lease = openLeaseOf(ctx, row.id);
  if (!lease) return base::Fail(serverError(lease.error()));
  if (row.state == "released") return machineAnswer{.instance = std::move(row), .lease_closed = false};
  // Force does not lift this refusal, nor the one for a release already under way.
  if (row.state == "pending_create") {
    return base::Fail(apiErr(409, "instance_pending", "实例 {} 还在等对账确认，请稍后。", row.name));
  }
  // Applies only when a lease is open: a busy machine without one is released. A lease used 90
  // seconds ago is refused, while one used 10 minutes ago passes if nothing is running.
  if (!in.force && *lease && (instBusy(row.id) || recentlyUsed(**lease))) {
    return base::Fail(apiErr(409, "instance_in_use",
                             "实例 {} 正在被 {} 使用（有调用或运行在进行，或最近 2 分钟内用过）；确认要释放请加 --force。",
                             row.name, holderName(**lease))
                          .with(JSON{{"lease_id", (*lease)->id}, {"holder", (*lease)->holder}}));
  }
  if (releasing_.contains(row.id)) return base::Fail(apiErr(409, "instance_in_use", "实例 {} 正在释放中。", row.name));
  if (!in.force) {
    base::Result<std::optional<dovrelapi::GpuImage>> saving = savingImageOf(ctx, row.id);
    if (!saving) return base::Fail(saving.error());
    if (*saving) {
      return base::Fail(apiErr(409, "instance_in_use", "实例 {} 正在保存环境镜像；确认要释放请加 --force", row.name)
                            .with(JSON{{"image", (*saving)->name}}));
    }
  }
  // The mark has to be set before the lock is dropped. Otherwise a second request could pass the
  // check above in between and run the sequence on the same machine.
  releasing_.insert(row.id);
  lock.unlock();
  // Clears the mark on every way out, errors included, so that a failed release can be tried
  // again. It keeps its own copy of the id because the final return moves the row away before this
  // destructor runs.
  struct leave {
    gpuService* s;
    std::string id;
    ~leave() { s->setReleasing(id, false); }
  } leaveOnExit{this, row.id};

  auto [closed, st] = releaseSequence(ctx, row, *lease, "admin");
  if (!st) return base::Fail(st.error());
  log_.Info("gpu instance released",
            {{"instance", row.name}, {"by", c.Caller.short_name}, {"force", in.force}, {"lease_closed", closed}});
  return machineAnswer{.instance = std::move(row), .lease_closed = closed};
}

// Closes the lease, stops the machine, releases it and marks the row, in that order. The first
// value of the pair says whether a lease was closed and is meaningful even when the second is a
// failure, since later steps can fail after the lease is gone. The caller is expected to have set
// the releasing mark.
std::pair<bool, base::Status> gpuService::releaseSequence(const base::Context& ctx, dovrelapi::GpuInstance& row,
                                                          std::optional<dovrelapi::GpuLease>& lease,
                                                          std::string_view reason) {
  const bool onPlatform = row.state != "failed" && !row.platform_uuid.empty();
  // The placeholder error is not reported: a row that is not on the platform returns before status
  // is looked at.
  base::Result<autodl::Status> status = base::Fail("not asked");
  if (onPlatform) {
    status = autodl_->GetStatus(ctx, row.platform_uuid);
    if (status) observeQuiet(ctx, row, *status);
  }
  // If the lease cannot be closed, the sequence stops here with the machine still untouched. The
  // outcome of the status query is judged only afterwards, so an unreadable status leaves the
  // lease closed and the row unreleased.
  base::Result<bool> closedR = closeLease(ctx, lease ? &*lease : nullptr, reason);
  if (!closedR) return {false, base::Fail(serverError(closedR.error()))};
  const bool closed = *closedR;
  // A machine the rental service no longer has counts as a successful release, with a note on the
  // row.
  auto gone = [&] { return std::pair{closed, markReleased(ctx, row, "平台上已不存在")}; };
  if (!onPlatform) return {closed, markReleased(ctx, row, "")};
  if (!status) {
    if (isAbsent(status.error())) return gone();
    return {closed, base::Fail(platformError("查询实例状态", status.error()))};
  }
  if (*status == "released") return {closed, markReleased(ctx, row, "")};
  if (!stopped(*status)) {
    // A machine already on its way down gets no second power-off but still goes through the wait
    // below.
    if (*status != "stopping") {
      // An "already stopped" error is not a failure, but it is not taken as proof either: the loop
      // below still waits until the status itself says so.
      if (base::Status off = autodl_->PowerOff(ctx, row.platform_uuid); !off && !isAlreadyStopped(off.error())) {
        if (isAbsent(off.error())) return gone();
        setNote(ctx, row, "关机失败：" + platformNote(off.error()));
        return {closed, base::Fail(platformError("关机", off.error()))};
      }
    }
    const base::Time deadline = core_->now() + timings_.stopTimeout;
    for (;;) {
      // Sleeps before asking, so the first poll comes one interval after the power-off. If the
      // context ends, the sequence returns that error.
      if (base::Status st = sleepCtx(ctx, timings_.pollEvery); !st) return {closed, st};
      base::Result<autodl::Status> now = autodl_->GetStatus(ctx, row.platform_uuid);
      if (now) {
        observeQuiet(ctx, row, *now);
        if (stopped(*now) || *now == "released") break;
      } else if (isAbsent(now.error())) {
        return gone();
      }
      // Checked after the poll, so the status is read at least once. With a limit of 2m0s, a
      // machine that keeps reporting "running" ends in a 504; its row stays ready and gets a note.
      if (core_->now() > deadline) {
        const std::string limit = base::FormatDuration(timings_.stopTimeout);
        setNote(ctx, row, fmt::format("关机后 {} 内没有停下，没有释放", limit));
        return {closed, base::Fail(apiErr(504, "gpu_boot_timeout", "实例 {} 关机后 {} 内没有停下，没有释放；请稍后再试。",
                                          row.name, limit))};
      }
    }
  }
  // Absence here means the goal is reached. Another error leaves the row unreleased with a note,
  // so the release can be repeated.
  if (base::Status rel = autodl_->Release(ctx, row.platform_uuid); !rel && !isAbsent(rel.error())) {
    setNote(ctx, row, "释放失败：" + platformNote(rel.error()));
    return {closed, base::Fail(platformError("释放实例", rel.error()))};
  }
  return {closed, markReleased(ctx, row, "")};
}

// Force lifts only the last check, recent use. Pulls, running work and an image being saved refuse
// a power-off regardless, whereas a release can be forced past the lease and image checks. The
// "why" detail tells the cases apart.
base::Status gpuService::refuseIfInUse(const base::Context& ctx, const dovrelapi::GpuInstance& row,
                                       const std::optional<dovrelapi::GpuLease>& lease, bool force) const {
  if (pulling(row.id) > 0) {
    return base::Fail(apiErr(409, "instance_in_use", "实例 {} 正在把运行的结果拉回本机，现在关机会中断拉取。", row.name)
                          .with(JSON{{"why", "pull"}}));
  }
  // No lease is needed for this refusal, unlike in handleRelease. The runs list may be empty, for
  // example when the query for it fails.
  if (instBusy(row.id)) {
    JSON runs = JSON::array();
    for (const busyRun& r : runsOn(ctx, row.id)) runs.push_back(base::WriteRecord(r));
    return base::Fail(apiErr(409, "instance_in_use", "实例 {} 上有运行或调用在进行，现在关机会中断它们。", row.name)
                          .with(JSON{{"why", "busy"}, {"runs", std::move(runs)}}));
  }
  base::Result<std::optional<dovrelapi::GpuImage>> saving = savingImageOf(ctx, row.id);
  if (!saving) return base::Fail(saving.error());
  if (*saving) {
    return base::Fail(apiErr(409, "instance_in_use", "实例 {} 正在保存环境镜像，现在关机会让保存失败。", row.name)
                          .with(JSON{{"why", "image"}, {"image", (*saving)->name}}));
  }
  if (!force && lease && recentlyUsed(*lease)) {
    return base::Fail(apiErr(409, "instance_in_use", "实例 {} 刚被 {} 用过（最近 2 分钟内）。", row.name, holderName(*lease))
                          .with(JSON{{"why", "recent"}, {"lease_id", lease->id}, {"holder", lease->holder}}));
  }
  return base::Ok();
}

// Holds alloc_ throughout and returns once the power-off is accepted, without waiting for the
// machine to stop.
base::Result<machineAnswer> gpuService::handlePowerOff(const base::Context& rctx, const caller& c, const machineIn& in) {
  const std::string id(base::TrimSpace(in.id));
  base::Context ctx = detached(rctx, kPowerOffLimit);
  cancelOnExit cancel(ctx);
  std::lock_guard lock(alloc_);
  base::Result<std::vector<dovrelapi::GpuInstance>> rows = core_->api().ListGpuInstances(ctx, false);
  if (!rows) return base::Fail(serverError(rows.error()));
  auto it = std::find_if(rows->begin(), rows->end(), [&](const dovrelapi::GpuInstance& r) { return matches(r, id); });
  if (it == rows->end()) return base::Fail(apiErr(404, "instance_not_found", "找不到 GPU 实例 {}。", id));
  dovrelapi::GpuInstance row = *it;
  if (row.state != "ready") return base::Fail(apiErr(409, "instance_pending", "实例 {} 现在不是可关机的状态。", row.name));
  base::Result<std::optional<dovrelapi::GpuLease>> lease = openLeaseOf(ctx, row.id);
  if (!lease) return base::Fail(serverError(lease.error()));
  if (base::Status st = refuseIfInUse(ctx, row, *lease, in.force); !st) return base::Fail(st.error());
  if (releasing_.contains(row.id)) return base::Fail(apiErr(409, "instance_pending", "实例 {} 正在释放中。", row.name));
  if (row.platform_uuid.empty()) {
    return base::Fail(apiErr(409, "instance_pending", "实例 {} 在平台上还没有对应的机器。", row.name));
  }
  // A machine gone from the rental service is a successful answer: its row is marked released and
  // its lease closed as "instance_lost" rather than "admin".
  auto lostAnswer = [&] {
    const bool hadLease = lease->has_value();
    instanceLost(ctx, row, *lease);
    return machineAnswer{.instance = row, .lease_closed = hadLease};
  };
  base::Result<autodl::Status> status = autodl_->GetStatus(ctx, row.platform_uuid);
  if (!status) {
    if (isAbsent(status.error())) return lostAnswer();
    return base::Fail(platformError("查询实例状态", status.error()));
  }
  observeQuiet(ctx, row, *status);
  if (*status == "released") return lostAnswer();
  // A machine already off or stopping gets no power-off request, yet its lease is still closed
  // below.
  if (!stopped(*status) && *status != "stopping") {
    if (base::Status off = autodl_->PowerOff(ctx, row.platform_uuid); !off && !isAlreadyStopped(off.error())) {
      if (isAbsent(off.error())) return lostAnswer();
      setNote(ctx, row, "关机失败：" + platformNote(off.error()));
      return base::Fail(platformError("关机", off.error()));
    }
    // Records the expected status without asking again. The row's state remains "ready"; only its
    // platform status changes.
    observeQuiet(ctx, row, "stopping");
  }
  // The lease closes after the power-off, the reverse of the release sequence, so a refused
  // power-off leaves the holder's lease open.
  base::Result<bool> closed = closeLease(ctx, *lease ? &**lease : nullptr, "admin");
  if (!closed) return base::Fail(serverError(closed.error()));
  log_.Info("gpu instance powered off",
            {{"instance", row.name}, {"by", c.Caller.short_name}, {"force", in.force}, {"lease_closed", *closed}});
  return machineAnswer{.instance = std::move(row), .lease_closed = *closed};
}

}  // namespace dovrel::dovreld::gpu
