// The session routes: create, continue, end and get. A new session and a continued one go
// through one start workflow (startSession); they differ only in where the session is placed and
// how its row comes to be.
#include <glob.h>

#include <chrono>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/record.h"
#include "base/strings.h"
#include "research/cmd/dovreld/sessions/sessions.h"

namespace dovrel::dovreld::sessions {

namespace {

constexpr std::string_view kSessionNotFound = "找不到这个会话。";
constexpr std::string_view kRestarting = "协作服务正在重启，请稍后再试。";

apiError errAgentRefused() {
  return apiErr(403, "agent_not_supported", "agent 不能使用网页终端，请由成员本人操作。");
}

JSON sessionJSON(const dovrelapi::Session& row) { return base::WriteRecord(row); }

// Returns {"session": row, "live": live}.
JSON sessionResponse(const dovrelapi::Session& row, JSON live) {
  // Both keys are present in every answer. handleGet passes a JSON null as live when nothing runs,
  // so a client reads null and not a missing field.
  JSON body = JSON::object();
  body["session"] = sessionJSON(row);
  body["live"] = std::move(live);
  return body;
}

// Turns a wait into the absolute deadline that awaitSettled takes. The steady clock keeps a change
// of the system time from stretching or cutting the wait.
std::chrono::steady_clock::time_point after(base::Duration d) { return std::chrono::steady_clock::now() + d; }

}  // namespace

// Tells handleContinue whether a conversation can be resumed. The pattern has a * for the project
// directory, so a transcript is found under any of them and the caller need not know how that
// directory is named.
bool sessionService::transcriptExists(const std::string& home, std::string_view claudeID) const {
  // The id becomes part of a glob pattern, so anything but a full match is answered as no
  // transcript. A value such as * would otherwise match every transcript in the home.
  if (!RE2::FullMatch(claudeID, uuidPattern())) return false;
  const std::string pattern = base::Join({home, ".claude", "projects", "*"}) + "/" +
                              std::string(claudeID) + ".jsonl";
  glob_t g{};
  // Only existence counts, hence no sorting. glob returns non-zero when nothing matches, so that
  // case and a failed search both read as not found. The count is read before globfree releases g.
  const int rc = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g);
  const bool found = rc == 0 && g.gl_pathc > 0;
  ::globfree(&g);
  return found;
}

// ---- placement

base::Result<placement> sessionStarts::placeAt(const dovrelapi::WorkCopy& copy) const {
  // The path checkedPath returns is the one used from here on; the recorded one is only quoted in
  // the error.
  auto dir = s_->core().checkedPath(copy);
  if (!dir) {
    return base::Fail(
        apiErr(409, "dir_exists", "已登记的工作副本路径 {} 与命名规则不符。", copy.path).because(dir.error()));
  }
  if (!core::isDir(*dir)) return base::Fail(apiErr(404, "not_found", "工作副本目录不存在。"));
  return placement{.wc = copy, .startDir = *dir, .name = copy.dir_name};
}

// Places a session in the copy the request names. The load alone does not settle that the copy
// fits: it must also be active, belong to the resolved issue and be the caller's, in that order,
// before placeAt looks at the disk.
base::Result<placement> sessionStarts::placeInWorkCopy(const base::Context& ctx, const resolved& res,
                                                       std::string_view id) const {
  auto copy = s_->core().loadWorkCopy(ctx, res.Caller, id);
  if (!copy) return base::Fail(copy.error());
  if (copy->status != "active") return base::Fail(apiErr(404, "not_found", "这个工作副本已经删除。"));
  if (!base::EqualFold(copy->issue_id, res.Issue.id)) {
    return base::Fail(apiErr(400, "invalid_request", "这个工作副本不属于 issue {}。", res.Issue.identifier));
  }
  if (auto own = core::workService::requireOwner(res.Caller, *copy); !own) return base::Fail(own.error());
  return placeAt(*copy);
}

