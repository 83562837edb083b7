// Agent placements: where the agent daemon starts an agent's task. For an issue of a managed
// project that is the agent's own work copy of the issue, made on first use, with the agent's
// brief written into it, the member's home and the environment to run in.
#include <fmt/format.h>

#include "base/files.h"
#include "base/strings.h"
#include "research/cmd/dovreld/frame/term_config.h"
#include "research/cmd/dovreld/frame/uses.h"
#include "research/cmd/dovreld/workcopies/workcopies.h"
#include "research/internal/workcopy/names.h"

namespace dovrel::dovreld::workcopies {

namespace {

constexpr std::string_view kBriefFile = "CLAUDE.local.md";
constexpr std::string_view kOnlyTaskTokens = "只有 agent 的任务令牌能调用。";

base::Error forbidden(std::string message) {
  return apiError{.Status = 403, .Code = "forbidden", .Message = std::move(message)};
}

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Returns a value, or fallback when it is blank.
std::string orElse(std::string_view value, std::string_view fallback) {
  std::string v = trimmed(value);
  return v.empty() ? std::string(fallback) : v;
}

}  // namespace

base::Status checkPlacementCaller(const dovrelapi::Caller& caller, const dovrelapi::PlacementRequest& req,
                                  std::string_view workspaceSlug) {
  const dovrelapi::Actor& a = caller.actor;
  if (!caller.IsAgent()) return base::Fail(forbidden(std::string(kOnlyTaskTokens)));
  if (!base::EqualFold(a.agent_id, trimmed(req.agent_id))) return base::Fail(forbidden("任务令牌属于另一个 agent。"));
  // A token without a task may place any task of its agent.
  if (!a.task_id.empty() && !base::EqualFold(a.task_id, trimmed(req.task_id))) {
    return base::Fail(forbidden("任务令牌属于另一个任务。"));
  }
  if (!base::EqualFold(caller.workspace.id, trimmed(req.workspace_id)) ||
      !base::EqualFold(caller.workspace.slug, workspaceSlug)) {
    return base::Fail(forbidden(fmt::format("任务不属于协作服务管理的工作区 {}。", workspaceSlug)));
  }
  return base::Ok();
}

base::Status writeAgentBrief(const std::string& copy, const templates::AgentData& data, const base::Logger& log) {
  auto files = templates::Render("agent", data);
  if (!files) return base::Fail(files.error());
  auto brief = files->find("CLAUDE.md");
  if (brief == files->end()) return base::Fail("agent template set has no CLAUDE.md");
  const std::string target = base::Join(copy, kBriefFile);
  auto cannotWrite = [&](base::Error cause) {
    return base::Fail(apiErr(500, "internal_error", "无法写入 {}。", target).because(std::move(cause)));
  };
  // Whatever stands at the target and is no regular file goes, unless it is a directory, which
  // may hold someone's work.
  if (auto st = base::Lstat(target); st && !S_ISREG(st->st_mode)) {
    if (S_ISDIR(st->st_mode)) return cannotWrite(base::Error(target + " is a directory"));
    if (auto removed = base::Remove(target); !removed) return cannotWrite(removed.error());
  }
  auto wrote = fsperm::Applier{}.WriteFile(target, brief->second, fsperm::Kind::Personal);
  if (wrote) return base::Ok();
  if (wrote.error().Is(fsperm::kNotOwned)) {
    log.Warn("agent CLAUDE.local.md mode not fixed", {{"path", target}, {"err", wrote.error()}});
    return base::Ok();
  }
  return cannotWrite(wrote.error());
}

base::Result<dovrelapi::Placement> copyService::place(const base::Context& ctx, const dovrelapi::Credential& cred,
                                                      dovrelapi::PlacementRequest req) {
  for (std::string* s : {&req.issue, &req.task_id, &req.agent_id, &req.workspace_id}) *s = trimmed(*s);
  if (!validIssueRef(req.issue) || req.agent_id.empty() || req.workspace_id.empty()) {
    return base::Fail(apiErr(400, "invalid_request", "请求必须带 issue、agent_id 和 workspace_id。"));
  }
  auto who = core_->whoami(ctx, cred);
  if (!who) return base::Fail(who.error());
  if (auto ok = checkPlacementCaller(*who, req, cfg_->WorkspaceSlug); !ok) return base::Fail(ok.error());
  auto res = core_->resolve(ctx, cred, req.issue);
  if (!res) return base::Fail(res.error());
  // The issue was read with the same token: an answer for anyone else means the platform and
  // this service disagree about who calls.
  const dovrelapi::Caller& same = res->Caller;
  if (!same.IsAgent() || !base::EqualFold(same.actor.agent_id, who->actor.agent_id) ||
      !base::EqualFold(same.user.id, who->user.id)) {
    return base::Fail(forbidden("任务令牌的身份前后不一致。"));
  }

  dovrelapi::Placement out{
      .managed = res->Map.Managed,
      .reason = res->Map.Reason,
      .message = res->Map.Message,
      .owner = who->short_name,
      .agent = workcopy::AgentShortName(who->actor.agent_name, who->actor.agent_id),
      .issue = {.id = res->Issue.id, .identifier = res->Issue.identifier, .title = res->Issue.title},
  };
  if (!res->Map.Managed) return out;
  out.project = res->Map.Project->Name;
  if (auto ok = core_->requireCreator(res->Caller); !ok) return base::Fail(ok.error());

  auto home = core_->prepareHomeFiles(cfg_->Home, fsperm::Applier{}, {});
  if (!home) return base::Fail(home.error());
  for (const std::string& what : *home) core_->log().Info("home prepared", {{"agent", out.agent}, {"what", what}});

  auto plan = planCreate(ctx, cred, req.issue, "", "", "", "");
  if (!plan) return base::Fail(plan.error());
  out.agent = plan->agent;
  const resolved& r = *plan->res;
  const project::Project& p = *r.Map.Project;

  // From here the work continues when the daemon goes away, and holds the copy's lock, so that
  // no creation, deletion or push of the same directory runs in between. Only the wait for the
  // lock (and the Git that reads a copy that is there already) ends with the request.
  base::Context work = core_->cloneContext(ctx);
  core::cancelOnExit cancel(work);
  core::cancelOnExit asked(core_->requestContext(ctx, core_->gitDeadline()));
  base::Result<core::pathLock> held = core_->locks().lock(asked.ctx, plan->path);
  if (!held) return base::Fail(core::lockWaitFailed(plan->path, held.error()));
  if (auto made = create(work, asked.ctx, *plan); !made) return base::Fail(made.error());
  workcopy::SpaceSpec space = prepareSpace(work, r).value_or(core_->layout().Space(p));

  templates::AgentData data{
      .AgentName = orElse(who->actor.agent_name, plan->agent),
      .Agent = plan->agent,
      .OwnerDisplay = orElse(who->user.name, who->short_name),
      .Identifier = r.Issue.identifier,
      .Title = r.Issue.title,
      .IssueURL = fmt::format("{}/{}/issues/{}", cfg_->PublicURL, orElse(who->workspace.slug, cfg_->WorkspaceSlug),
                              r.Issue.id),
      .Project = p.Name,
      .ProjectDir = core_->layout().ProjectDir(p.Name),
      .ProjectsDir = core_->layout().ProjectsDir(),
      .Dir = plan->path,
      .Branch = workcopy::Branch(base::Base(plan->path)),
      .OutputsDir = core_->layout().OutputsRoot(p.Name),
      .MainDir = core_->layout().MainDir(p.Name),
      .Space = {.Path = space.Path, .IssueDir = base::Join(space.Path, r.Issue.identifier)},
      .Datasets = p.Name == "datasets",
      .Uses = useInfos(core_->layout().Root, r.Projects, &p),
      .Dev = devData(core_->layout().Root),
  };
  if (auto wrote = writeAgentBrief(plan->path, data, core_->log()); !wrote) return base::Fail(wrote.error());
  core_->log().Info("agent placed", {{"agent", plan->agent}, {"issue", r.Issue.identifier}, {"dir", plan->path}});

  out.work_dir = plan->path;
  out.home = cfg_->Home;
  out.brief_file = std::string(kBriefFile);
  out.env["HOME"] = cfg_->Home;
  out.env["DOVRELD_URL"] = "http://" + listenAddr_;
  for (const std::string& kv : usesEnvList(serverUsesEnv(core_->layout().Root, r.Projects, &p, plan->path))) {
    auto [name, value, found] = base::Cut(kv, "=");
    out.env[std::string(name)] = std::string(value);
  }
  return out;
}

Answer copyService::handlePlacement(Request& r) {
  // Only the daemon calls, with a task token; a browser's login never places an agent.
  if (r.headers().Get("Authorization").empty()) {
    if (std::optional<std::string> cookie = r.Cookie("talvora_auth"); cookie && !cookie->empty()) {
      return base::Fail(forbidden(std::string(kOnlyTaskTokens)));
    }
  }
  auto cred = core_->credential(r);
  if (!cred) return base::Fail(cred.error());
  dovrelapi::PlacementRequest body;
  if (auto ok = decodeBody(r, &body); !ok) return base::Fail(ok.error());
  auto placed = place(r.context(), *cred, std::move(body));
  if (!placed) return base::Fail(placed.error());
  return Reply{200, base::WriteRecord(*placed)};
}

}  // namespace dovrel::dovreld::workcopies
