// One remote command on a GPU machine: building its call (project GPU settings, the GPU
// override, the holder), running it with the machine prepared, and streaming its output.
#include <thread>

#include <re2/re2.h>

#include "base/duration.h"
#include "base/record.h"
#include "base/strings.h"
#include "research/cmd/dovreld/gpu/gpu.h"
#include "research/internal/workcopy/names.h"

namespace dovrel::dovreld::gpu {

namespace {

// The longest a lease touch may hold up the command it belongs to.
constexpr auto kTouchLimit = std::chrono::seconds(15);
// Limits the sum over all variables, not each one.
constexpr int64_t kMaxEnvBytes = 65536;

std::vector<std::string> displays(std::span<const autodl::Spec> specs) {
  std::vector<std::string> out;
  for (const autodl::Spec& s : specs) out.push_back(s.Display);
  return out;
}

}  // namespace

apiError errGpuSpecUnknown(std::string_view text, const std::vector<autodl::Spec>& specs) {
  // The message and the details carry the same two lists, one for people and one for programs. The
  // project's defaults are left out of the message when there are none.
  std::vector<std::string> known = displays(autodl::Catalog());
  std::vector<std::string> defaults = displays(specs);
  std::string msg = fmt::format("{} 不是已知的 GPU 规格。可用的规格：{}", base::Quote(text), base::Join(known, "、"));
  if (!defaults.empty()) msg += fmt::format("（本项目默认依次试 {}）", base::Join(defaults, "、"));
  msg += "。写法：--gpu 规格[:卡数]，如 4090-48G:2；表外的卡要先由管理员加进平台的规格表。";
  return apiError{.Status = 422, .Code = "gpu_spec_unknown", .Message = std::move(msg)}.with(
      JSON{{"known", known}, {"default", defaults}});
}

base::Result<std::pair<autodl::Spec, int64_t>> parseGpuOverride(std::string_view text,
                                                                const std::vector<autodl::Spec>& specs) {
  // "4090-48G:2" gives that spec and 2. "4090-48G" gives 0, which means no count was named and the
  // caller keeps the project's amount. "4090-48G:" has a colon with an empty count and is refused.
  auto [name, count, hasCount] = base::Cut(text, ":");
  int64_t n = 0;
  if (hasCount) {
    std::string_view c = base::TrimSpace(count);
    static const RE2 digits("[0-9]+");
    // The order matters: stoll runs only on one or two digits, so it can neither throw nor
    // overflow. "04" passes as 4, while "004" is refused for its length.
    if (!RE2::FullMatch(c, digits) || c.size() > 2 || (n = std::stoll(std::string(c))) < 1 || n > 4) {
      return base::Fail(apiErr(400, "invalid_request", "--gpu 的卡数必须是 1 到 4（写法：规格[:卡数]，如 4090-48G:2）。"));
    }
  }
  std::string_view want = base::TrimSpace(name);
  auto [spec, ok] = autodl::ResolveSpec(want);
  if (!ok) return base::Fail(errGpuSpecUnknown(want, specs));
  return std::pair{spec, n};
}

base::Status validateRemoteEnv(const std::map<std::string, std::string>& env) {
  static const RE2 name("[A-Za-z_][A-Za-z0-9_]*");
  int64_t total = 0;
  for (const auto& [k, v] : env) {
    // The whole name must match, so "A-B" and an empty name are refused. A value with a NUL is
    // refused as well, since an environment entry ends at its first NUL.
    if (!RE2::FullMatch(k, name) || v.find('\0') != std::string::npos) {
      return base::Fail(apiErr(400, "invalid_request",
                               "--env 的变量名 {} 无效（只能是字母、数字、下划线，不能以数字开头）。", base::Quote(k)));
    }
    // Each entry counts 4 bytes on top of its name and value, so A=1 costs 6. A total of exactly
    // 65536 is still accepted.
    total += static_cast<int64_t>(k.size() + v.size() + 4);
  }
  if (total > kMaxEnvBytes) {
    return base::Fail(apiErr(400, "invalid_request", "--env 的内容太多（超过 {} KiB）。", kMaxEnvBytes / 1024));
  }
  return base::Ok();
}

std::string gpuService::holderOf(const base::Context& ctx, const dovrelapi::WorkCopy& wc,
                                 std::string_view sessionID) const {
  // Lowercased so that one session written in two ways gives one holder.
  std::string id = base::ToLower(base::TrimSpace(sessionID));
  if (RE2::FullMatch(id, uuidPattern())) {
    base::Result<dovrelapi::Session> s = core_->api().GetSession(ctx, id);
    // The session holds the machine only while it is running and belongs to the work copy's owner.
    // Otherwise, and also when the lookup fails, the work copy becomes the holder and the command
    // goes on.
    if (s && s->status == "running" && base::EqualFold(s->member_user_id, wc.owner_user_id)) return "session:" + id;
    log_.Info("gpu: session_id not used as holder", {{"session", id}, {"err", s ? "" : s.error().message()}});
  }
  return "workcopy:" + wc.id;
}

base::Result<remoteCall> gpuService::newRemoteCall(const base::Context& ctx, const core::caller& c,
                                                   const dovrelapi::WorkCopy& wc, const std::string& wcPath,
                                                   const callParams& p) const {
  // proj points into this local, so projects has to live as long as proj is used.
  const workcopy::Projects projects = core_->layout().LoadProjects();
  const project::Project* proj = projects.ByName(wc.project);
  if (proj == nullptr || !proj->GPU || proj->GPU->Spec.empty()) {
    return base::Fail(apiErr(422, "gpu_not_configured", "项目 {} 的 project.yaml 没有 gpu: 配置（规格），请先补上。", wc.project));
  }
  remoteCall call;
  call.caller = c;
  call.wc = wc;
  call.wcPath = wcPath;
  call.cwd = p.cwd;
  call.gpu = *proj->GPU;
  // Values are laid down in order of weight: the service's configuration first, then what
  // project.yaml sets, then the --gpu override. A later step replaces an earlier one only where it
  // has a value.
  call.image = cfg_->DefaultImage;
  call.idle = cfg_->IdleMinutes();
  call.region = cfg_->Region;
  call.argv = p.argv;
  call.timeout = p.timeout;
  call.sync = p.sync;
  call.env = p.env;
  // A size outside 1 to 1000 falls back to 120 by 40. That includes the 0 of a caller without a
  // terminal.
  call.cols = p.cols >= 1 && p.cols <= 1000 ? p.cols : 120;
  call.rows = p.rows >= 1 && p.rows <= 1000 ? p.rows : 40;
  for (const std::string& name : proj->GPU->Spec) {
    // One unknown name refuses the whole call and is not skipped. The order of the list is kept,
    // because specs are tried in that order.
    auto [spec, ok] = autodl::ResolveSpec(name);
    if (!ok) {
      return base::Fail(apiErr(422, "gpu_not_configured", "项目 {} 的 gpu.spec 里的 {} 不是已知规格。", wc.project,
                               base::Quote(name)));
    }
    call.specs.push_back(spec);
  }
  if (proj->GPU->Amount) call.amount = *proj->GPU->Amount;
  if (!proj->GPU->Image.empty()) call.image = proj->GPU->Image;
  if (proj->GPU->CUDAFrom) call.cuda = *proj->GPU->CUDAFrom;
  if (proj->GPU->IdleMinutes) call.idle = *proj->GPU->IdleMinutes;
  if (std::string_view o = base::TrimSpace(p.gpu); !o.empty()) {
    // Parsed after the project's specs are resolved, because the error text lists them as the
    // defaults.
    auto parsed = parseGpuOverride(o, call.specs);
    if (!parsed) return base::Fail(parsed.error());
    // The override replaces the whole list, so no other spec is tried. The project's image, CUDA
    // and idle settings stay, and so does its amount when the override names no count.
    call.specs = {parsed->first};
    call.overridden = true;
    if (parsed->second > 0) call.amount = parsed->second;
  }
  call.holder = holderOf(ctx, wc, p.sessionID);
  // Keeps the configured image before a saved one may take its place in call.image. The lookup
  // below searches by this base and the recipe's hash, so loadRecipe has to run before it.
  call.base = call.image;
  loadRecipe(call);
  // A new machine starts from a saved image of this recipe when there is one.
  if (!call.recipe.Hash.empty()) {
    if (std::optional<dovrelapi::GpuImage> im = readyImage(ctx, wc.workspace_id, call.base, call.recipe.Hash)) {
      call.image = im->platform_uuid;
      call.imageRow = std::move(im);
    }
  }
  return call;
}

base::Status remoteIn::readBody(Request& r, remoteIn* in) { return core::readLargeBody(r, remoteIn::kBodyLimit, &in->req); }

base::Status gpuService::handleRemote(const Request& r, const caller& c, const remoteIn& in, ResponseWriter& w) {
  w.header().Set("Cache-Control", "no-store");
  // A failure up to here is returned as an ordinary error reply. serveRemote starts the stream,
  // and from then on failures travel inside it, which is why this returns Ok afterwards.
  base::Result<remoteCall> call = prepareCall(r.context(), c, in.req);
  if (!call) return base::Fail(call.error());
  serveRemote(w, r, *call);
  return base::Ok();
}

base::Result<remoteCall> gpuService::prepareCall(const base::Context& ctx, const caller& c,
                                                 const dovrelapi::RemoteRequest& req) {
  auto at = core_->workCopyAt(ctx, c.Caller, req.cwd,
                              "当前目录不在你的工作副本里，没有可同步的代码：先 `lab checkout` 再用 `lab remote`。");
  if (!at) return base::Fail(at.error());
  const auto& [wc, wcPath] = *at;
  if (base::Status st = core::workService::requireActor(c.Caller, wc); !st) return base::Fail(st.error());
  if (req.argv.empty() || base::TrimSpace(req.argv[0]).empty()) {
    return base::Fail(apiErr(400, "invalid_request", "缺少要执行的命令（lab remote -- <命令>）。"));
  }
  base::Duration timeout = cfg_->RemoteTimeout;
  // 0 means the request gave no timeout and the configured default holds. Only a requested value
  // is checked against the range, so a negative one is refused.
  if (req.timeout_seconds != 0) {
    int64_t most = std::chrono::duration_cast<std::chrono::seconds>(cfg_->RemoteTimeoutMax).count();
    if (req.timeout_seconds < 1 || req.timeout_seconds > most) {
      return base::Fail(apiErr(400, "invalid_request", "超时必须在 1 秒到 {} 之间。",
                               base::FormatDuration(std::chrono::seconds(most))));
    }
    timeout = std::chrono::seconds(req.timeout_seconds);
  }
  if (base::Status st = validateRemoteEnv(req.env); !st) return base::Fail(st.error());
  std::string machine(base::TrimSpace(req.machine)), run(base::TrimSpace(req.run));
  if ((!machine.empty() || !run.empty()) && !base::TrimSpace(req.gpu).empty()) {
    return base::Fail(apiErr(400, "invalid_request", "--gpu 不能和 --machine、--run 一起用：指定了机器就用那台的规格。"));
  }
  if (!machine.empty() && !run.empty()) {
    return base::Fail(apiErr(400, "invalid_request", "--machine 和 --run 只能给一个。"));
  }
  base::Result<remoteCall> call = newRemoteCall(ctx, c, wc, wcPath,
                                                {.cwd = req.cwd,
                                                 .argv = req.argv,
                                                 .sessionID = req.session_id,
                                                 .gpu = req.gpu,
                                                 .env = req.env,
                                                 .cols = static_cast<int>(req.cols),
                                                 .rows = static_cast<int>(req.rows),
                                                 .timeout = timeout,
                                                 .sync = req.sync});
  if (!call) return call;
  // Set after newRemoteCall, which serves pushes as well and leaves the mode to its caller.
  call->mode = callCommand;
  call->machine = machine;
  base::Result<std::vector<dovrelapi::RunUse>> uses = usesNow(ctx, wc);
  if (!uses) return base::Fail(uses.error());
  call->uses = std::move(*uses);
  if (!run.empty()) {
    base::Result<std::string> id = runInstance(wc, run);
    // A run is turned into its instance here, so a bad run is refused before the stream starts or
    // a machine is prepared.
    if (!id) return base::Fail(id.error());
    call->runInst = std::move(*id);
    call->runRef = run;
  }
  return call;
}

base::Result<std::string> gpuService::runInstance(const dovrelapi::WorkCopy& wc, const std::string& run) const {
  // With no run service every run is reported as not found.
  if (runs_ == nullptr) return base::Fail(apiErr(404, "not_found", "找不到运行 {}。", run));
  base::Result<dovrelapi::Manifest> m = runs_->findRun(wc.project, run);
  if (!m) return base::Fail(m.error());
  // Ownership is checked before the kind of run, so a run of another work copy is answered with
  // not found whether or not it ran on a GPU instance.
  if (!base::EqualFold(m->work_copy.id, wc.id)) {
    return base::Fail(apiErr(404, "not_found", "运行 {} 不属于当前工作副本。", run));
  }
  if (!m->IsRemote() || !m->instance || m->instance->id.empty()) {
    return base::Fail(apiErr(422, "invalid_request", "运行 {} 不是在 GPU 实例上跑的。", run));
  }
  return m->instance->id;
}

void gpuService::touch(const base::Context& ctx, remoteCall& call) const {
  // A call without a lease has nothing to touch.
  if (call.lease.id.empty()) return;
  // The touch has its own time limit, and it is also made after a command whose client has left.
  // Its failure is only logged, so it cannot change the command's result.
  base::Context t = detached(ctx, kTouchLimit);
  cancelOnExit cancel(t);
  base::Result<dovrelapi::GpuLease> r = core_->api().PatchGpuLease(t, call.lease.id, {.touch = true});
  if (!r) {
    log_.Info("gpu: lease touch failed", {{"lease", call.lease.id}, {"err", r.error()}});
    return;
  }
  call.lease = std::move(*r);
}

void gpuService::markShared(remoteCall& call, core::stream& s) const {
  const std::string& id = call.inst.id;
  // This call holds one claim itself, so a count of 1 means nobody else is on the machine. A run
  // there makes it shared even without another claim.
  if (claims(id) <= 1 && (runs_ == nullptr || !runs_->hasRun(id))) return;
  call.shared = true;
  // Code must not change under a running program, so the sync is switched off even if the request
  // asked for it.
  call.sync = false;
  std::vector<std::string> active = runs_ != nullptr ? runs_->activeRunsOn(id) : std::vector<std::string>{};
  s.phase("sync", "机器 {} 正在跑 {}，这次不同步代码、不装环境。", call.inst.name,
          active.empty() ? std::string("别的调用") : base::Join(active, "、"));
}

base::Result<int> gpuService::call(const base::Context& ctx, remoteCall& call, core::stream& s) {
  if (base::Status st = prepareInstance(ctx, call, s); !st) return base::Fail(st.error());
  if (base::Status st = connect(ctx, call, s); !st) return base::Fail(st.error());
  {
    // Held for the sync and the environment setup only. It is let go before the command starts, so
    // a long command does not keep others from syncing to the machine.
    std::lock_guard sync(inst(call.inst.id).syncMu);
    // Comes first in the block because the steps after it depend on call.shared and call.sync.
    markShared(call, s);
    base::Result<bool> need = needsSync(ctx, call, s);
    if (!need) return base::Fail(need.error());
    if (*need) {
      if (base::Status st = syncCode(ctx, call, s); !st) return base::Fail(st.error());
    }
    usesPhase(call, s);
    if (base::Status st = syncUses(ctx, call, s); !st) return base::Fail(st.error());
    // On a shared machine the environment is left as it is, since others are using it. The uses
    // above are still synced.
    if (!call.shared) {
      if (base::Status st = envSetup(ctx, call, s); !st) return base::Fail(st.error());
    }
  }
  s.phase("run", "在 {} 执行：{}", remoteCwd(call), sshx::ShellQuote(call.argv));
  touch(ctx, call);
  // A child of ctx, so it ends with the client, with the service or at the timeout, whichever
  // comes first.
  base::Context cmd = ctx.WithTimeout(std::chrono::duration_cast<base::Context::Clock::duration>(call.timeout));
  cancelOnExit cancel(cmd);
  core::outputWriter out = s.output();
  sshx::CommandResult r = ssh_->Exec(cmd, *call.conn,
                                     {.Cmd = runCommand(call), .Cols = call.cols, .Rows = call.rows, .Env = call.env},
                                     [&out](std::string_view data) {
                                       out.Write(data);
                                       return true;
                                     });
  touch(ctx, call);
  if (r.err) {
    // Must be asked before cmd, which is done whenever ctx is. In the other order a client that
    // left would be reported as a timeout.
    if (ctx.Done()) return base::Fail(ctx.Err().value_or(*r.err));
    if (cmd.Done()) {
      return base::Fail(apiErr(504, "remote_timeout", "命令超过 {} 没有结束，已中止。长任务请用 lab run。",
                               base::FormatDuration(call.timeout)));
    }
    // Neither the client nor the clock ended the command, so what remains is a broken connection,
    // and the exit status is unknown.
    return base::Fail(apiErr(502, "gpu_ssh_failed", "与 GPU 实例的连接中断，命令可能没有执行完：{}", limitNote(r.err->message()))
                          .because(*r.err));
  }
  // A command that exits non-zero is not an error here: its status is the result and reaches the
  // client in the exit frame.
  return r.status;
}

void gpuService::serveRemote(ResponseWriter& w, const Request& r, remoteCall& call) {
  // The command ends with its client and with the service: a stopping service must not wait for
  // it, and the hang-up of its session ends it on the machine too.
  base::Context ctx = r.context().WithCancel();
  // The callback holds its own copy of ctx. The registration is kept in a variable so that it
  // lasts until this function returns.
  base::Context::Registration stop = life_.OnDone([ctx] { ctx.Cancel(); });
  core::beginStream(w);
  core::stream s(w, core_->clock());
  s.flush();
  // The thread uses s and ctx by reference, so it has to be joined before this function returns.
  std::thread pinger([&] { s.pinger(ctx, timings_.pingEvery); });
  base::Time started = core_->now();
  base::Result<int> status = this->call(ctx, call, s);
  // The connection and the claim are given up before the last frame is sent. A client that reads
  // it and starts the next command at once does not meet this call's claim on the machine.
  call.conn.reset();
  call.unclaim();
  std::string code;
  if (!status) {
    // A cancelled call is only logged, with no error frame. This has to be read before the
    // ctx.Cancel() below, which would make every failure look cancelled.
    if (ctx.Done()) {
      code = "cancelled";
    } else {
      const apiError* found = status.error().As<apiError>();
      // An error of another kind becomes a general 500 for the client. Its cause is kept for the
      // log and does not go into the frame.
      apiError e = found != nullptr ? *found : apiErr(500, "internal_error", "协作服务内部错误。").because(status.error());
      code = e.Code;
      s.send({.type = "error",
              .error = dovrelapi::Error{.Code = e.Code, .Message = e.Message, .Details = e.Details}});
      // Plain refusals, below 500 and with no cause, are the caller's own mistakes and get no
      // warning.
      if (e.Cause || e.Status >= 500) {
        log_.Warn("remote failed", {{"holder", call.holder}, {"code", e.Code}, {"err", e.text()}});
      }
    }
  } else {
    s.send({.type = "exit", .status = *status});
  }
  // The pinger runs until ctx is done, so the cancel has to come before the join or the join would
  // not return.
  ctx.Cancel();
  pinger.join();
  const dovrelapi::Caller& who = call.caller.Caller;
  // Written for every call, also failed ones. The exit field is 0 when the command gave no status,
  // so it has to be read together with error. Reused needs an instance name, so a call that never
  // got a machine is not counted as reuse.
  log_.Info("remote", {{"member", call.wc.owner_name},
                       {"agent", who.IsAgent() ? workcopy::AgentShortName(who.actor.agent_name, who.actor.agent_id) : ""},
                       {"issue", call.wc.issue_identifier},
                       {"holder", call.holder},
                       {"instance", call.inst.name},
                       {"created", call.created},
                       {"powered_on", call.poweredOn},
                       {"reused", !call.inst.name.empty() && !call.created && !call.poweredOn},
                       {"duration", std::chrono::round<std::chrono::milliseconds>(core_->now() - started)},
                       {"exit", int64_t{status ? *status : 0}},
                       {"error", code},
                       {"bytes", s.outBytes()}});
}

}  // namespace dovrel::dovreld::gpu
