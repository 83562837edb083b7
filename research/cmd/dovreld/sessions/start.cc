// The session routes: create, continue, end and get, the placement of a new session in a work
// copy, and the start path that create and continue share.
#include <glob.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/record.h"
#include "base/strings.h"
#include "research/cmd/dovreld/frame/credential.h"
#include "research/cmd/dovreld/sessions/sessions.h"

namespace dovrel::dovreld::sessions {

namespace {

constexpr std::string_view kSessionNotFound = "找不到这个会话。";
constexpr std::string_view kRestarting = "协作服务正在重启，请稍后再试。";

// Cancels a context on every way out of a scope.
struct cancelOnExit {
  base::Context ctx;
  ~cancelOnExit() { ctx.Cancel(); }
};

// Waits until the live session's end is recorded (done) or it was detached, at most until
// deadline. Returns false when neither came in time.
bool waitFinished(const liveSession& live, std::chrono::steady_clock::time_point deadline) {
  constexpr auto slice = std::chrono::milliseconds(20);
  for (;;) {
    if (live.done.IsSet() || live.detachCh.IsSet()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    (void)live.done.WaitFor(slice);
  }
}

apiError errAgentRefused() {
  return apiErr(403, "agent_not_supported", "agent 不能使用网页终端，请由成员本人操作。");
}

JSON sessionJSON(const dovrelapi::Session& row) { return base::WriteRecord(row); }

// Returns {"session": row, "live": live}.
JSON sessionResponse(const dovrelapi::Session& row, JSON live) {
  JSON body = JSON::object();
  body["session"] = sessionJSON(row);
  body["live"] = std::move(live);
  return body;
}

}  // namespace

bool sessionService::transcriptExists(std::string_view, std::string_view claudeID) const {
  if (!RE2::FullMatch(claudeID, uuidPattern())) return false;
  const std::string pattern = base::Join({work_->settings().Home, ".claude", "projects", "*"}) + "/" +
                              std::string(claudeID) + ".jsonl";
  glob_t g{};
  const int rc = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g);
  const bool found = rc == 0 && g.gl_pathc > 0;
  ::globfree(&g);
  return found;
}

// ---- placement

base::Result<placement> sessionService::placeAt(const dovrelapi::WorkCopy& copy) const {
  auto dir = work_->checkedPath(copy);
  if (!dir) {
    return base::Fail(
        apiErr(409, "dir_exists", "已登记的工作副本路径 {} 与命名规则不符。", copy.path).because(dir.error()));
  }
  if (!workcopies::isDir(*dir)) return base::Fail(apiErr(404, "not_found", "工作副本目录不存在。"));
  return placement{.wc = copy, .startDir = *dir, .name = copy.dir_name};
}

base::Result<placement> sessionService::placeInWorkCopy(const base::Context& ctx, const workcopies::resolved& res,
                                                        std::string_view id) const {
  auto copy = work_->loadWorkCopy(ctx, res.Caller, id);
  if (!copy) return base::Fail(copy.error());
  if (copy->status != "active") return base::Fail(apiErr(404, "not_found", "这个工作副本已经删除。"));
  if (!base::EqualFold(copy->issue_id, res.Issue.id)) {
    return base::Fail(apiErr(400, "invalid_request", "这个工作副本不属于 issue {}。", res.Issue.identifier));
  }
  if (auto own = workcopies::workService::requireOwner(res.Caller, *copy); !own) return base::Fail(own.error());
  return placeAt(*copy);
}

base::Result<placement> sessionService::placeInDefaultWorkCopy(const base::Context& ctx,
                                                               const dovrelapi::Credential& cred,
                                                               const workcopies::resolved& res) {
  auto plan = work_->planCreate(ctx, cred, res.Issue.identifier, "", "", "", "");
  if (!plan) return base::Fail(plan.error());
  cancelOnExit clone{work_->cloneContext(ctx)};
  base::Result<workcopies::createOutcome> made = [&] {
    auto hold = work_->locks().lock(plan->path);
    return work_->create(clone.ctx, *plan);
  }();
  if (!made) return base::Fail(made.error());
  return placeAt(made->copy);
}

void sessionService::addSpace(const base::Context& ctx, const workcopies::resolved& res, placement& place) {
  // prepareSpace logs its own failures; the doc-space service's ensure is its hook.
  std::optional<workcopy::SpaceSpec> space = work_->prepareSpace(ctx, work_->spaceHook(), res);
  if (!space) return;
  place.space = *space;
  place.addDirs.push_back(space->Path);
}

std::optional<dovrelapi::WorkCopy> sessionService::workCopyAt(const base::Context& ctx,
                                                             const dovrelapi::Caller& caller,
                                                             const std::string& dir) const {
  auto loc = work_->layout().Locate(dir);
  if (!loc) return std::nullopt;
  const std::string want = work_->layout().ExpDir(loc->Project, loc->DirName);
  auto copies = work_->api().ListWorkCopies(ctx, false);
  if (!copies) {
    log_.Warn("continue: cannot list work copies", {{"err", copies.error()}});
    return std::nullopt;
  }
  for (const dovrelapi::WorkCopy& c : *copies) {
    if (c.status != "active" || !base::EqualFold(c.workspace_id, caller.workspace.id)) continue;
    if (base::Clean(c.path) != want) continue;
    if (!work_->checkedPath(c)) return std::nullopt;
    return c;
  }
  return std::nullopt;
}

// ---- the start path

base::Result<std::shared_ptr<liveSession>> sessionService::start(const base::Context& ctx, reservation& res,
                                                                  const dovrelapi::Session& row,
                                                                  const templates::SessionData& data,
                                                                  launchRequest req) {
  auto markFailed = [&] {
    base::Context patchCtx = ctx.Detached().WithTimeout(timings_.patchLimit);
    auto patched = work_->api().PatchSession(patchCtx, row.id, {.status = "ended", .ended_reason = "start_failed"});
    patchCtx.Cancel();
    if (!patched) log_.Warn("cannot mark session start_failed", {{"session", row.id}, {"err", patched.error()}});
  };

  const bool permissionHook = claudeAtLeast(2, 0, 45);
  auto files = writeSessionFiles(work_->settings().Home, cfg_->BinDir, row.id, data, permissionHook);
  if (!files) {
    markFailed();
    return base::Fail(apiErr(500, "internal_error", "无法写入会话文件。").because(files.error()));
  }
  req.systemPromptFile = files->systemPrompt;
  req.settingsFile = files->settings;

  auto live = launch(ctx, req);
  if (!live) {
    markFailed();
    return base::Fail(apiErr(502, "start_failed", "无法启动 Claude Code。")
                          .with(JSON{{"stderr", live.error().message()}})
                          .because(live.error()));
  }
  std::shared_ptr<liveSession> l = *live;

  if (!addLive(l, res)) {
    l->stop("service_restart", timings_.shutdownWait);
    (void)waitFinished(*l, std::chrono::steady_clock::now() + l->stopBound(timings_.shutdownWait));
    return base::Fail(apiErr(503, "terminal_disabled", "{}", kRestarting));
  }

  switch (l->awaitStart(ctx)) {
    case startOutcome::started:
      return l;
    case startOutcome::detached:
      return base::Fail(apiErr(503, "terminal_disabled", "{}", kRestarting));
    case startOutcome::cancelled: {
      // A holder that neither starts nor ends within the operation's limit is ended here rather
      // than holding the request (and its place) forever.
      log_.Warn("session did not start in time; stopping it", {{"session", row.id}});
      l->stop("start_failed", timings_.endWait);
      (void)waitFinished(*l, std::chrono::steady_clock::now() + l->stopBound(timings_.endWait));
      return base::Fail(apiErr(502, "start_failed", "无法启动 Claude Code。").with(JSON{{"stderr", "start timed out"}}));
    }
    case startOutcome::exited:
      break;
  }
  l->done.Wait();
  std::unique_lock lock(l->mu);
  if (!l->started) return base::Fail(errStartFailed(l->exitCode, l->tail));
  return l;
}

// ---- routes

Answer sessionService::handleCreate(Request& r) {
  auto cred = work_->credential(r);
  if (!cred) return base::Fail(cred.error());
  std::string issue, workCopyID, rendererText;
  if (auto s = decodeBody(r, [&](const nlohmann::json& v) -> base::Status {
        if (auto e = base::GetString(v, "issue", &issue); !e) return e;
        if (auto e = base::GetString(v, "work_copy_id", &workCopyID); !e) return e;
        return base::GetString(v, "renderer", &rendererText);
      });
      !s) {
    return base::Fail(s.error());
  }
  issue = std::string(base::TrimSpace(issue));
  workCopyID = std::string(base::TrimSpace(workCopyID));
  if (!validIssueRef(issue)) {
    return base::Fail(apiErr(400, "invalid_request", "issue 必须是 issue 的 id 或编号（如 DEV-12）。"));
  }
  auto renderer = parseRenderer(rendererText);
  if (!renderer) return base::Fail(renderer.error());
  if (auto ok = requireClaude(); !ok) return base::Fail(ok.error());

  const base::Context& rctx = r.context();
  auto res = work_->resolve(rctx, *cred, issue);
  if (!res) return base::Fail(res.error());
  const dovrelapi::Caller& caller = res->Caller;
  if (caller.IsAgent()) return base::Fail(errAgentRefused());
  if (auto ok = work_->requireCreator(caller); !ok) return base::Fail(ok.error());
  if (!res->Map.Managed) {
    return base::Fail(apiErr(422, "not_managed", "{}", res->Map.Message)
                          .with(JSON{{"unmanaged_reason", res->Map.Reason}}));
  }
  const std::string project = res->Map.Project->Name;

  auto place = workCopyID.empty() ? placeInDefaultWorkCopy(rctx, *cred, *res) : placeInWorkCopy(rctx, *res, workCopyID);
  if (!place) return base::Fail(place.error());

  auto reserved = reserve(caller.user.id);
  if (!reserved) return base::Fail(reserved.error());
  const loginMaterial login = loginFrom(r, *cred);
  cancelOnExit op{work_->opContext(r)};

  if (auto ok = home_.prepareHome(op.ctx, caller, {place->startDir, work_->layout().DocsDir(project)}, login); !ok) {
    return base::Fail(ok.error());
  }

  const std::string claudeID = newUUID();
  dovrelapi::CreateSessionRequest create{.workspace_id = caller.workspace.id,
                                         .issue_id = res->Issue.id,
                                         .project = project,
                                         .subproject = "",
                                         .member_user_id = caller.user.id,
                                         .member_name = caller.short_name,
                                         .work_copy_id = place->wc ? std::optional(place->wc->id) : std::nullopt,
                                         .start_dir = place->startDir,
                                         .claude_session_id = claudeID};
  auto row = work_->api().CreateSession(op.ctx, create);
  if (!row) {
    return base::Fail(serverError(row.error(), fmt::format("issue {} 或工作副本不存在。", res->Issue.identifier)));
  }

  addSpace(op.ctx, *res, *place);
  auto hold = locks_.lock(base::ToLower(row->id));
  const templates::SessionData data = promptData(work_->settings(), work_->layout(), caller, *res, *row, *place);
  auto live = start(op.ctx, *reserved, *row, data,
                    launchRequest{.session = *row,
                                  .member = caller.short_name,
                                  .claudeID = claudeID,
                                  .resume = false,
                                  .startDir = place->startDir,
                                  .addDirs = place->addDirs,
                                  .name = place->name,
                                  .renderer = *renderer,
                                  .wc = place->wc});
  if (!live) return base::Fail(live.error());

  log_.Info("session started", {{"session", row->id},
                                {"member", caller.short_name},
                                {"issue", res->Issue.identifier},
                                {"start_dir", place->startDir},
                                {"renderer", *renderer}});
  return Reply{201, sessionResponse(*row, (*live)->live().toJSON())};
}

Answer sessionService::handleContinue(Request& r) {
  auto who = work_->authenticate(r);
  if (!who) return base::Fail(who.error());
  if (who->Caller.IsAgent()) return base::Fail(errAgentRefused());
  const dovrelapi::Credential* cred = &who->Credential;
  const dovrelapi::Caller* caller = &who->Caller;
  std::string rendererText;
  if (auto s = decodeBody(r, [&](const nlohmann::json& v) { return base::GetString(v, "renderer", &rendererText); });
      !s) {
    return base::Fail(s.error());
  }
  auto renderer = parseRenderer(rendererText);
  if (!renderer) return base::Fail(renderer.error());
  if (auto ok = requireClaude(); !ok) return base::Fail(ok.error());
  if (auto ok = work_->requireCreator(*caller); !ok) return base::Fail(ok.error());

  const base::Context& rctx = r.context();
  const std::string id = r.PathValue("id");
  auto row = loadSession(rctx, *caller, id);
  if (!row) return base::Fail(row.error());
  if (auto own = requireSessionOwner(*caller, *row); !own) return base::Fail(own.error());
  auto hold = locks_.lock(base::ToLower(row->id));

  if (std::shared_ptr<liveSession> l = get(row->id)) {
    if (l->running()) return base::Fail(apiErr(409, "session_running", "这个会话正在运行，直接打开即可。"));
    // It has ended: its end is being recorded; wait for that (or for the shutdown's detach).
    (void)waitFinished(*l, std::chrono::steady_clock::time_point::max());
    if (!l->done.IsSet()) return base::Fail(apiErr(503, "terminal_disabled", "{}", kRestarting));
  }

  const std::string startDir = base::Clean(row->start_dir);
  if (!base::IsAbs(row->start_dir) || !work_->layout().Locate(startDir)) {
    return base::Fail(
        apiErr(400, "invalid_request", "会话记录的启动目录 {} 不在你的工作目录里。", row->start_dir));
  }
  if (!workcopies::isDir(startDir)) return base::Fail(apiErr(409, "start_dir_gone", "工作副本目录已不存在，请新开会话。"));

  auto res = work_->resolve(rctx, *cred, row->issue_id);
  if (!res) return base::Fail(res.error());

  placement place{.startDir = startDir, .name = res->Issue.identifier};
  auto takeCopy = [&](const dovrelapi::WorkCopy& copy) {
    if (copy.status != "active" || !work_->checkedPath(copy)) return;
    place.wc = copy;
    place.name = copy.dir_name;
  };
  if (row->work_copy_id && !row->work_copy_id->empty()) {
    auto copy = work_->api().GetWorkCopy(rctx, *row->work_copy_id);
    if (copy) {
      takeCopy(*copy);
    } else if (const auto* api = copy.error().As<dovrelapi::APIError>(); api == nullptr || api->Status != 404) {
      log_.Warn("continue: cannot read work copy", {{"session", row->id}, {"err", copy.error()}});
    }
  } else if (auto copy = workCopyAt(rctx, res->Caller, startDir);
             copy && base::EqualFold(copy->issue_id, row->issue_id)) {
    takeCopy(*copy);
  }

  auto reserved = reserve(caller->user.id);
  if (!reserved) return base::Fail(reserved.error());
  const loginMaterial login = loginFrom(r, *cred);
  cancelOnExit op{work_->opContext(r)};
  if (auto ok = home_.prepareHome(op.ctx, res->Caller, {startDir, work_->layout().DocsDir(row->project)}, login);
      !ok) {
    return base::Fail(ok.error());
  }

  std::string claudeID = row->claude_session_id;
  bool resume = false;
  dovrelapi::SessionPatch patch{.status = "running"};
  if (claudeID.empty()) {
    claudeID = newUUID();
    patch.add_claude_session_id = claudeID;
  } else if (transcriptExists(caller->short_name, claudeID)) {
    resume = true;
  } else {
    log_.Info("continue: transcript missing; starting a new conversation under the same id",
              {{"session", row->id}, {"member", caller->short_name}, {"claude_session", claudeID}});
  }
  auto patched = work_->api().PatchSession(op.ctx, row->id, patch);
  if (!patched) return base::Fail(serverError(patched.error(), kSessionNotFound));

  addSpace(op.ctx, *res, place);
  const templates::SessionData data = promptData(work_->settings(), work_->layout(), res->Caller, *res, *patched, place);
  auto live = start(op.ctx, *reserved, *patched, data,
                    launchRequest{.session = *patched,
                                  .member = caller->short_name,
                                  .claudeID = claudeID,
                                  .resume = resume,
                                  .startDir = startDir,
                                  .addDirs = place.addDirs,
                                  .name = place.name,
                                  .renderer = *renderer,
                                  .wc = place.wc});
  if (!live) return base::Fail(live.error());

  log_.Info("session continued", {{"session", patched->id},
                                  {"member", caller->short_name},
                                  {"start_dir", startDir},
                                  {"resumed", resume},
                                  {"renderer", *renderer}});
  liveInfo info = (*live)->live();
  info.resumed = resume;
  return Reply{200, sessionResponse(*patched, info.toJSON())};
}

Answer sessionService::handleEnd(Request& r) {
  auto caller = authenticate(r);
  if (!caller) return base::Fail(caller.error());
  auto row = loadSession(r.context(), *caller, r.PathValue("id"));
  if (!row) return base::Fail(row.error());
  if (auto own = requireSessionOwner(*caller, *row); !own) return base::Fail(own.error());
  auto hold = locks_.lock(base::ToLower(row->id));
  cancelOnExit op{work_->opContext(r)};

  dovrelapi::Session answer = *row;
  if (std::shared_ptr<liveSession> l = get(row->id)) {
    l->stop("manual", timings_.endWait);
    // The stop returns once the holder answered; the end is recorded by the watch task. A holder
    // that refused or could not be reached is not waited for without end.
    if (!waitFinished(*l, std::chrono::steady_clock::now() + l->stopBound(timings_.endWait))) {
      return base::Fail(apiErr(502, "end_failed", "会话没有结束，请稍后再试。"));
    }
    std::optional<dovrelapi::Session> final;
    {
      std::lock_guard lock(l->mu);
      final = l->final;
    }
    if (final) {
      answer = *final;
    } else {
      auto got = work_->api().GetSession(op.ctx, row->id);
      if (!got) return base::Fail(serverError(got.error(), kSessionNotFound));
      answer = *got;
    }
  } else if (row->status == "running") {
    auto patched = work_->api().PatchSession(op.ctx, row->id, {.status = "ended", .ended_reason = "manual"});
    if (!patched) return base::Fail(serverError(patched.error(), kSessionNotFound));
    answer = *patched;
  }
  JSON body = JSON::object();
  body["session"] = sessionJSON(answer);
  return Reply{200, std::move(body)};
}

Answer sessionService::handleGet(Request& r) {
  auto caller = authenticate(r);
  if (!caller) return base::Fail(caller.error());
  auto row = loadSession(r.context(), *caller, r.PathValue("id"));
  if (!row) return base::Fail(row.error());
  JSON live = nullptr;
  if (std::shared_ptr<liveSession> l = get(row->id); l && l->running()) live = l->live().toJSON();
  return Reply{200, sessionResponse(*row, std::move(live))};
}

}  // namespace dovrel::dovreld::sessions
