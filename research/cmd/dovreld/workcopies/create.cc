// Work-copy creation: planning a copy for an issue (or for the copy a directory lies in), and
// making it: reusing a registered one, or cloning, registering and reporting its first sync.
#include <fmt/format.h>

#include "base/files.h"
#include "base/strings.h"
#include "research/cmd/dovreld/workcopies/workcopies.h"
#include "research/internal/workcopy/names.h"
#include "research/internal/workcopy/repo.h"

namespace dovrel::dovreld::workcopies {

namespace {

base::Error invalid(std::string message) {
  return apiError{.Status = 400, .Code = "invalid_request", .Message = std::move(message)};
}

// Returns the slug a registered copy was made with: its directory name without the member and
// agent prefixes and the label suffix; "" when the name does not have that shape. owner is the
// owner's name, whose copies carry no member prefix.
std::string slugOf(const dovrelapi::WorkCopy& copy, std::string_view owner) {
  std::string_view rest = copy.dir_name;
  // Copies made before members had names of their own carry none: the prefix is taken only
  // where it is.
  if (!copy.owner_name.empty() && copy.owner_name != owner) {
    std::string prefix = copy.owner_name + "-";
    if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  }
  if (!copy.agent_name.empty()) {
    std::string prefix = copy.agent_name + "-";
    if (!rest.starts_with(prefix)) return "";
    rest.remove_prefix(prefix.size());
  }
  if (!copy.label.empty()) {
    std::string suffix = "-" + copy.label;
    if (!rest.ends_with(suffix)) return "";
    rest.remove_suffix(suffix.size());
  }
  return std::string(rest);
}

bool sameOptionalID(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || base::EqualFold(*a, *b);
}

// The agent short name of a caller; "" for a member.
std::string agentOf(const dovrelapi::Caller& caller) {
  if (!caller.IsAgent()) return "";
  return workcopy::AgentShortName(caller.actor.agent_name, caller.actor.agent_id);
}

}  // namespace

std::string memberPrefix(const dovrelapi::Caller& caller) {
  return core::workService::isOwner(caller) ? "" : caller.short_name;
}

namespace {

}  // namespace

base::Result<createPlan> copyService::planCreate(const base::Context& ctx, const dovrelapi::Credential& cred,
                                                 std::string issue, const std::string& cwd, std::string label,
                                                 const std::string& base, std::string slug) {
  if (issue.empty() == cwd.empty()) return base::Fail(invalid("请给出 issue 或 cwd 其中之一。"));
  if (!base.empty() && !workcopy::ValidBaseBranch(base)) {
    return base::Fail(invalid(fmt::format("基准分支名 {} 无效。", base::Quote(base))));
  }
  if (!slug.empty() && !workcopy::ValidSlug(slug)) {
    return base::Fail(invalid(fmt::format("slug {} 只能用小写字母、数字和单个连字符，最长 {} 个字符，不能是 main。",
                                          base::Quote(slug), workcopy::kMaxSlug)));
  }
  std::string locatedProject;
  if (!cwd.empty()) {
    auto caller = core_->whoami(ctx, cred);
    if (!caller) return base::Fail(caller.error());
    auto at = core_->layout().Locate(cwd);
    if (!at) return base::Fail(invalid("当前目录不在某个工作副本（code/<目录>）里，请用 --issue 指定 issue。"));
    std::string dir = core_->layout().ExpDir(at->Project, at->DirName);
    auto active = core_->api().ListWorkCopies(ctx, false);
    if (!active) return base::Fail(serverError(active.error()));
    const dovrelapi::WorkCopy* found = nullptr;
    for (const dovrelapi::WorkCopy& c : *active) {
      if (base::Clean(c.path) == dir && base::EqualFold(c.workspace_id, caller->workspace.id)) {
        found = &c;
        break;
      }
    }
    if (found == nullptr) {
      return base::Fail(invalid(fmt::format("{} 不是已登记的工作副本，请用 --issue 指定 issue。", dir)));
    }
    if (found->agent_name != agentOf(*caller)) {
      if (caller->IsAgent()) {
        return base::Fail(apiErr(403, "not_owner", "{} 不是你（agent {}）的目录。", at->DirName, caller->actor.agent_name));
      }
      return base::Fail(apiErr(403, "not_owner", "{} 是 agent 的目录，不能在里面为自己创建工作副本。", at->DirName));
    }
    if (label.empty()) label = found->label;
    if (slug.empty()) slug = slugOf(*found, cfg_->Owner);
    issue = found->issue_id;
    locatedProject = at->Project;
  } else if (!validIssueRef(issue)) {
    return base::Fail(invalid("issue 必须是 issue 的 id 或编号（如 DEV-12）。"));
  }
  if (!workcopy::ValidLabel(label)) {
    return base::Fail(apiErr(400, "invalid_label", "标签只能用小写字母、数字和单个连字符，最长 {} 个字符。", workcopy::kMaxLabel));
  }
  auto res = core_->resolve(ctx, cred, issue);
  if (!res) return base::Fail(res.error());
  if (auto ok = core_->requireCreator(res->Caller); !ok) return base::Fail(ok.error());
  if (!res->Map.Managed) {
    return base::Fail(apiError{.Status = 422, .Code = "not_managed", .Message = res->Map.Message}.with(
        JSON{{"unmanaged_reason", res->Map.Reason}}));
  }
  const std::string& project = res->Map.Project->Name;
  if (!locatedProject.empty() && locatedProject != project) {
    return base::Fail(invalid(fmt::format("当前目录属于项目 {}，而 issue {} 属于项目 {}。", locatedProject,
                                          res->Issue.identifier, project)));
  }
  if (slug.empty()) slug = core_->issueSlug(ctx, res->Issue);
  if (!workcopy::ValidSlug(slug)) {
    return base::Fail(invalid(fmt::format("issue {} 的 slug {} 不能用作目录名。", res->Issue.identifier, base::Quote(slug))));
  }
  createPlan plan;
  plan.cred = cred;
  if (res->Caller.IsAgent()) {
    plan.agent = agentOf(res->Caller);
    plan.agentID = res->Caller.actor.agent_id;
  }
  plan.label = label;
  plan.dir = workcopy::DirName(memberPrefix(res->Caller), plan.agent, slug, label);
  plan.branch = workcopy::Branch(plan.dir);
  plan.path = core_->layout().ExpDir(project, plan.dir);
  plan.base = base;
  plan.res = std::make_shared<const resolved>(std::move(*res));
  return plan;
}

base::Result<createOutcome> copyService::create(const base::Context& ctx, const base::Context& request,
                                                const createPlan& plan) {
  const dovrelapi::Caller& caller = plan.res->Caller;
  const dovrelapi::IssueInfo& issue = plan.res->Issue;
  const workcopy::RepoSpec& spec = plan.res->Map.Repo;
  const std::string& project = plan.res->Map.Project->Name;

  // The route's registered copy: the active one when there is one, else the first removed one.
  auto listed = core_->api().WorkCopies(ctx, plan.cred, issue.id, true);
  if (!listed) return base::Fail(serverError(listed.error()));
  std::optional<dovrelapi::WorkCopy> registered;
  for (const dovrelapi::WorkCopy& c : *listed) {
    if (!base::EqualFold(c.owner_user_id, caller.user.id) || c.agent_name != plan.agent || c.label != plan.label ||
        !sameOptionalID(c.agent_id, plan.agentID)) {
      continue;
    }
    if (!registered || c.status == "active") registered = c;
  }
  if (registered && registered->status == "active") {
    // A member's copy registered before members worked under names of their own carries the
    // owner's name and a folder without the member's: it stays the member's copy where it is.
    if (registered->dir_name != plan.dir && registered->owner_name != caller.short_name) {
      createPlan kept = plan;
      kept.dir = registered->dir_name;
      kept.branch = registered->branch;
      kept.path = core_->layout().ExpDir(project, kept.dir);
      if (core::isDir(kept.path)) return complete(request, kept, *registered);
    }
    if (registered->dir_name != plan.dir) {
      return base::Fail(apiErr(409, "dir_exists", "这个 issue 已经有工作副本 {}；要另一条路线请用标签。", registered->path));
    }
    if (core::isDir(plan.path)) return complete(request, plan, *registered);
    // Registered, but its directory is gone: it is made again.
  }
  if (base::Lstat(plan.path)) {
    return base::Fail(apiErr(409, "dir_exists", "{} 已存在，没有动它；请先处理掉再创建。", plan.path));
  }
  std::string codeRoot = core_->layout().CodeRoot(project);
  if (!core::isDir(codeRoot)) return base::Fail(apiErr(422, "not_managed", "目录 {} 还不存在，请先运行 ops sync。", codeRoot));

  // Whatever a failure below leaves at the path is removed, so that the next try starts clean.
  auto removeClone = [&] {
    if (auto s = workcopy::RemoveTree(plan.path); !s) {
      core_->log().Warn("cannot remove a failed work copy", {{"path", plan.path}, {"err", s.error()}});
    }
  };
  // A clone may take much longer than one ordinary command; its own context bounds it.
  workcopy::Git runner = core_->gitFor(&caller);
  runner.Timeout = core_->cloneTimeout();
  auto cloned = runner.Clone(ctx, workcopy::RepoURL(cfg_->CloneBase, spec.GiteaOwner, spec.GiteaRepo), plan.path,
                             plan.branch, plan.base);
  if (!cloned) {
    removeClone();
    return base::Fail(core::gitFailed("检出仓库失败", cloned.error()));
  }
  std::vector<std::string> notes;
  if (cloned->FellBack) notes.push_back(fmt::format("仓库没有分支 {}，改从 {} 开出。", plan.base, cloned->BaseBranch));
  if (cloned->Existing) notes.push_back(fmt::format("仓库在 Gitea 上已有分支 {}，已检出它。", plan.branch));
  if (std::string warn = runner.DVCCheckout(ctx, core_->dvcBin(), plan.path, "这个仓库"); !warn.empty()) {
    notes.push_back(std::move(warn));
  }
  if (cloned->Existing && !registered) {
    // The branch is a leftover of a deleted issue or experiment of the same name; going on from
    // its old code would surprise the member.
    removeClone();
    std::string link = cfg_->PublicGiteaLink(
        fmt::format("{}/{}/{}/branches", cfg_->GiteaURL, spec.GiteaOwner, spec.GiteaRepo));
    return base::Fail(apiErr(409, "branch_exists",
                             "Gitea 上已经有分支 {}，是以前用过同一个名字（{}）、后来删掉的 issue 或实验留下的；为了不接着它的旧代码做，没有检出它。在 Gitea 上删掉这条分支（{}）后重试即可。",
                             plan.branch, plan.dir, link)
                          .with(JSON{{"branch", plan.branch}}));
  }

  dovrelapi::RegisterRequest req{
      .workspace_id = caller.workspace.id,
      .issue_id = issue.id,
      .project = project,
      .owner_user_id = caller.user.id,
      .owner_name = caller.short_name,
      .agent_id = plan.agentID,
      .agent_name = plan.agent,
      .label = plan.label,
      .dir_name = plan.dir,
      .path = plan.path,
      .branch = plan.branch,
      .repos = {{.name = spec.Name,
                 .dir = spec.Dir,
                 .gitea_owner = spec.GiteaOwner,
                 .gitea_repo = spec.GiteaRepo,
                 .base_branch = cloned->BaseBranch,
                 .base_commit = cloned->BaseCommit}},
  };
  auto reg = core_->api().RegisterWorkCopy(ctx, req);
  if (!reg) {
    removeClone();
    return base::Fail(serverError(reg.error(), fmt::format("issue {} 不存在。", issue.identifier)));
  }
  dovrelapi::WorkCopy copy = std::move(reg->first);
  worksync::SyncOutcome first = syncWorkCopy(ctx, copy, true);
  if (first.error) {
    core_->log().Warn("initial sync report failed", {{"work_copy", copy.id}, {"err", *first.error}});
  } else {
    copy = std::move(first.copy);
  }
  core_->log().Info("work copy created", {{"path", plan.path}, {"branch", plan.branch}, {"agent", plan.agent}});
  createOutcome out{.status = 201, .copy = std::move(copy), .created = true};
  if (!notes.empty()) out.notes = std::move(notes);
  return out;
}

base::Result<createOutcome> copyService::complete(const base::Context& ctx, const createPlan& plan,
                                                  const dovrelapi::WorkCopy& copy) {
  if (auto ok = core_->checkedPath(copy); !ok) {
    return base::Fail(apiErr(409, "dir_exists", "已登记的工作副本路径 {} 与命名规则不符。", copy.path).because(ok.error()));
  }
  if (!workcopy::IsGitRepo(plan.path)) {
    return base::Fail(apiErr(409, "dir_exists", "{} 存在，但不是 git 仓库，没有动它；请先处理掉再创建。", plan.path));
  }
  // Asked again and again for copies that exist, so HEAD is read directly where that gives Git's
  // own answer; Git reads it otherwise.
  base::Result<std::string> branch = base::Fail("unread");
  if (auto head = workcopy::HeadBranch(plan.path)) {
    branch = std::move(*head);
  } else {
    branch = core_->git().CurrentBranch(ctx, plan.path);
  }
  if (!branch) return base::Fail(core::gitFailed("读取 " + plan.path + " 的当前分支失败", branch.error()));
  std::vector<std::string> notes;
  if (*branch != copy.branch) {
    notes.push_back(fmt::format("{} 现在在分支 {} 上，不是工作副本的分支 {}；没有切换。", plan.path,
                                branch->empty() ? "（分离的 HEAD）" : *branch, copy.branch));
  }
  if (!plan.base.empty() && !copy.repos.empty() && copy.repos[0].base_branch != plan.base) {
    notes.push_back(fmt::format("工作副本已存在，基准分支仍是 {}（忽略了 {}）。", copy.repos[0].base_branch, plan.base));
  }
  return createOutcome{.status = 200, .copy = copy, .created = false, .notes = std::move(notes)};
}

JSON createOutcome::toJSON() const {
  JSON v = JSON::object();
  v["work_copy"] = dovrelapi::ToJSON(copy);
  v["created"] = created;
  v["notes"] = notes ? JSON(*notes) : JSON(nullptr);
  return v;
}

base::Result<core::reply> copyService::handleCreate(const base::Context& ctx, const caller& c, const createIn& in) {
  auto trimmed = [](const std::string& s) { return std::string(base::TrimSpace(s)); };
  auto plan = planCreate(ctx, c.Credential, trimmed(in.issue), trimmed(in.cwd), trimmed(in.label), trimmed(in.base),
                         trimmed(in.slug));
  if (!plan) return base::Fail(plan.error());
  // A clone that has begun finishes (or fails) within its time limit even when the client leaves.
  // The wait for the copy's lock and the Git that reads a copy that is there already end with
  // the request (its client, the Git deadline): a request queued behind a stuck one starts
  // nothing once its caller is gone.
  core::cancelOnExit asked(core_->requestContext(ctx, core_->gitDeadline()));
  core::cancelOnExit clone(core_->cloneContext(ctx));
  base::Result<createOutcome> out = [&]() -> base::Result<createOutcome> {
    base::Result<core::pathLock> held = core_->locks().lock(asked.ctx, plan->path);
    if (!held) return base::Fail(core::lockWaitFailed(plan->path, held.error()));
    return create(clone.ctx, asked.ctx, *plan);
  }();
  if (!out) return base::Fail(out.error());
  return core::reply{out->status, out->toJSON()};
}

base::Result<dovrelapi::WorkCopy> copyService::defaultCopy(const base::Context& ctx, const dovrelapi::Credential& cred,
                                                           const resolved& res) {
  auto plan = planCreate(ctx, cred, res.Issue.identifier, "", "", "", "");
  if (!plan) return base::Fail(plan.error());
  base::Context clone = core_->cloneContext(ctx);
  base::Result<createOutcome> made = [&] {
    auto held = core_->locks().lock(plan->path);
    return create(clone, *plan);
  }();
  clone.Cancel();
  if (!made) return base::Fail(made.error());
  return std::move(made->copy);
}

base::Result<bool> copyService::branchOnRemote(const base::Context& ctx, const std::string& project,
                                               const std::string& dir) const {
  auto out = core_->git().Run(ctx, cfg_->Home,
                       {"ls-remote", "--heads", "--", workcopy::RepoURL(cfg_->CloneBase, project, project + "-code"),
                        "refs/heads/" + workcopy::Branch(dir)});
  if (!out) return base::Fail(out.error());
  return !base::TrimSpace(*out).empty();
}

}  // namespace dovrel::dovreld::workcopies