// Finds the work copy for a continued session whose row names none. Each failure gives an empty
// result and not an error, since handleContinue can go on with the bare directory.
std::optional<dovrelapi::WorkCopy> sessionStarts::workCopyAt(const base::Context& ctx, const dovrelapi::Caller& caller,
                                                            const std::string& dir) const {
  const core::workService& core = s_->core();
  auto loc = core.layout().Locate(dir);
  if (!loc) return std::nullopt;
  // The project and directory name located from dir give the copy's own path, and it is this path,
  // not dir, that the recorded copies are compared with.
  const std::string want = core.layout().ExpDir(loc->Project, loc->DirName);
  auto copies = core.api().ListWorkCopies(ctx, false);
  if (!copies) {
    s_->log().Warn("continue: cannot list work copies", {{"err", copies.error()}});
    return std::nullopt;
  }
  for (const dovrelapi::WorkCopy& c : *copies) {
    if (c.status != "active" || !base::EqualFold(c.workspace_id, caller.workspace.id)) continue;
    if (base::Clean(c.path) != want) continue;
    // The first active copy at this path decides: if its check fails the search ends with nothing,
    // and later entries are not tried.
    if (!core.checkedPath(c)) return std::nullopt;
    return c;
  }
  return std::nullopt;
}

// ---- the start workflow

base::Result<std::pair<dovrelapi::Session, std::shared_ptr<liveSession>>> sessionStarts::startSession(
    const base::Context& ctx, startPlan plan) {
  core::workService& core = s_->core();
  const dovrelapi::Caller& who = plan.res->Caller;
  // The place is taken before any other work, and the same reservation goes on to addLive in
  // launchAndWait, which turns it into a table entry.
  auto reserved = s_->reserve(who.user.id);
  if (!reserved) return base::Fail(reserved.error());
  const loginMaterial login = loginFrom(*plan.who);
  // From here the start finishes even when the browser leaves: a holder is not left half made.
  core::cancelOnExit op{core.opContext(ctx)};

  const std::vector<std::string> trusted{plan.place.startDir, core.layout().DocsDir(plan.project)};
  base::Result<std::string> home = s_->home().prepareHome(op.ctx, who, trusted, login);
  if (!home) return base::Fail(home.error());
  // The agent runs in its person's sandbox; the holder and its socket stay outside.
  std::vector<std::string> writable = trusted;
  writable.insert(writable.end(), plan.place.addDirs.begin(), plan.place.addDirs.end());
  std::vector<std::string> readOnly = {s_->settings().BinDir};
  // The agent needs the real program as well as the link to it, so the resolved path is added. If
  // it cannot be resolved, the start goes on with BinDir as the sole read-only entry.
  if (base::Result<std::string> claude = base::EvalSymlinks(s_->claudeBin()); claude) readOnly.push_back(*claude);
  base::Result<std::vector<std::string>> sandbox =
      core.sandboxFor(op.ctx, who,
                      core::sandboxPlace{.home = *home,
                                         .dir = plan.place.startDir,
                                         .writable = std::move(writable),
                                         .readOnly = std::move(readOnly),
                                         .hidden = {s_->settings().SocketDir}});
  if (!sandbox) return base::Fail(sandbox.error());

  // Runs only once the place, the home and the sandbox are there, so a failure above neither
  // creates a row nor sets one to running. From here on a failed launch has a row to correct,
  // which markFailed in launchAndWait does.
  base::Result<dovrelapi::Session> row = plan.row(op.ctx);
  if (!row) return base::Fail(row.error());

  // The doc space is made ready and offered to the agent; its failures are only logged.
  if (std::optional<workcopy::SpaceSpec> space = s_->parts().copies->prepareSpace(op.ctx, *plan.res)) {
    // Filled in before promptData and the launch request read plan.place, so that both know of the
    // space.
    plan.place.space = *space;
    plan.place.addDirs.push_back(space->Path);
  }
  std::optional<core::pathLock> hold;
  // A created session can be locked only now, when its row has given it an id. handleContinue
  // already holds the lock for its id and says so with locked, so it is not taken twice. Kept to
  // the end of the function, it makes an end request for this session wait until the start is
  // decided.
  if (!plan.locked) hold.emplace(locks_.lock(base::ToLower(row->id)));
  const templates::SessionData data = promptData(core.settings(), core.layout(), who, *plan.res, *row, plan.place);
  auto live = launchAndWait(op.ctx, *reserved, *row, data,
                            launchRequest{.session = *row,
                                          .member = who.short_name,
                                          .claudeID = plan.claudeID,
                                          .resume = plan.resume,
                                          .startDir = plan.place.startDir,
                                          .addDirs = plan.place.addDirs,
                                          .name = plan.place.name,
                                          .renderer = plan.renderer,
                                          .wc = plan.place.wc,
                                          .home = *home,
                                          .sandbox = std::move(*sandbox)});
  if (!live) return base::Fail(live.error());
  return std::pair{std::move(*row), std::move(*live)};
}

