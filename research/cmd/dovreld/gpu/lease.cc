// The choice of a machine for one use and its lease: a machine the caller named, else one of the
// holder's own, else the best free machine of the pool, else a new one; then power-on and the
// boot wait.
#include <algorithm>

#include "base/strings.h"
#include "research/cmd/dovreld/frame/credential.h"
#include "research/cmd/dovreld/gpu/gpu.h"
#include "research/internal/workcopy/names.h"

namespace dovrel::dovreld::gpu {

namespace {

// The states in which a lease still holds its machine. Both count towards the holder's limit.
bool openState(const std::string& state) { return state == "active" || state == "idle"; }

// The usable time of a row's last use; a row never used counts as the earliest.
base::Time lastUsed(const dovrelapi::GpuInstance& row) {
  return row.last_used_at ? row.last_used_at->time : base::Time::min();
}

// Text for people: the display name of the spec, or its raw id when there is none.
std::string specText(const dovrelapi::GpuInstance& row) {
  return row.spec_display.empty() ? row.spec : row.spec_display;
}

}  // namespace

// This error and the next are signals to prepareInstance, which recognises them by their code and
// chooses another machine or turns a loss into a readable answer.
base::Error errInstanceLost() { return base::Error("gpu instance lost", std::string(kInstanceLost)); }
base::Error errUnusableNow() { return base::Error("gpu instance unusable now", std::string(kUnusableNow)); }

// Gives work that must not stop with the caller its own time limit, such as recording the lease of
// a machine that was just created.
base::Context detached(const base::Context& ctx, base::Duration timeout) {
  return ctx.Detached().WithTimeout(std::chrono::duration_cast<base::Context::Clock::duration>(timeout));
}

namespace {

// Forgets what one attempt chose, so that the next attempt starts clean.
void clearChoice(remoteCall& call) {
  // Only the call's own memory is reset. The lease row is not closed here, so the next attempt may
  // find it among the holder's leases; tried then keeps its machine from being chosen again.
  call.unclaim();
  call.inst = {};
  call.lease = {};
  call.created = false;
  call.poweredOn = false;
}

}  // namespace

// Repeats allocation and boot wait until a machine runs or an error is final. tried lives across
// the attempts, so a machine from the holder's own leases or the pool that was already chosen is
// not chosen again.
base::Status gpuService::prepareInstance(const base::Context& ctx, remoteCall& call, core::stream& s) {
  std::set<std::string> tried;
  bool reallocated = false;
  for (;;) {
    base::Status st;
    base::Result<std::string> status = allocate(ctx, call, s, tried);
    if (status) {
      // The boot wait runs after allocate has released alloc_, so a slow start does not hold up
      // the allocations of other calls.
      st = waitRunning(ctx, call, s, *status);
    } else {
      st = base::Fail(status.error());
    }
    if (st) return st;
    // This case is not limited to one retry, unlike a lost instance: lease goes on to the next
    // candidate and in the end to a new machine or a limit error.
    if (st.error().Is(kUnusableNow)) {
      clearChoice(call);
      continue;
    }
    // A lost machine is replaced once. A named call gets no replacement, because the caller asked
    // for that very machine.
    if (st.error().Is(kInstanceLost) && !reallocated && !call.named()) {
      log_.Info("gpu: instance lost, allocating again", {{"holder", call.holder}});
      reallocated = true;
      clearChoice(call);
      continue;
    }
    // Reached on a second loss, or on the first one for a named call. The internal signal becomes
    // an answer the caller can read, with the signal kept as its cause.
    if (st.error().Is(kInstanceLost)) {
      return base::Fail(apiErr(502, "gpu_create_failed",
                               "分到的 GPU 实例在平台上已不存在，重新分配也没有成功；请稍后再试。")
                            .because(st.error()));
    }
    return st;
  }
}

// Chooses a machine and starts it under alloc_, so two calls cannot pick the same one and
// saveImage cannot begin on it in between. Returns the status from which waitRunning continues.
base::Result<std::string> gpuService::allocate(const base::Context& ctx, remoteCall& call, core::stream& s,
                                               std::set<std::string>& tried) {
  std::lock_guard lock(alloc_);
  if (base::Status st = lease(ctx, call, s, tried); !st) return base::Fail(st.error());
  // Recorded before the start, so that a machine whose start fails is passed over by the next
  // attempt too.
  tried.insert(call.inst.id);
  return start(ctx, call, s);
}

// Reads leases, machines and images once and indexes them for the whole decision. One failed read
// fails it all, since a missing list would make leased or saving machines look free.
base::Result<allocView> gpuService::readAlloc(const base::Context& ctx) const {
  allocView v;
  auto leases = core_->api().ListGpuLeases(ctx, true);
  if (!leases) return base::Fail(serverError(leases.error()));
  auto rows = core_->api().ListGpuInstances(ctx, false);
  if (!rows) return base::Fail(serverError(rows.error()));
  auto imgs = core_->api().ListGpuImages(ctx, false);
  if (!imgs) return base::Fail(serverError(imgs.error()));
  v.leases = std::move(*leases);
  v.rows = std::move(*rows);
  v.imgs = std::move(*imgs);
  for (const dovrelapi::GpuInstance& r : v.rows) v.byID[r.id] = r;
  for (const dovrelapi::GpuLease& l : v.leases) {
    // Closed leases stay in v.leases but do not make a machine count as taken.
    if (openState(l.state)) v.leased[l.instance_id] = l;
  }
  for (const dovrelapi::GpuImage& im : v.imgs) {
    // Indexed by the machine being saved, not by the image. When two saving rows name the same
    // machine, the later one stays.
    if (im.state == "saving" && im.source_instance_id && !im.source_instance_id->empty()) {
      v.saving[*im.source_instance_id] = im;
    }
  }
  return v;
}

// Whether a machine can be chosen at this moment. Reads releasing_ without locking, so it relies
// on the caller holding alloc_, as allocate does.
bool gpuService::usable(const allocView& v, const dovrelapi::GpuInstance& row, const std::set<std::string>& tried) {
  if (auto it = noStock_.find(row.id); it != noStock_.end()) {
    // A machine without stock is skipped until its time has come. The first check after that drops
    // the entry, so this test also changes state.
    if (core_->now() < it->second) return false;
    noStock_.erase(it);
  }
  return row.state == "ready" && !row.platform_uuid.empty() && !releasing_.contains(row.id) &&
         !v.saving.contains(row.id) && !tried.contains(row.id);
}

// Region, GPU count and base image must be equal, while the spec may be any one of those the call
// accepts.
bool fits(const dovrelapi::GpuInstance& row, const remoteCall& call) {
  if (row.region != call.region || row.gpu_amount != call.amount || row.base_image != call.base) return false;
  return std::any_of(call.specs.begin(), call.specs.end(), [&](const autodl::Spec& s) { return s.ID == row.spec; });
}

// Member, project and issue come from the work copy, so the lease shows the owner of the work even
// when an agent makes the call. The agent fields are filled in only for an agent.
dovrelapi::GpuLease gpuService::newLease(const remoteCall& call, const dovrelapi::GpuInstance& row) const {
  dovrelapi::GpuLease l{
      .workspace_id = call.caller.Caller.workspace.id,
      .instance_id = row.id,
      .holder = call.holder,
      .member_user_id = call.wc.owner_user_id,
      .member_name = call.wc.owner_name,
      .project = call.wc.project,
      .subproject = call.wc.subproject,
      .work_copy_id = call.wc.id,
      .issue_identifier = call.wc.issue_identifier,
      .idle_minutes = call.idle,
  };
  if (call.caller.Caller.IsAgent()) {
    const dovrelapi::Actor& a = call.caller.Caller.actor;
    l.agent_id = a.agent_id;
    l.agent_name = workcopy::AgentShortName(a.agent_name, a.agent_id);
  }
  return l;
}

// Tries in order a named machine, the holder's own leases, the free pool and a new machine. On
// success call.inst, call.lease and the claim are all set. It must run under alloc_, which
// allocate holds.
base::Status gpuService::lease(const base::Context& ctx, remoteCall& call, core::stream& s,
                               const std::set<std::string>& tried) {
  base::Result<allocView> view = readAlloc(ctx);
  if (!view) return base::Fail(view.error());
  const allocView& v = *view;
  if (call.named()) return leaseNamed(ctx, call, s, v);

  const std::string& ws = call.caller.Caller.workspace.id;
  std::vector<dovrelapi::GpuLease> own;
  // Each lease is copied because the view is read-only and the copy is moved into own or handed to
  // closeLease.
  for (dovrelapi::GpuLease l : v.leases) {
    if (l.holder != call.holder || !openState(l.state) || !base::EqualFold(l.workspace_id, ws)) continue;
    auto row = v.byID.find(l.instance_id);
    if (row != v.byID.end() && row->second.state == "ready" && !row->second.platform_uuid.empty()) {
      own.push_back(std::move(l));
      continue;
    }
    // The machine of this lease is gone or not ready. Closing the lease keeps it from using up one
    // of the holder's places in the limit check below.
    if (base::Result<bool> r = closeLease(ctx, &l, "instance_lost"); !r) return base::Fail(serverError(r.error()));
  }

  const dovrelapi::GpuLease* taken = nullptr;
  const dovrelapi::GpuLease* busy = nullptr;
  for (const dovrelapi::GpuLease& l : own) {
    const dovrelapi::GpuInstance& row = v.byID.at(l.instance_id);
    // A push accepts any usable machine of the holder, whatever its spec, region or base image.
    // Other calls need one that fits.
    if (!usable(v, row, tried) || (call.mode != callPush && !fits(row, call))) continue;
    // The first idle machine wins. The first busy one is only remembered, for a push to share or
    // for the refusal below.
    if (!instBusy(row.id)) {
      taken = &l;
      break;
    }
    if (busy == nullptr) busy = &l;
  }
  if (taken == nullptr && call.mode == callPush) taken = busy;  // a data push shares a busy machine
  if (taken != nullptr) return takeLease(ctx, call, s, *taken, v.byID.at(taken->instance_id), "正在准备 GPU 实例（{}）…");
  // A command is refused here instead of getting a further machine while a fitting one of the
  // holder is busy. Other modes go on to the limit and the pool.
  if (busy != nullptr && call.mode == callCommand) {
    return base::Fail(heldError(409, "gpu_all_busy", own, v,
                                "你手上符合要求的 GPU 机器都在忙；用 lab remote --machine <名> 或 --run <运行编号> "
                                "登到其中一台，或等运行结束。"));
  }
  // Counts all leases the holder still has, including those on machines that do not fit. With a
  // limit of 2, a holder of one machine goes on to the pool and a holder of two is refused.
  if (static_cast<int64_t>(own.size()) >= cfg_->MaxPerHolder) {
    return base::Fail(heldError(409, "gpu_holder_limit", own, v, holderLimitText(own.size())));
  }

  // The pool: free machines of the workspace that fit, most likely prepared for this call first.
  std::set<std::string> images;
  // Without a recipe hash the set stays empty, so no machine gains rank 2 below.
  if (!call.recipe.Hash.empty()) {
    for (const dovrelapi::GpuImage& im : v.imgs) {
      if (im.state == "ready" && im.recipe_hash == call.recipe.Hash) images.insert(im.id);
    }
  }
  std::map<std::string, size_t> specPos;
  // The position in call.specs is the order of preference. emplace keeps the first position if a
  // spec appears twice.
  for (size_t i = 0; i < call.specs.size(); ++i) specPos.emplace(call.specs[i].ID, i);
  std::vector<const dovrelapi::GpuInstance*> pool;
  for (const dovrelapi::GpuInstance& row : v.rows) {
    if (v.leased.contains(row.id) || !base::EqualFold(row.workspace_id, ws) || !fits(row, call)) continue;
    if (usable(v, row, tried)) pool.push_back(&row);
  }
  // Ranks how much setup a machine probably needs, lowest first: 0 last served this work copy, 1
  // has the same recipe set up, 2 was made from a ready image of the recipe, 3 is anything else.
  auto affinity = [&](const dovrelapi::GpuInstance& r) {
    if (r.last_work_copy_id && !r.last_work_copy_id->empty() && base::EqualFold(*r.last_work_copy_id, call.wc.id)) {
      return 0;
    }
    if (!call.recipe.Hash.empty() && call.recipe.Hash == r.env_hash) return 1;
    if (r.image_id && !r.image_id->empty() && images.contains(*r.image_id)) return 2;
    return 3;
  };
  // Rank outweighs spec preference: a machine of rank 1 with the third choice of spec comes before
  // one of rank 2 with the first choice. Equal rank and spec go to the most recently used, and a
  // machine never used comes last.
  std::stable_sort(pool.begin(), pool.end(), [&](const dovrelapi::GpuInstance* a, const dovrelapi::GpuInstance* b) {
    int aa = affinity(*a), ab = affinity(*b);
    if (aa != ab) return aa < ab;
    // at cannot miss here, because fits let only machines with a spec from call.specs into the
    // pool.
    size_t pa = specPos.at(a->spec), pb = specPos.at(b->spec);
    if (pa == pb) return lastUsed(*a) > lastUsed(*b);
    return pa < pb;
  });
  for (const dovrelapi::GpuInstance* row : pool) {
    auto created = core_->api().CreateGpuLease(ctx, newLease(call, *row));
    if (!created) return base::Fail(serverError(created.error()));
    // The store has the last word on who gets the machine. A conflict just moves on to the next
    // candidate, and to a new machine when the pool is used up.
    if (created->second || !created->first) continue;  // someone else leased it meanwhile
    call.inst = *row;
    call.lease = std::move(*created->first);
    claimFor(call, row->id);
    s.phase("instance", "正在准备 GPU 实例（复用机器池里空闲的 {}）…", row->name);
    return base::Ok();
  }

  // A new machine; it stays in the pool unleased when its lease cannot be recorded.
  base::Result<dovrelapi::GpuInstance> row = createFrom(ctx, call, s, v.rows, 0);
  if (!row) return base::Fail(row.error());
  // The machine exists by now, so its lease is recorded under a separate limit of 60 seconds even
  // if the caller has gone away.
  base::Context lctx = detached(ctx, std::chrono::seconds(60));
  auto created = core_->api().CreateGpuLease(lctx, newLease(call, *row));
  lctx.Cancel();
  std::optional<base::Error> failed;
  if (!created) {
    failed = created.error();
  } else if (created->second || !created->first) {
    // A conflict is final here, unlike in the pool loop: going round again would create yet
    // another machine.
    failed = base::Error("lease conflict on a new instance");
  }
  if (failed) {
    return base::Fail(apiErr(500, "internal_error", "新建的 GPU 实例 {} 无法登记租用，请联系管理员（ops gpu list）。",
                             row->name)
                          .because(*failed));
  }
  call.inst = std::move(*row);
  call.lease = std::move(*created->first);
  claimFor(call, call.inst.id);
  return base::Ok();
}

std::string gpuService::holderLimitText(size_t held) const {
  return fmt::format("你手上已有 {} 台 GPU 机器（每个会话最多 {} 台），请等运行结束或 lab run stop，需要更多请找管理员。",
                     held, cfg_->MaxPerHolder);
}

// Continues an open lease instead of creating one. The claim is made only after the store has
// accepted the touch, so a failure leaves the call without a claim.
base::Status gpuService::takeLease(const base::Context& ctx, remoteCall& call, core::stream& s,
                                   const dovrelapi::GpuLease& l, const dovrelapi::GpuInstance& row,
                                   std::string_view format) {
  auto touched = core_->api().PatchGpuLease(ctx, l.id, {.touch = true});
  if (!touched) return base::Fail(serverError(touched.error()));
  call.inst = row;
  call.lease = std::move(*touched);
  claimFor(call, row.id);
  // The wording comes from the caller at run time, hence fmt::runtime. It must hold one
  // placeholder, for the machine's name.
  s.phase("instance", fmt::runtime(format), row.name);
  return base::Ok();
}

// Leases the machine the caller asked for, by run or by name. Neither fits nor the ranking of the
// pool applies, and there is no fallback to another machine.
base::Status gpuService::leaseNamed(const base::Context& ctx, remoteCall& call, core::stream& s, const allocView& v) {
  dovrelapi::GpuInstance row;
  if (!call.runInst.empty()) {
    auto it = v.byID.find(call.runInst);
    if (it == v.byID.end() || it->second.state != "ready" || it->second.platform_uuid.empty()) {
      return base::Fail(apiErr(409, "run_instance_gone", "运行 {} 所在的 GPU 实例已经释放，现场看不了了。", call.runRef));
    }
    row = it->second;
  } else {
    base::Result<dovrelapi::GpuInstance> found = findMachine(call, v);
    if (!found) return base::Fail(found.error());
    row = std::move(*found);
  }
  // Comes before the lease check, so that even the current holder is kept off a machine being
  // released or saved.
  if (releasing_.contains(row.id) || v.saving.contains(row.id)) {
    return base::Fail(apiErr(409, "instance_in_use", "GPU 实例 {} 正在释放或保存环境镜像，请稍后再试。", row.name));
  }
  if (auto held = v.leased.find(row.id); held != v.leased.end()) {
    // Naming a run lets the caller work on the run's machine under whatever lease holds it.
    if (held->second.holder == call.holder || !call.runInst.empty()) {
      return takeLease(ctx, call, s, held->second, row, "正在连接 GPU 实例 {}…");
    }
    return base::Fail(machineNotYours(row, held->second));
  }
  // Only a new lease is checked against the limit. A machine the holder already has was returned
  // above, so a holder at the limit can still reach it.
  size_t mine = std::count_if(v.leases.begin(), v.leases.end(), [&](const dovrelapi::GpuLease& l) {
    return l.holder == call.holder && openState(l.state);
  });
  if (static_cast<int64_t>(mine) >= cfg_->MaxPerHolder) {
    return base::Fail(apiError{.Status = 409, .Code = "gpu_holder_limit", .Message = holderLimitText(mine)});
  }
  auto created = core_->api().CreateGpuLease(ctx, newLease(call, row));
  if (!created) return base::Fail(serverError(created.error()));
  // Someone else was faster. As the caller wanted this machine, the conflict is reported and no
  // other one is tried.
  if (created->second || !created->first) {
    return base::Fail(apiErr(409, "machine_not_yours", "GPU 实例 {} 刚被别人用上了。", row.name));
  }
  call.inst = row;
  call.lease = std::move(*created->first);
  claimFor(call, row.id);
  s.phase("instance", "正在准备 GPU 实例（{}）…", row.name);
  return base::Ok();
}

// Finds a ready machine of the workspace by its full name or the end of it, so "proven" finds
// "kq-proven". One exact match beats any number of suffix matches.
base::Result<dovrelapi::GpuInstance> findMachine(const remoteCall& call, const allocView& v) {
  const std::string& n = call.machine;
  std::vector<const dovrelapi::GpuInstance*> exact, suffix;
  const dovrelapi::GpuInstance* other = nullptr;
  const dovrelapi::GpuLease* otherLease = nullptr;
  for (const dovrelapi::GpuInstance& row : v.rows) {
    if (row.state != "ready" || !base::EqualFold(row.workspace_id, call.caller.Caller.workspace.id)) continue;
    if (row.name != n && !row.name.ends_with(n)) continue;
    auto held = v.leased.find(row.id);
    // Machines held by others are set aside, so they cannot make a name ambiguous. The last of
    // them only serves to explain a search that found nothing else.
    if (held != v.leased.end() && held->second.holder != call.holder) {
      other = &row;
      otherLease = &held->second;
      continue;
    }
    (row.name == n ? exact : suffix).push_back(&row);
  }
  if (exact.size() == 1) return *exact[0];
  if (exact.empty() && suffix.size() == 1) return *suffix[0];
  if (exact.empty() && suffix.empty()) {
    if (other != nullptr) return base::Fail(machineNotYours(*other, *otherLease));
    return base::Fail(apiErr(404, "instance_not_found", "你手上和机器池里都没有名为 {} 的 GPU 机器（lab gpu 列出它们）。",
                             base::Quote(n)));
  }
  // Several machines remain, so nothing is guessed: the answer lists them all, exact matches
  // first.
  std::vector<std::string> names;
  for (const auto* r : exact) names.push_back(r->name);
  for (const auto* r : suffix) names.push_back(r->name);
  return base::Fail(
      apiErr(400, "invalid_request", "{} 对应多台 GPU 机器：{}，请写全名。", base::Quote(n), base::Join(names, "、")));
}

// Describes the user as member/agent（issue）, leaving out the agent or the issue when it is empty.
apiError machineNotYours(const dovrelapi::GpuInstance& row, const dovrelapi::GpuLease& l) {
  std::string who = l.member_name;
  if (!l.agent_name.empty()) who += "/" + l.agent_name;
  if (!l.issue_identifier.empty()) who += "（" + l.issue_identifier + "）";
  return apiErr(409, "machine_not_yours", "GPU 实例 {} 正在被 {} 使用，不能登上去。", row.name, who)
      .with(JSON{{"instance", row.name}, {"holder", l.holder}});
}

// Builds a refusal that lists the holder's machines with what keeps each one busy, so the caller
// can pick one to join or wait for. Leases without a machine row in the view are left out.
apiError gpuService::heldError(int status, std::string code, const std::vector<dovrelapi::GpuLease>& leases,
                               const allocView& v, std::string message) const {
  JSON machines = JSON::array();
  for (const dovrelapi::GpuLease& l : leases) {
    auto it = v.byID.find(l.instance_id);
    if (it == v.byID.end()) continue;
    const dovrelapi::GpuInstance& row = it->second;
    // runs_ may be null, in which case no runs are listed and only the claims of calls show use.
    std::vector<std::string> runs = runs_ != nullptr ? runs_->activeRunsOn(row.id) : std::vector<std::string>{};
    int64_t calls = claims(row.id);
    JSON e{{"name", row.name}, {"spec", specText(row)}, {"gpu_amount", row.gpu_amount}, {"runs", runs},
           {"calls", calls}};
    // With neither runs nor calls to show, busy_by says in words whether runs_ still knows of a
    // run on the machine or it is idle.
    if (runs.empty() && calls == 0) {
      e["busy_by"] = runs_ != nullptr && runs_->hasRun(row.id) ? "有运行在跑" : "空闲";
    }
    machines.push_back(std::move(e));
  }
  return apiError{.Status = status, .Code = std::move(code), .Message = std::move(message)}.with(
      JSON{{"machines", std::move(machines)}});
}

}  // namespace dovrel::dovreld::gpu
