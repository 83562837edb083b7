// What every lineage route has in common: the project of a request, the lineage of a reference
// or of the current directory, the platform's refusals, the issue status that follows a lineage
// write, the work copy that stands for an experiment; and the three read routes.
#include <fmt/format.h>

#include "base/files.h"
#include "base/strings.h"
#include "base/url.h"
#include "research/cmd/dovreld/frame/credential.h"
#include "research/cmd/dovreld/lineage/lineage.h"
#include "research/cmd/dovreld/lineage/cards.h"

namespace dovrel::dovreld::lineage {

// The service keeps the addresses of core, copies and finder and owns none of them, so all three
// must outlive it.
lineageService::lineageService(core::workService& core, workCopies& copies, const copyFinder& finder,
                               base::Logger log, lineageParts parts)
    : core_(&core), copies_(&copies), finder_(&finder), parts_(parts), log_(std::move(log)), runs_(parts.notes) {
  // The card-writing instructions are built in: a broken one stops the program at start.
  loadCardSkill();
}

// Turns a failed platform call into the error a route returns. A refusal with its own code keeps
// status, code and message; everything else goes through asAPIError, where notFound is handed on
// as the text for a missing object.
base::Error lineageServerErr(const base::Error& err, std::string_view notFound) {
  // The platform's own validation of lineage writes reaches people in its own words.
  const dovrelapi::APIError* pe = dovrelapi::FindAPIError(err);
  // A 409 with a code passes through unchanged, while a 409 without one, a 502 or a failure that
  // is no APIError falls to the general mapping. A 401 is left to that mapping too, even when it
  // carries a code.
  if (pe != nullptr && !pe->Code.empty() && pe->Status >= 400 && pe->Status <= 499 && pe->Status != 401) {
    return apiError{.Status = pe->Status, .Code = pe->Code, .Message = pe->Message}.because(err);
  }
  return asAPIError(err, notFound);
}

// A lineage without a node is refused just like one whose node is of another kind. Only "thread"
// has its own message; another kind passed here gets the experiment error. The ref serves only for
// the message.
base::Result<dovrelapi::LineageNode> requireKind(const dovrelapi::IssueLineage& l, std::string_view kind,
                                                 std::string_view ref) {
  if (l.node && l.node->kind == kind) return *l.node;
  if (kind == "thread") return base::Fail(apiErr(422, "not_thread", "{} 不是一条线。", ref));
  return base::Fail(apiErr(422, "not_experiment", "{} 不是一个实验。", ref));
}

// Decodes a reference taken from a URL path. "-" stands for no reference, since a path segment
// cannot well be left empty, and lineageOf reads an empty reference as "use the current
// directory". A segment that cannot be unescaped gives the empty string as well.
std::string pathRef(std::string_view raw) {
  base::Result<std::string> ref = base::PathUnescape(raw);
  if (!ref || *ref == "-") return "";
  return std::string(base::TrimSpace(*ref));
}

// Picks the local project by name, else by cwd, else takes the only one there is, and then finds
// its platform project. A given name that matches nothing is an error and does not fall back to
// the other two. Success with an empty optional happens only when need is false and nothing was
// picked, so callers that pass true may dereference the optional without a test.
base::Result<std::optional<lineageScope>> lineageService::scope(const base::Context& ctx,
                                                                const dovrelapi::Credential& cred,
                                                                std::string_view project, std::string_view cwd,
                                                                bool need) const {
  const workcopy::Projects local = core_->layout().LoadProjects();
  // Holds the platform's project list once it is fetched, so the name lookup and the binding
  // lookup below share one request. When no project is picked, no request is made.
  std::optional<std::vector<dovrelapi::TalvoraProject>> platform;
  auto fetch = [&]() -> base::Status {
    if (platform) return base::Ok();
    auto got = core_->api().Projects(ctx, cred);
    if (!got) return base::Fail(asAPIError(got.error()));
    platform = std::move(*got);
    return base::Ok();
  };
  // The lookups in local return plain pointers. This finds the shared_ptr that owns the same
  // object, so the returned scope keeps the project alive after local is gone.
  auto shared = [&](const project::Project* p) -> std::shared_ptr<const project::Project> {
    for (const auto& candidate : local.List) {
      if (candidate.get() == p) return candidate;
    }
    return nullptr;
  };

  std::shared_ptr<const project::Project> found;
  const std::string name(base::TrimSpace(project));
  if (!name.empty()) {
    if (base::Status st = fetch(); !st) return base::Fail(st.error());
    found = shared(local.ByName(name));
    if (!found) {
      for (const dovrelapi::TalvoraProject& tp : *platform) {
        // The name may also be the platform's: ids match without regard to case, titles exactly.
        // The first match ends the search, even when no local project is bound to it.
        if (!base::EqualFold(tp.id, name) && tp.title != name) continue;
        found = shared(local.ForTalvora(tp.id, tp.title));
        break;
      }
    }
    if (!found) return base::Fail(apiErr(404, "not_found", "找不到项目 {}（或者它没有 project.yaml）。", name));
  } else if (!cwd.empty()) {
    // A cwd outside the projects is no error here; found stays empty and the single-project rule
    // below still applies.
    if (std::string dir = projectOfPath(cwd); !dir.empty()) found = shared(local.ByName(dir));
  }
  if (!found && local.List.size() == 1) found = local.List.front();
  if (!found) {
    if (!need) return std::optional<lineageScope>();
    return base::Fail(apiErr(400, "project_required", "请用 --project 指定项目（或者在项目目录里运行）。"));
  }

  if (base::Status st = fetch(); !st) return base::Fail(st.error());
  // The binding in the project's settings may be an id or a title. All ids are tried before any
  // title: with binding "x1", a project whose id is "X1" wins over an earlier one titled "x1".
  const std::string binding(base::TrimSpace(found->TalvoraProject));
  const dovrelapi::TalvoraProject* bound = nullptr;
  for (const dovrelapi::TalvoraProject& tp : *platform) {
    if (base::EqualFold(tp.id, binding)) {
      bound = &tp;
      break;
    }
  }
  for (size_t i = 0; bound == nullptr && i < platform->size(); ++i) {
    if ((*platform)[i].title == binding) bound = &(*platform)[i];
  }
  if (bound == nullptr) {
    return base::Fail(apiErr(404, "not_found", "项目 {} 对应的 Talvora 项目「{}」不存在。", found->Name, binding));
  }
  return std::optional<lineageScope>(lineageScope{.p = found, .talvoraID = bound->id});
}

// Returns the first folder name of cwd below the projects directory, or "" for a relative path or
// one outside it. With /t/projects as the root, /t/projects/alpha/outputs/r1 gives
// "alpha/outputs/r1" and so "alpha".
std::string lineageService::projectOfPath(std::string_view cwd) const {
  if (cwd.empty() || cwd.front() != '/') return "";
  const std::string root = core_->layout().ProjectsDir();
  const std::string clean = base::Clean(cwd);
  // Both sides are tried as written and with symbolic links resolved, since either may be reached
  // through a link. A path that cannot be resolved keeps its plain spelling.
  const std::string roots[] = {root, base::EvalSymlinks(root).value_or(root)};
  const std::string paths[] = {clean, base::EvalSymlinks(clean).value_or(clean)};
  for (const std::string& r : roots) {
    for (const std::string& p : paths) {
      base::Result<std::string> rel = base::Rel(r, p);
      // "." is the projects directory itself, which belongs to no project, and a leading ".."
      // means that the path lies outside this root.
      if (!rel || *rel == "." || rel->starts_with("..")) continue;
      return std::string(base::Cut(*rel, "/").before);
    }
  }
  return "";
}

// Asks the platform for the lineage of ref. An empty ref is replaced by the issue of the work copy
// that contains cwd, and with both empty the request is refused. Without a scope the platform gets
// an empty project id.
base::Result<dovrelapi::IssueLineage> lineageService::lineageOf(const base::Context& ctx,
                                                                const dovrelapi::Credential& cred,
                                                                const dovrelapi::Caller& who, std::string ref,
                                                                const std::string& cwd,
                                                                const std::optional<lineageScope>& sc) const {
  ref = std::string(base::TrimSpace(ref));
  if (ref.empty()) {
    if (cwd.empty()) return base::Fail(apiErr(400, "invalid_request", "请指定线或实验（slug 或 issue 编号）。"));
    auto at = finder_->workCopyAt(ctx, who, cwd, "当前目录不在某个实验的工作副本里，请指定实验。");
    if (!at) return base::Fail(at.error());
    ref = at->first.issue_id;
  }
  auto l = core_->api().IssueLineageOf(ctx, cred, ref, sc ? sc->talvoraID : "");
  if (!l) return base::Fail(lineageServerErr(l.error(), fmt::format("找不到 {}。", ref)));
  return l;
}

// Returns warnings instead of an error, so a refused status change does not turn the caller's
// lineage write into a failure. An empty result means that the status was set or needed no change.
std::vector<std::string> lineageService::setIssueStatus(const base::Context& ctx, const dovrelapi::Credential& cred,
                                                        dovrelapi::LineageWrite& write) const {
  if (write.issue_status.empty() || write.issue_status == write.node.status) return {};
  base::Status st = core_->api().SetIssueStatus(ctx, cred, write.node.issue_id, write.issue_status);
  if (!st) {
    log_.Warn("lineage: cannot set issue status",
              {{"issue", write.node.identifier}, {"status", write.issue_status}, {"err", st.error()}});
    return {fmt::format("issue {} 的状态没能改成 {}：{}", write.node.identifier, write.issue_status,
                        st.error().message())};
  }
  // The caller's node is updated only after the platform accepted the change; on failure it keeps
  // the old status.
  write.node.status = write.issue_status;
  return {};
}

// Prefers the caller's own active copy that has no agent, else takes the first active one. Given a
// closed copy, an agent's copy and the caller's own, it returns the third; without the third, the
// agent's. A failed listing is logged and looks like having no copy.
std::optional<dovrelapi::WorkCopy> lineageService::experimentWorkCopy(const base::Context& ctx,
                                                                      const dovrelapi::Credential& cred,
                                                                      const dovrelapi::Caller& who,
                                                                      const std::string& issueID) const {
  auto list = core_->api().WorkCopies(ctx, cred, issueID, false);
  if (!list) {
    log_.Warn("lineage: cannot list work copies", {{"issue", issueID}, {"err", list.error()}});
    return std::nullopt;
  }
  std::optional<dovrelapi::WorkCopy> first;
  for (const dovrelapi::WorkCopy& c : *list) {
    // An empty status counts as active.
    if (!c.status.empty() && c.status != "active") continue;
    if (c.agent_id.value_or("").empty() && c.owner_user_id == who.user.id) return c;
    if (!first) first = c;
  }
  return first;
}

// Unlike experimentWorkCopy, this also counts a copy that has an agent, as long as the caller owns
// it. A failed listing answers false.
bool lineageService::experimentMember(const base::Context& ctx, const dovrelapi::Credential& cred,
                                      const dovrelapi::Caller& who, const std::string& issueID) const {
  auto list = core_->api().WorkCopies(ctx, cred, issueID, false);
  if (!list) {
    log_.Warn("lineage: cannot list work copies", {{"issue", issueID}, {"err", list.error()}});
    return false;
  }
  for (const dovrelapi::WorkCopy& c : *list) {
    if (!c.status.empty() && c.status != "active") continue;
    // Without the test for an empty id, a caller without a user would match a copy without an
    // owner.
    if (!who.user.id.empty() && c.owner_user_id == who.user.id) return true;
  }
  return false;
}

std::string lineageService::lineageDocsDir(const base::Context& ctx, const project::Project& p) const {
  const workcopy::SpaceSpec space = core_->layout().Space(p);
  // Writers make the folders they need, so an unready space only costs its commits for now.
  if (base::Status st = copies_->ensureSpace(ctx, space); !st) {
    log_.Warn("lineage: doc space not ready", {{"space", space.Path}, {"err", st.error()}});
  }
  return space.Path;
}

// Returns the registered copy together with the commit it starts from, which is read from the new
// folder rather than taken from base, since base may be a branch name.
base::Result<std::pair<dovrelapi::WorkCopy, std::string>> lineageService::createExpWorkCopy(
    const base::Context& ctx, const dovrelapi::Credential& cred, const std::string& identifier,
    const std::string& slug, const std::string& base) {
  auto made = copies_->createCopy(ctx, cred, identifier, slug, base);
  if (!made) return base::Fail(made.error());
  // Creation can succeed without a registered copy, and the move below needs one.
  if (!made->copy) return base::Fail(apiErr(500, "internal_error", "工作副本没有登记。"));
  auto head = core_->git().Run(ctx, made->path, {"rev-parse", "HEAD"});
  if (!head) return base::Fail(apiErr(500, "internal_error", "读不了工作副本的当前提交。").because(head.error()));
  return std::pair{std::move(*made->copy), std::string(base::TrimSpace(*head))};
}

base::Result<treeAnswer> lineageService::handleLineageTree(const base::Context& ctx, const caller& c,
                                                           const scopeQuery& in) {
  // need is true, so after the error check sc holds a project and the double dereference is valid.
  auto sc = scope(ctx, c.Credential, in.project, in.cwd, true);
  if (!sc) return base::Fail(sc.error());
  auto tree = core_->api().LineageTreeOf(ctx, c.Credential, (*sc)->talvoraID);
  if (!tree) return base::Fail(lineageServerErr(tree.error()));
  return treeAnswer{.project = (*sc)->p->Name, .tree = std::move(*tree)};
}

base::Result<dovrelapi::IssueLineage> lineageService::handleLineageIssue(const base::Context& ctx, const caller& c,
                                                                         const issueQuery& in) {
  // No project is required here, as a reference can be enough by itself. The same cwd can pick the
  // project and, when ref is empty, the experiment.
  auto sc = scope(ctx, c.Credential, in.project, in.cwd, false);
  if (!sc) return base::Fail(sc.error());
  return lineageOf(ctx, c.Credential, c.Caller, in.ref, in.cwd, *sc);
}

base::Result<docsAnswer> lineageService::handleLineageDocs(const base::Context& ctx, const caller& c,
                                                           const scopeQuery& in) {
  // The cwd is passed as empty, so the project comes from its name or from being the only local
  // one.
  auto sc = scope(ctx, c.Credential, in.project, "", true);
  if (!sc) return base::Fail(sc.error());
  const std::string& name = (*sc)->p->Name;
  std::string dir = core_->layout().DocsDir(name);
  auto rel = base::Rel(core_->layout().ProjectsDir(), dir);
  if (!rel) return base::Fail(apiErr(500, "internal_error", "docs 不在 projects 下。").because(rel.error()));
  return docsAnswer{.project = name, .dir = std::move(dir), .path = std::move(*rel)};
}

}  // namespace dovrel::dovreld::lineage