// Takes a session with a row from its files to a started agent. Until the launch succeeds,
// failures mark the row here; after that there is a live session, and failures are handled by
// stopping it or by reading its end record.
base::Result<std::shared_ptr<liveSession>> sessionStarts::launchAndWait(const base::Context& ctx, reservation& res,
                                                                        const dovrelapi::Session& row,
                                                                        const templates::SessionData& data,
                                                                        launchRequest req) {
  const sessionTimings& t = s_->timings();
  auto markFailed = [&] {
    // Detached and given its own limit, because ctx may be the very thing that ran out when the
    // start failed; the row must still be told.
    base::Context patchCtx = ctx.Detached().WithTimeout(t.patchLimit);
    auto patched = s_->core().api().PatchSession(patchCtx, row.id, {.status = "ended", .ended_reason = "start_failed"});
    patchCtx.Cancel();
    // Only logged: the caller is about to return the error of the start itself, which matters more
    // to the member.
    if (!patched) s_->log().Warn("cannot mark session start_failed", {{"session", row.id}, {"err", patched.error()}});
  };

  const bool permissionHook = s_->claudeAtLeast(2, 0, 45);
  // startSession passes the prepared home, so the files land where the sandboxed agent has its
  // home. An empty one falls back to the Home of the settings.
  auto files = writeSessionFiles(req.home.empty() ? s_->core().settings().Home : req.home, s_->settings().BinDir,
                                 row.id, data, permissionHook);
  if (!files) {
    markFailed();
    return base::Fail(apiErr(500, "internal_error", "无法写入会话文件。").because(files.error()));
  }
  req.systemPromptFile = files->systemPrompt;
  req.settingsFile = files->settings;

  auto launched = s_->launch(ctx, req);
  if (!launched) {
    markFailed();
    return base::Fail(apiErr(502, "start_failed", "无法启动 Claude Code。")
                          .with(JSON{{"stderr", launched.error().message()}})
                          .because(launched.error()));
  }
  std::shared_ptr<liveSession> l = *launched;

  // At this point the holder already runs. If the table refuses it, no later request could find it
  // by id, so it is stopped here and waited for within the stop's bound.
  if (!s_->addLive(l, res)) {
    l->stop("service_restart", t.shutdownWait);
    (void)l->awaitSettled(after(l->stopBound(t.shutdownWait)));
    return base::Fail(apiErr(503, "terminal_disabled", "{}", kRestarting));
  }

  switch (l->awaitStart(ctx)) {
    case startOutcome::started:
      return l;
    // The service is letting go of its sessions, so no stop is sent here; the request just ends
    // with the restart answer.
    case startOutcome::detached:
      return base::Fail(apiErr(503, "terminal_disabled", "{}", kRestarting));
    case startOutcome::cancelled: {
      // A holder that neither starts nor ends within the operation's limit is ended here rather
      // than holding the request (and its place) forever.
      s_->log().Warn("session did not start in time; stopping it", {{"session", row.id}});
      l->stop("start_failed", t.endWait);
      (void)l->awaitSettled(after(l->stopBound(t.endWait)));
      return base::Fail(apiErr(502, "start_failed", "无法启动 Claude Code。").with(JSON{{"stderr", "start timed out"}}));
    }
    // The process is already gone, so the end record decides below. Ended before starting: an
    // error built from its exit code and last output. No record: the shutdown came first. Started
    // and then ended quickly: still a success, returned as a live session that no longer runs.
    case startOutcome::exited:
      break;
  }
  (void)l->awaitSettled(std::chrono::steady_clock::time_point::max());
  std::optional<endRecord> end = l->ended();
  if (end && !end->started) return base::Fail(errStartFailed(end->code, end->tail));
  if (!end) return base::Fail(apiErr(503, "terminal_disabled", "{}", kRestarting));
  return l;
}

