// Who calls, and which project of the team root an issue belongs to.
#include <fmt/format.h>

#include "base/strings.h"
#include "research/cmd/dovreld/core/core.h"
#include "research/internal/workcopy/names.h"

namespace dovrel::dovreld::core {

// The workspace owner's first call registers the configured short name as the owner's name and
// Gitea user on the platform. Only the role "owner" counts: an administrator who called first
// would otherwise take the owner's name, and the owner would never get it.
void workService::registerOwner(const base::Context& ctx, const dovrelapi::Credential& cred,
                                const dovrelapi::Caller& caller) {
  // The short name checked here is the one the platform sent, so once a registration is stored
  // there, later calls stop at this line even after a restart has cleared ownerRegistered_.
  if (!caller.short_name.empty() || caller.IsAgent() || caller.role != "owner") return;
  // Calls that arrive together before the first success can each get past this check; they all
  // send the same configured name.
  if (ownerRegistered_.load()) return;
  base::Status st = api_.SetMemberName(ctx, cred, caller.user.id, cfg_->Owner, cfg_->Owner);
  if (st) {
    ownerRegistered_.store(true);
    log_.Info("owner's short name registered on the server", {{"owner", cfg_->Owner}, {"user", caller.user.id}});
    return;
  }
  // Left unset, so the owner's next call tries again; only the first failure is logged.
  if (!ownerRegisterWarned_.exchange(true)) {
    // The failure stays in the log: registerOwner returns nothing, so the call that triggered it
    // still gets its answer.
    log_.Warn("cannot register the owner's short name on the server", {{"owner", cfg_->Owner}, {"err", st.error()}});
  }
}

bool workService::isOwner(const dovrelapi::Caller& caller) { return caller.role == "owner"; }

// The owner gets the configured name whatever the platform holds, so a failed registration does
// not leave the owner nameless. An empty result means the person has no usable name, and
// requireCreator turns that into a 422. With Owner "ann", a member whose short name is also "ann"
// gets "".
std::string workService::personName(const dovrelapi::Caller& caller) const {
  if (isOwner(caller)) return cfg_->Owner;
  const std::string& name = caller.short_name;
  // A member's name becomes folder and branch names next to the owner's: one that is no valid
  // short name, or that is the owner's, would mix the two people up, so it counts as none.
  if (!workcopy::ValidShortName(name) || name == cfg_->Owner) return "";
  return name;
}

base::Result<dovrelapi::Caller> workService::whoami(const base::Context& ctx, const dovrelapi::Credential& cred) {
  return whoamiAnswered(ctx, cred, api_.Whoami(ctx, cred));
}

// Takes the platform's answer as an argument, so an answer obtained in another way goes through
// the same bookkeeping as one from whoami.
base::Result<dovrelapi::Caller> workService::whoamiAnswered(const base::Context& ctx, const dovrelapi::Credential& cred,
                                                            base::Result<dovrelapi::Caller> caller) {
  if (!caller) {
    apiError e = serverError(caller.error());
    // Only a refusal drops what was learned about the credential; any other failure, such as a
    // 500, says nothing about whether it is still good.
    if (e.Status == 401 || e.Status == 403) credentials_.forget(cred);
    return base::Fail(std::move(e));
  }
  credentials_.learn(cred, caller->user.id);
  ws_.learn(caller->workspace.id, caller->workspace.slug, caller->workspace.issue_prefix);
  // Must run before the next line: personName fills in the owner's configured name, and
  // registerOwner would then see a name and return without registering anything.
  registerOwner(ctx, cred, *caller);
  caller->short_name = personName(*caller);
  return caller;
}

// Tells a browser navigation from a script's request. A forwarded method, when present, replaces
// the request's own.
bool isPageLoad(const Request& r) {
  std::string method = r.Header("X-Forwarded-Method");
  if (method.empty()) method = r.method();
  if (method != "GET" && method != "HEAD") return false;
  if (std::string mode = r.Header("Sec-Fetch-Mode"); !mode.empty()) return mode == "navigate";
  return r.Header("Accept").find("text/html") != std::string::npos;
}

// Values come out in the order of kCSRFCookies, which matters because withWriteCSRF takes the
// first. Absent and blank cookies are left out.
std::vector<std::string> csrfValues(const Request& r) {
  std::vector<std::string> out;
  for (std::string_view name : kCSRFCookies) {
    std::optional<std::string> v = r.Cookie(name);
    if (!v) continue;
    std::string_view csrf = base::TrimSpace(*v);
    if (!csrf.empty()) out.emplace_back(csrf);
  }
  return out;
}

base::Result<caller> workService::authenticate(const Request& r) {
  base::Result<dovrelapi::Credential> cred = credential(r);
  if (!cred) return base::Fail(cred.error());
  base::Result<dovrelapi::Caller> who = whoami(r.context(), *cred);
  return authenticated(r, std::move(*cred), std::move(who));
}

base::Result<caller> workService::authenticated(const Request& r, dovrelapi::Credential cred,
                                                base::Result<dovrelapi::Caller> who) const {
  if (!who) return base::Fail(who.error());
  caller out{.Credential = std::move(cred), .Caller = std::move(*who)};
  // cred has been moved from by now, so the test reads out.Credential. A bearer credential leaves
  // the CSRF list empty, and withWriteCSRF then changes nothing.
  if (!out.Credential.IsBearer()) out.CSRF = csrfValues(r);
  return out;
}

base::Result<caller> workService::csrfCaller(const Request& r) { return withWriteCSRF(authenticate(r)); }

base::Result<caller> withWriteCSRF(base::Result<caller> c) {
  // A failed result passes through untouched. A cookie caller without any CSRF value is not
  // refused here; its credential simply goes on as it was.
  if (c && !c->CSRF.empty()) c->Credential.CSRF = c->CSRF.front();
  return c;
}

base::Result<dovrelapi::IssueContext> workService::issueContext(const base::Context& ctx,
                                                                const dovrelapi::Credential& cred,
                                                                std::string_view ref) {
  return issueContextAnswered(ctx, cred, ref, api_.IssueContext(ctx, cred, ref));
}

base::Result<dovrelapi::IssueContext> workService::issueContextAnswered(const base::Context& ctx,
                                                                        const dovrelapi::Credential& cred,
                                                                        std::string_view ref,
                                                                        base::Result<dovrelapi::IssueContext> ic) {
  if (!ic) {
    apiError e = serverError(ic.error(), fmt::format("这个工作区里没有 issue {}。", ref));
    // Unlike in whoamiAnswered, a 403 does not forget the credential here, since this request is
    // about one issue and not only about who calls.
    if (e.Status == 401) credentials_.forget(cred);
    return base::Fail(std::move(e));
  }
  // The platform answered for the caller as whoami does: the credential is good.
  credentials_.learn(cred, ic->caller.user.id);
  const dovrelapi::CallerWorkspace& w = ic->caller.workspace;
  ws_.learn(w.id, w.slug, w.issue_prefix);
  // The same order as in whoamiAnswered: register while short_name is still the platform's, then
  // replace it.
  registerOwner(ctx, cred, ic->caller);
  ic->caller.short_name = personName(ic->caller);
  return ic;
}

base::Result<resolved> workService::resolve(const base::Context& ctx, const dovrelapi::Credential& cred,
                                            std::string_view ref) {
  return resolveAnswered(ctx, cred, ref, api_.IssueContext(ctx, cred, ref));
}

base::Result<resolved> workService::resolveAnswered(const base::Context& ctx, const dovrelapi::Credential& cred,
                                                    std::string_view ref,
                                                    base::Result<dovrelapi::IssueContext> answer) {
  base::Result<dovrelapi::IssueContext> ic = issueContextAnswered(ctx, cred, ref, std::move(answer));
  if (!ic) return base::Fail(ic.error());
  resolved out{.Caller = std::move(ic->caller), .Issue = std::move(ic->issue)};
  out.Projects = projects_.Load();
  // A project file that cannot be used costs only a warning; the issue is still resolved against
  // the projects that did load.
  for (const std::string& problem : out.Projects.Problems) log_.Warn("project file skipped", {{"problem", problem}});
  // Reads the issue from out, because ic's parts were moved there above.
  out.Map = mapIssue(out.Projects, out.Issue);
  return out;
}

mapping mapIssue(const workcopy::Projects& projects, const dovrelapi::IssueInfo& issue) {
  std::string id = issue.project_id.value_or("");
  // A title without an id is still enough to search by; only when both are missing does the issue
  // count as having no project.
  if (id.empty() && issue.project_title.empty()) {
    return {.Reason = "no_project", .Message = "这个 issue 没有所属项目，没有工作副本和会话。"};
  }
  const project::Project* p = projects.ForTalvora(id, issue.project_title);
  // ForTalvora returns a bare pointer, so the loop looks for the list entry holding that same
  // object and hands the entry itself to the mapping. A null p matches nothing and ends in
  // project_not_managed.
  for (const auto& candidate : projects.List) {
    if (p == nullptr || candidate.get() != p) continue;
    return {.Managed = true, .Project = candidate, .Repo = workcopy::Repo(*candidate)};
  }
  return {.Reason = "project_not_managed",
          .Message = fmt::format("项目「{}」没有对应的 project.yaml，还没有代码仓库和目录。", issue.project_title)};
}

std::string workService::issueSlug(const base::Context& ctx, const dovrelapi::IssueInfo& issue) const {
  // Without an id there is nothing to ask the platform. The error passed here is never logged, as
  // issueSlugAnswered returns the fallback before looking at it.
  if (issue.id.empty()) return issueSlugAnswered(issue, base::Fail("no issue id"));
  return issueSlugAnswered(issue, api_.LineageSlug(ctx, issue.id));
}

std::string workService::issueSlugAnswered(const dovrelapi::IssueInfo& issue,
                                           base::Result<std::pair<std::string, std::string>> got) const {
  // The slug made from the identifier is the answer in every case but one, so a failed lookup
  // never fails the caller.
  std::string fallback = workcopy::IssueSlug(base::TrimSpace(issue.identifier));
  if (issue.id.empty()) return fallback;
  if (!got) {
    log_.Warn("lineage: cannot read the issue's slug", {{"issue", issue.identifier}, {"err", got.error()}});
    return fallback;
  }
  const auto& [kind, slug] = *got;
  // The recorded slug is used only for kind "experiment" and only if it passes ValidSlug; a valid
  // slug of another kind still yields the fallback.
  if (kind == "experiment" && workcopy::ValidSlug(slug)) return slug;
  return fallback;
}

}  // namespace dovrel::dovreld::core
