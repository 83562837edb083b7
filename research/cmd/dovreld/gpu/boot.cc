// Renting a new machine (spec and image fall-backs), powering a leased machine on, the boot wait,
// and a machine the rental service no longer has.
#include "base/duration.h"
#include "base/random.h"
#include "base/strings.h"
#include "research/cmd/dovreld/frame/credential.h"
#include "research/cmd/dovreld/gpu/gpu.h"

namespace dovrel::dovreld::gpu {

namespace {

// Gets a call a machine that runs. createFrom stores a row in state pending_create, then asks the
// rental service for each spec in turn; start powers on a machine that already has a row, and
// waitRunning polls until it runs. The steps share the remoteCall: they update its inst row, its
// lease and its created and poweredOn flags, and connect reads those flags later. A machine the
// service no longer knows goes through lost, which marks the row and closes the lease before the
// error returns.
constexpr auto kCreateLimit = std::chrono::minutes(3);
constexpr auto kPowerOnLimit = std::chrono::minutes(2);
constexpr auto kLossLimit = std::chrono::seconds(60);
constexpr auto kStoppingWait = std::chrono::seconds(120);

// The message of a refusal, or its code when the message is blank.
std::string refusalText(const autodl::Error& e) { return base::TrimSpace(e.Msg).empty() ? e.Code : e.Msg; }

}  // namespace

// Tries call.specs from index start on, in their order, and returns the stored row in state ready.
// The instance limit is checked against the rows passed in, which are not read again here.
base::Result<dovrelapi::GpuInstance> gpuService::createFrom(const base::Context& ctx, remoteCall& call,
                                                          core::stream& s,
                                                          const std::vector<dovrelapi::GpuInstance>& rows,
                                                          size_t start) {
  // A pending_create row counts as live because its rental may have gone through without an
  // answer. With MaxInstances 5, four ready rows and one pending row make 5, so the call is
  // refused.
  int64_t live = std::count_if(rows.begin(), rows.end(), [](const dovrelapi::GpuInstance& r) {
    return r.state == "pending_create" || r.state == "ready";
  });
  if (live >= cfg_->MaxInstances) {
    return base::Fail(apiErr(409, "gpu_limit_reached", "GPU 实例数已达上限 {}，请稍后再试或让管理员整理（ops gpu list）。",
                             cfg_->MaxInstances));
  }
  // Guards call.specs[start], which the new row reads below.
  if (start >= call.specs.size()) return base::Fail(base::Error("gpu: no spec to create a machine with"));
  if (call.imageRow) {
    s.phase("instance", "正在准备 GPU 实例（新建，用加速镜像 {}）…", call.imageRow->name);
  } else {
    s.phase("instance", "正在准备 GPU 实例（新建）…");
  }
  base::Context dctx = detached(ctx, kCreateLimit);
  cancelOnExit cancel(dctx);

  // The row comes first, so that reconciliation finds a machine whose rental answer got lost.
  dovrelapi::GpuInstance row;
  // Runs at most twice: a 409 on attempt 0 leads to attempt 1, where the same 409 falls through to
  // the error return. The id is drawn inside the loop because the name is built from it, so both
  // change together.
  for (int attempt = 0;; ++attempt) {
    std::string id = base::NewUUID();
    base::Result<std::string> name = autodl::InstanceName(cfg_->Prefix, call.wc.project, id);
    if (!name) return base::Fail(name.error());
    dovrelapi::GpuInstance want{
        .id = id,
        .workspace_id = call.caller.Caller.workspace.id,
        .name = *name,
        .region = cfg_->Region,
        .spec = call.specs[start].ID,
        .spec_display = call.specs[start].Display,
        .gpu_amount = call.amount,
        .image = call.image,
        .cuda_from = call.cuda,
        .state = "pending_create",
        .platform_status = "unknown",
        .created_by = call.wc.owner_name,
        .base_image = call.base,
        .image_id = call.imageRow ? std::optional(call.imageRow->id) : std::nullopt,
        .project = call.wc.project,
    };
    base::Result<dovrelapi::GpuInstance> made = core_->api().CreateGpuInstance(dctx, want);
    if (made) {
      row = std::move(*made);
      break;
    }
    const dovrelapi::APIError* e = dovrelapi::FindAPIError(made.error());
    if (attempt == 0 && e != nullptr && e->Status == 409) continue;  // a new id and name once more
    return base::Fail(serverError(made.error()));
  }

  // Moves the row to failed, which takes it out of the live count above. A patch that fails is
  // only logged, so the caller still returns the rental error and not this one.
  auto markFailed = [&](std::string_view note) {
    auto r = core_->api().PatchGpuInstance(dctx, row.id, {.state = "failed", .note = limitNote(note)});
    if (!r) {
      log_.Warn("gpu: cannot mark row failed", {{"instance", row.name}, {"err", r.error()}});
      return;
    }
    row = std::move(*r);
  };

  std::vector<std::string> noStock;
  // Only a no-stock answer leads to the next round; the other outcomes return from inside the
  // loop. With specs A, B and C, where only C is in stock, the row's spec is patched to B and then
  // to C, and noStock holds A and B.
  for (size_t j = start; j < call.specs.size(); ++j) {
    const autodl::Spec& spec = call.specs[j];
    if (j > start) {
      s.phase("instance", "规格 {} 暂无库存，试 {}…", call.specs[j - 1].Display, spec.Display);
      // The row takes the new spec before the request goes out, so it names the right spec even
      // when the answer is lost.
      auto r = core_->api().PatchGpuInstance(dctx, row.id, {.spec = spec.ID, .spec_display = spec.Display});
      if (!r) return base::Fail(serverError(r.error()));
      row = std::move(*r);
    }
    autodl::CreateRequest req{
        .InstanceName = row.name,
        .GPUSpecUUID = spec.ID,
        .ImageUUID = call.image,
        .ReqGPUAmount = call.amount,
        .ExpandSystemDiskGB = 0,
        .CUDAVFrom = call.cuda,
        .DataCenterList = {cfg_->Region},
        .StartCommand = "sleep 1",
    };
    base::Result<std::string> uuid = autodl_->CreateInstance(dctx, req);
    if (uuid) {
      // The machine exists from here on. If this patch fails, the row stays pending_create and no
      // further spec is tried, since that would rent a second machine.
      auto r = core_->api().PatchGpuInstance(
          dctx, row.id,
          {.platform_uuid = *uuid, .state = "ready", .platform_status = "init", .platform_checked = true});
      if (!r) {
        return base::Fail(apiErr(502, "server_unavailable", "GPU 实例 {} 已创建，但登记失败；稍后由对账补上，请稍后再试。",
                                 row.name)
                              .because(r.error()));
      }
      row = std::move(*r);
      // Set only once the row holds the platform_uuid. connect reads it to decide whether a
      // changed host key may replace the pinned one.
      call.created = true;
      if (call.imageRow) {
        // A failure here is only logged, because the machine is already rented and recorded.
        if (auto im = core_->api().PatchGpuImage(dctx, call.imageRow->id, {.used = true}); !im) {
          log_.Warn("gpu: cannot mark image used", {{"image", call.imageRow->name}, {"err", im.error()}});
        }
      }
      log_.Info("gpu instance created", {{"instance", row.name},
                                         {"spec", spec.Display},
                                         {"uuid", *uuid},
                                         {"by", call.wc.owner_name},
                                         {"image", call.image}});
      return row;
    }
    const base::Error& err = uuid.error();
    // No answer does not mean no machine. The row therefore stays pending_create and keeps
    // counting towards the limit, and the loop stops instead of risking a second rental.
    if (autodl::IsNetError(err)) {
      setNote(dctx, row, "创建请求没有得到回应，等对账确认：" + limitNote(err.message()));
      return base::Fail(apiErr(502, "gpu_create_failed", "创建请求没有得到回应，10 分钟内由对账确认是否已创建；请稍后再试。")
                            .because(err));
    }
    const autodl::Error* refusal = autodl::AsServiceError(err);
    if (refusal == nullptr) {
      std::string text = limitNote(err.message());
      markFailed(text);
      return base::Fail(apiErr(502, "gpu_create_failed", "创建 GPU 实例失败：{}", text).because(err));
    }
    // Must come before the image branch below, which blames the image for whatever refusal is
    // left. Otherwise a sold-out spec would mark a good image as failed.
    if (autodl::IsNoStock(err)) {
      noStock.push_back(spec.Display);
      continue;
    }
    if (autodl::IsLimit(err)) {
      markFailed(platformNote(err));
      return base::Fail(apiErr(409, "gpu_limit_reached",
                               "平台账号的实例数已达上限（{}），请稍后再试或让管理员整理（ops gpu list）。",
                               refusalText(*refusal))
                            .because(err));
    }
    // Entered at most once per call: the branch sets call.image to call.base and clears imageRow,
    // so the nested createFrom cannot come here again.
    if (call.imageRow && call.image != call.base) {
      // The saved image is at fault: forget it and start over from the public image.
      markFailed(platformNote(err));
      std::string reason = limitNote("用它新建实例失败：" + platformNote(err));
      dovrelapi::GpuImage image = *call.imageRow;
      if (auto im = core_->api().PatchGpuImage(dctx, image.id, {.state = "failed", .note = reason}); !im) {
        log_.Warn("gpu: cannot mark image failed", {{"image", image.name}, {"err", im.error()}});
      }
      log_.Warn("gpu image failed", {{"image", image.name}, {"reason", reason}});
      s.phase("instance", "加速镜像 {} 不可用，改用公共镜像…", image.name);
      call.image = call.base;
      call.imageRow.reset();
      // Resumes at j because the specs before it have just answered no stock. If A was sold out
      // and B refused the image, the nested call starts at B with the public image and a new row;
      // the failed row does not count as live.
      return createFrom(dctx, call, s, rows, j);
    }
    markFailed(platformNote(err));
    return base::Fail(apiErr(502, "gpu_create_failed", "创建 GPU 实例失败：{}", refusalText(*refusal))
                          .with(JSON{{"platform_code", refusal->Code}, {"platform_msg", refusal->Msg}})
                          .because(err));
  }
  // Reached only when each spec from start on answered no stock.
  std::string list = base::Join(noStock, "、");
  markFailed("所有候选规格都暂无库存：" + list);
  return base::Fail(apiErr(503, "gpu_no_stock", "所有候选规格都暂无库存：{}。稍后再试。", list));
}

// Reads the status and passes it to observeQuiet with the row. A machine the service does not know
// ends in lost, so callers get that error with the row and lease already dealt with.
base::Result<std::string> gpuService::queryStatus(const base::Context& ctx, remoteCall& call) {
  base::Result<autodl::Status> st = autodl_->GetStatus(ctx, call.inst.platform_uuid);
  if (!st) {
    if (isAbsent(st.error())) return base::Fail(lost(ctx, call));
    return base::Fail(platformError("查询 GPU 实例状态", st.error()));
  }
  std::string status = *st;
  observeQuiet(ctx, call.inst, status);
  return status;
}

// Returns the status it found, or init after a power-on, as text in the form waitRunning takes.
base::Result<std::string> gpuService::start(const base::Context& ctx, remoteCall& call, core::stream& s) {
  base::Result<std::string> status = queryStatus(ctx, call);
  if (!status) return status;
  // These states need no power-on. poweredOn stays as it was, so waitRunning announces the wait
  // itself.
  if (*status == "running" || *status == "unknown" || *status == "init") return status;
  if (*status == "released") return base::Fail(lost(ctx, call));
  if (*status == "stopping") {
    s.phase("boot", "实例正在关机，等它停下再开机…");
    // A machine still stopping after this 120 second wait is not given up: the code goes on to the
    // power-on loop, which has its own retries.
    base::Time until = core_->now() + kStoppingWait;
    while (*status == "stopping" && core_->now() < until) {
      if (base::Status st = sleepCtx(ctx, timings_.pollEvery); !st) return base::Fail(st.error());
      status = queryStatus(ctx, call);
      if (!status) return status;
    }
    if (*status == "running" || *status == "init") return status;
    if (*status == "released") return base::Fail(lost(ctx, call));
  }

  s.phase("boot", "正在开机（一般要一到几分钟）…");
  base::Context pctx = detached(ctx, kPowerOnLimit);
  cancelOnExit cancel(pctx);
  // Sends at most three power-on requests, with a wait after the first and second refusal. Leaving
  // by break means the request was accepted or went unanswered, or the machine was found starting
  // or running.
  for (int attempt = 1;; ++attempt) {
    base::Status sent;
    // When FakeNoStock equals this machine's name, no request is sent and a made-up refusal takes
    // the same path as a real answer.
    if (!cfg_->FakeNoStock.empty() && cfg_->FakeNoStock == call.inst.name) {
      sent = base::Fail(autodl::Error{.Code = "InternalError",
                                      .Msg = "当前算力规格暂无库存, 请修改配置或稍等再试（DOVREL_GPU_FAKE_NOSTOCK）"}
                            .AsError());
    } else {
      sent = autodl_->PowerOn(pctx, call.inst.platform_uuid, "");
    }
    if (sent) break;
    const base::Error& err = sent.error();
    if (autodl::IsNetError(err)) {
      log_.Warn("gpu: power-on unanswered", {{"instance", call.inst.name}, {"err", err}});
      break;  // it may have arrived: the boot wait tells
    }
    // Lack of stock and a missing machine are checked before the attempt count, so they end the
    // call at once and use up no retries.
    if (autodl::IsNoStock(err)) return base::Fail(moveOn(ctx, call, s, err));
    if (isAbsent(err)) return base::Fail(lost(ctx, call));
    if (attempt == 3) {
      setNote(pctx, call.inst, "开机被拒绝：" + platformNote(err));
      return base::Fail(platformError("开机", err));
    }
    log_.Info("gpu: power-on rejected, retrying",
              {{"instance", call.inst.name}, {"attempt", int64_t{attempt}}, {"err", err}});
    s.phase("boot", "开机请求被拒绝，{} 后重试…", base::FormatDuration(timings_.powerOnWait));
    if (base::Status st = sleepCtx(ctx, timings_.powerOnWait); !st) return base::Fail(st.error());
    // The machine may have started in spite of the refusal, so its status is read before the next
    // request. If that read fails, the result is ignored and the loop simply tries again.
    base::Result<autodl::Status> now = autodl_->GetStatus(ctx, call.inst.platform_uuid);
    if (now) {
      std::string text = *now;
      observeQuiet(ctx, call.inst, text);
      if (text == "running" || text == "init") break;
      if (text == "released") return base::Fail(lost(ctx, call));
    }
  }
  call.poweredOn = true;
  // An explicit JSON null clears the start time of the previous run. If the patch fails, call.inst
  // keeps its old contents and the power-on still counts.
  if (call.inst.running_since) {
    auto r = core_->api().PatchGpuInstance(pctx, call.inst.id, {.running_since = JSON(nullptr)});
    if (r) call.inst = std::move(*r);
  }
  log_.Info("gpu instance powered on", {{"instance", call.inst.name}, {"holder", call.holder}});
  // A fixed init, not a fresh reading, makes waitRunning poll at least once.
  return std::string("init");
}

// Gives up a machine that cannot start for lack of stock. It is entered in noStock_ until now plus
// NoStockSkip, and the lease is closed before returning so that it is not held for nothing. A call
// that named its machine gets a final 503; any other gets errUnusableNow, the sign to take another
// machine.
base::Error gpuService::moveOn(const base::Context& ctx, remoteCall& call, core::stream& s, const base::Error& err) {
  noStock_[call.inst.id] = core_->now() + cfg_->NoStockSkip;
  setNote(ctx, call.inst, "开机缺货：" + platformNote(err));
  if (base::Result<bool> r = closeLease(ctx, &call.lease, "no_stock"); !r) return serverError(r.error());
  log_.Info("gpu: power-on out of stock",
            {{"instance", call.inst.name}, {"holder", call.holder}, {"skip", cfg_->NoStockSkip}});
  const autodl::Error* e = autodl::AsServiceError(err);
  if (call.named()) {
    return apiErr(503, "gpu_no_stock", "GPU 实例 {} 开机缺货（{}），请稍后再试，或不指定机器让平台另找一台。", call.inst.name,
                  e != nullptr ? refusalText(*e) : err.message())
        .because(err);
  }
  s.phase("instance", "实例 {} 开机缺货，换一台…", call.inst.name);
  return errUnusableNow();
}

// The row is marked first and the lease closed second. errInstanceLost is returned only when both
// writes succeeded; otherwise the caller sees the error of the write that failed.
base::Error gpuService::lost(const base::Context& ctx, remoteCall& call) {
  base::Context lctx = detached(ctx, kLossLimit);
  cancelOnExit cancel(lctx);
  if (base::Status st = markReleased(lctx, call.inst, "平台上已不存在"); !st) return st.error();
  if (base::Result<bool> r = closeLease(lctx, &call.lease, "instance_lost"); !r) return serverError(r.error());
  log_.Warn("gpu instance lost", {{"instance", call.inst.name}, {"holder", call.holder}});
  return errInstanceLost();
}

base::Status gpuService::waitRunning(const base::Context& ctx, remoteCall& call, core::stream& s,
                                     const std::string& status) {
  if (status == "running") return base::Ok();
  if (!call.poweredOn) s.phase("boot", "等待 GPU 实例启动（一般要一到几分钟）…");
  base::Time deadline = core_->now() + cfg_->BootTimeout;
  // The deadline is tested after the poll, so even a zero BootTimeout gets one reading. A continue
  // in a do-while jumps to that test, which keeps failing polls within the deadline too.
  do {
    if (base::Status st = sleepCtx(ctx, timings_.pollEvery); !st) return st;
    base::Result<autodl::Status> now = autodl_->GetStatus(ctx, call.inst.platform_uuid);
    if (!now) {
      if (isAbsent(now.error())) return base::Fail(lost(ctx, call));
      // A poll that failed because the call ended returns the context's error instead of being
      // logged and repeated.
      if (ctx.Done()) return base::Fail(ctx.Err().value_or(now.error()));
      log_.Warn("gpu: status poll failed", {{"instance", call.inst.name}, {"err", now.error()}});
      continue;
    }
    std::string text = *now;
    observeQuiet(ctx, call.inst, text);
    if (text == "running") return base::Ok();
    if (text == "released") return base::Fail(lost(ctx, call));
  } while (!(core_->now() > deadline));
  std::string limit = base::FormatDuration(cfg_->BootTimeout);
  setNote(ctx, call.inst, fmt::format("{} 内没有启动完成（最后状态 {}）", limit, call.inst.platform_status));
  return base::Fail(apiErr(504, "gpu_boot_timeout", "GPU 实例 {} 在 {} 内没有启动完成，请稍后再试（管理员可用 ops gpu list 查看）。",
                           call.inst.name, limit));
}

}  // namespace dovrel::dovreld::gpu