// ---- routes

base::Result<core::reply> sessionStarts::handleCreate(const base::Context& ctx, const caller& c, const createIn& in) {
  // Trimmed before use, so a work_copy_id of blanks counts as none and leads to the default copy.
  const std::string issue(base::TrimSpace(in.issue));
  const std::string workCopyID(base::TrimSpace(in.work_copy_id));
  if (!validIssueRef(issue)) {
    return base::Fail(apiErr(400, "invalid_request", "issue 必须是 issue 的 id 或编号（如 DEV-12）。"));
  }
  auto renderer = parseRenderer(in.renderer);
  if (!renderer) return base::Fail(renderer.error());
  // Input and program are checked before core.resolve, so a bad request or a missing Claude Code
  // is answered without looking up the issue.
  if (auto ok = s_->requireClaude(); !ok) return base::Fail(ok.error());

  core::workService& core = s_->core();
  auto res = core.resolve(ctx, c.Credential, issue);
  if (!res) return base::Fail(res.error());
  const dovrelapi::Caller& who = res->Caller;
  // Comes before requireCreator, so that an agent is told why it is refused and does not get the
  // general answer of that check.
  if (who.IsAgent()) return base::Fail(errAgentRefused());
  if (auto ok = core.requireCreator(who); !ok) return base::Fail(ok.error());
  // Must stay ahead of the next step, which dereferences Map.Project.
  if (!res->Map.Managed) {
    return base::Fail(apiErr(422, "not_managed", "{}", res->Map.Message)
                          .with(JSON{{"unmanaged_reason", res->Map.Reason}}));
  }
  const std::string project = res->Map.Project->Name;

  // A named copy passes the status, issue and owner checks of placeInWorkCopy. The default copy is
  // looked up for this caller and issue, so only its path and directory are checked.
  base::Result<placement> place = [&]() -> base::Result<placement> {
    if (!workCopyID.empty()) return placeInWorkCopy(ctx, *res, workCopyID);
    base::Result<dovrelapi::WorkCopy> copy = s_->parts().copies->defaultCopy(ctx, c.Credential, *res);
    if (!copy) return base::Fail(copy.error());
    return placeAt(*copy);
  }();
  if (!place) return base::Fail(place.error());

  // Chosen here and not left to the agent, so that the row and the launch request name the same
  // conversation from the start.
  const std::string claudeID = newUUID();
  // The plan points at c and res, and its row function captures locals by reference, so it must
  // not outlive this handler. The placement is a copy: what startSession adds to it does not show
  // in place.
  startPlan plan{.who = &c, .res = &*res, .project = project, .place = *place, .claudeID = claudeID,
                 .renderer = *renderer};
  plan.row = [&](const base::Context& op) -> base::Result<dovrelapi::Session> {
    dovrelapi::CreateSessionRequest create{.workspace_id = who.workspace.id,
                                           .issue_id = res->Issue.id,
                                           .project = project,
                                           .subproject = "",
                                           .member_user_id = who.user.id,
                                           .member_name = who.short_name,
                                           .work_copy_id = place->wc ? std::optional(place->wc->id) : std::nullopt,
                                           .start_dir = place->startDir,
                                           .claude_session_id = claudeID};
    auto row = core.api().CreateSession(op, create);
    if (!row) {
      return base::Fail(serverError(row.error(), fmt::format("issue {} 或工作副本不存在。", res->Issue.identifier)));
    }
    // Done once the row exists and before the launch: a failed create ties nothing, and the
    // conversation has its owner before the agent writes to it.
    s_->conversations().tie(claudeID, who.user.id);
    return row;
  };
  auto started = startSession(ctx, std::move(plan));
  if (!started) return base::Fail(started.error());
  auto& [row, live] = *started;

  s_->log().Info("session started", {{"session", row.id},
                                     {"member", who.short_name},
                                     {"issue", res->Issue.identifier},
                                     {"start_dir", place->startDir},
                                     {"renderer", *renderer}});
  return core::reply{201, sessionResponse(row, live->live().toJSON())};
}

// Starts an ended session again under its own row. The recorded start directory fixes where it
// runs; a work copy, if one is found, only adds its record and name.
base::Result<core::reply> sessionStarts::handleContinue(const base::Context& ctx, const caller& c,
                                                        const continueIn& in) {
  const dovrelapi::Caller& who = c.Caller;
  auto renderer = parseRenderer(in.renderer);
  if (!renderer) return base::Fail(renderer.error());
  if (auto ok = s_->requireClaude(); !ok) return base::Fail(ok.error());
  core::workService& core = s_->core();
  if (auto ok = core.requireCreator(who); !ok) return base::Fail(ok.error());

  auto row = s_->loadSession(ctx, who, in.id);
  if (!row) return base::Fail(row.error());
  if (auto own = sessionService::requireSessionOwner(who, *row); !own) return base::Fail(own.error());
  // Held until the handler returns, across the whole start. Of two requests to continue one
  // session, the second waits here and then finds the first one's session in the table.
  auto hold = locks_.lock(base::ToLower(row->id));

  if (std::shared_ptr<liveSession> l = s_->get(row->id)) {
    if (l->running()) return base::Fail(apiErr(409, "session_running", "这个会话正在运行，直接打开即可。"));
    // It has ended: its end is being recorded; wait for that (or for the shutdown's detach).
    (void)l->awaitSettled(std::chrono::steady_clock::time_point::max());
    // Settled without an end record means the shutdown's detach ended the wait, so the session
    // cannot be taken as over and must not be started a second time.
    if (!l->ended()) return base::Fail(apiErr(503, "terminal_disabled", "{}", kRestarting));
  }

  // The cleaned path is what is located, tested and launched. The absolute check and the error
  // text use the recorded one.
  const std::string startDir = base::Clean(row->start_dir);
  if (!base::IsAbs(row->start_dir) || !core.layout().Locate(startDir)) {
    return base::Fail(apiErr(400, "invalid_request", "会话记录的启动目录 {} 不在你的工作目录里。", row->start_dir));
  }
  if (!core::isDir(startDir)) return base::Fail(apiErr(409, "start_dir_gone", "工作副本目录已不存在，请新开会话。"));

  auto res = core.resolve(ctx, c.Credential, row->issue_id);
  if (!res) return base::Fail(res.error());

  placement place{.startDir = startDir, .name = res->Issue.identifier};
  // A copy that is deleted or whose path fails the check is passed over without an error: the
  // session then keeps the issue's identifier, such as DEV-12, as its name and has no copy
  // attached.
  auto takeCopy = [&](const dovrelapi::WorkCopy& copy) {
    if (copy.status != "active" || !core.checkedPath(copy)) return;
    place.wc = copy;
    place.name = copy.dir_name;
  };
  // A row that names a copy is looked up by that id alone, even if the lookup fails; the search by
  // path is for rows without one. A 404 is passed over silently, other errors are logged, and in
  // both cases the session continues without a copy.
  if (row->work_copy_id && !row->work_copy_id->empty()) {
    auto copy = core.api().GetWorkCopy(ctx, *row->work_copy_id);
    if (copy) {
      takeCopy(*copy);
    } else if (const auto* api = copy.error().As<dovrelapi::APIError>(); api == nullptr || api->Status != 404) {
      s_->log().Warn("continue: cannot read work copy", {{"session", row->id}, {"err", copy.error()}});
    }
  } else if (auto copy = workCopyAt(ctx, res->Caller, startDir); copy && base::EqualFold(copy->issue_id, row->issue_id)) {
    // Found by its path alone, so it is taken only when its issue is also the row's; the directory
    // could belong to a copy made for another issue.
    takeCopy(*copy);
  }

  // The conversation goes on where its transcript is; without one a new one starts under the
  // same id.
  std::string claudeID = row->claude_session_id;
  bool resume = false;
  dovrelapi::SessionPatch patch{.status = "running"};
  if (claudeID.empty()) {
    // The row never had a conversation. The new id reaches it in the same patch that sets it to
    // running.
    claudeID = newUUID();
    patch.add_claude_session_id = claudeID;
    s_->conversations().tie(claudeID, row->member_user_id);
  } else if (auto own = s_->requireOwnConversation(ctx, *row, claudeID); !own) {
    // Returned before startSession runs, so a refused conversation leaves the row as it was.
    return base::Fail(own.error());
  } else if (s_->transcriptExists(core.personHome(who.user.id), claudeID)) {
    resume = true;
  } else {
    s_->log().Info("continue: transcript missing; starting a new conversation under the same id",
                   {{"session", row->id}, {"member", who.short_name}, {"claude_session", claudeID}});
  }
  // The project is the row's, not the one the issue maps to now, in keeping with the recorded
  // start directory.
  startPlan plan{.who = &c, .res = &*res, .project = row->project, .place = place, .claudeID = claudeID,
                 .resume = resume, .renderer = *renderer, .locked = true};
  plan.row = [&](const base::Context& op) -> base::Result<dovrelapi::Session> {
    auto patched = core.api().PatchSession(op, row->id, patch);
    if (!patched) return base::Fail(serverError(patched.error(), kSessionNotFound));
    return patched;
  };
  auto started = startSession(ctx, std::move(plan));
  if (!started) return base::Fail(started.error());
  auto& [patched, live] = *started;

  s_->log().Info("session continued", {{"session", patched.id},
                                       {"member", who.short_name},
                                       {"start_dir", startDir},
                                       {"resumed", resume},
                                       {"renderer", *renderer}});
  liveInfo info = live->live();
  // Set on a local copy, so resumed is told in this answer without changing the live session.
  info.resumed = resume;
  return core::reply{200, sessionResponse(patched, info.toJSON())};
}

// Ends a session in whichever state it is found: a live one is stopped, a row still marked running
// without a live session is only patched, and one already ended is answered unchanged with 200, so
// a repeated request does no harm.
base::Result<core::reply> sessionStarts::handleEnd(const base::Context& ctx, const caller& c, const sessionIn& in) {
  core::workService& core = s_->core();
  auto row = s_->loadSession(ctx, c.Caller, in.id);
  if (!row) return base::Fail(row.error());
  if (auto own = sessionService::requireSessionOwner(c.Caller, *row); !own) return base::Fail(own.error());
  // Waits for a start of the same session that is under way, so the table is read after that start
  // has been decided.
  auto hold = locks_.lock(base::ToLower(row->id));
  core::cancelOnExit op{core.opContext(ctx)};

  dovrelapi::Session answer = *row;
  if (std::shared_ptr<liveSession> l = s_->get(row->id)) {
    const base::Duration wait = s_->timings().endWait;
    l->stop("manual", wait);
    // The stop returns once the holder answered; the end is recorded by the watch task. A holder
    // that refused or could not be reached is not waited for without end.
    if (!l->awaitSettled(after(l->stopBound(wait)))) {
      // The row is not patched here: the holder may still be running, and the member can send the
      // request again.
      return base::Fail(apiErr(502, "end_failed", "会话没有结束，请稍后再试。"));
    }
    std::optional<endRecord> end = l->ended();
    // The recorded end may carry the updated row. Without it the row is read again, since the one
    // loaded at the top predates the stop.
    if (end && end->row) {
      answer = *end->row;
    } else {
      auto got = core.api().GetSession(op.ctx, row->id);
      if (!got) return base::Fail(serverError(got.error(), kSessionNotFound));
      answer = *got;
    }
  } else if (row->status == "running") {
    // No live session means there is no holder to stop here; only the row still says running and
    // is corrected.
    auto patched = core.api().PatchSession(op.ctx, row->id, {.status = "ended", .ended_reason = "manual"});
    if (!patched) return base::Fail(serverError(patched.error(), kSessionNotFound));
    answer = *patched;
  }
  JSON body = JSON::object();
  body["session"] = sessionJSON(answer);
  return core::reply{200, std::move(body)};
}

base::Result<core::reply> sessionStarts::handleGet(const base::Context& ctx, const caller& c, const sessionIn& in) {
  auto row = s_->loadSession(ctx, c.Caller, in.id);
  if (!row) return base::Fail(row.error());
  JSON live = nullptr;
  // An ended session can still be in the table while its end is recorded, hence the running check:
  // it is answered with null like one that is not there.
  if (std::shared_ptr<liveSession> l = s_->get(row->id); l && l->running()) live = l->live().toJSON();
  return core::reply{200, sessionResponse(*row, std::move(live))};
}

}  // namespace dovrel::dovreld::sessions
