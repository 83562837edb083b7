// The context and whoami routes: who the caller is and where an issue's work lives, read-only.
#include "base/files.h"
#include "base/strings.h"
#include "research/cmd/dovreld/workcopies/workcopies.h"
#include "research/internal/workcopy/names.h"

namespace dovrel::dovreld::workcopies {

using core::mapping;

// Answers who the caller is, and builds the context answer for one issue. The context has two
// routes to the same result: handleContext makes its platform calls in line and returns a reply,
// while serveContext chains the same calls as awaited steps and writes the reply itself. Both
// check the parameter through contextIssue, resolve the issue with the caller's credential, settle
// the slug, and finish in contextAnswer. The slug has to be settled before contextAnswer, which
// names the caller's directory from it and asks the platform nothing.
base::Result<whoamiAnswer> copyService::handleWhoami(const base::Context&, const caller& c, const noInput&) {
  return whoamiAnswer{.caller = c.Caller};
}

namespace {

// The issue the context is asked for. The credential was judged first, so an anonymous request
// learns nothing about its parameter.
base::Result<std::string> contextIssue(const contextIn& in) {
  // Spaces around the parameter are dropped before the check, so "%20DEV-1%20" in the query means
  // DEV-1.
  std::string issue(base::TrimSpace(in.issue));
  if (!validIssueRef(issue)) {
    return base::Fail(apiErr(400, "invalid_request", "issue 参数必须是 issue 的 id 或编号（如 DEV-12）。"));
  }
  return issue;
}

// True when the context answer needs the issue's slug from the platform.
bool asksSlug(const resolved& res) { return res.Map.Managed && !res.Issue.id.empty(); }

}  // namespace

base::Result<core::reply> copyService::handleContext(const base::Context& ctx, const caller& c, const contextIn& in) {
  base::Result<std::string> issue = contextIssue(in);
  if (!issue) return base::Fail(issue.error());
  // An error from resolving is passed on as it is, so its status reaches the caller unchanged.
  base::Result<resolved> res = core_->resolve(ctx, c.Credential, *issue);
  if (!res) return base::Fail(res.error());
  // An unmanaged issue has no directory to name, so its slug stays empty and is not looked up.
  std::string slug = res->Map.Managed ? core_->issueSlug(ctx, res->Issue) : "";
  return contextAnswer(*res, slug);
}

// Two awaited steps, the second nested in the continuation of the first: the issue, then its slug.
// Every path writes one reply, either an error, an answer without the second step, or the answer
// after it.
void copyService::serveContext(Request& r, ResponseWriter& w, const caller& c, const contextIn& in) {
  const base::Logger& log = core_->log();
  base::Result<std::string> issue = contextIssue(in);
  if (!issue) return dovreld::writeError(log, w, r, issue.error());
  const base::Context ctx = r.context();
  // The client is captured by reference because it belongs to core_. The context, the caller and
  // the issue reference are copied, since a continuation may run after this function has returned
  // and its parameters are gone.
  const dovrelapi::Client& api = core_->api();
  // The three functions are the call with a completion callback, the same call returning its
  // answer directly, and the continuation that takes the answer from either.
  core::await<base::Result<dovrelapi::IssueContext>>(
      r, w, [&api, ctx, c, ref = *issue](auto done) { api.StartIssueContext(ctx, c.Credential, ref, std::move(done)); },
      [&api, ctx, c, ref = *issue] { return api.IssueContext(ctx, c.Credential, ref); },
      [this, c, ref = *issue](Request& r, ResponseWriter& w, base::Result<dovrelapi::IssueContext> answer) {
        const base::Logger& log = core_->log();
        // Held by a shared pointer because the slug step's continuation needs it after this lambda
        // has ended; its capture keeps the issue alive without copying it.
        auto res = std::make_shared<base::Result<resolved>>(
            core_->resolveAnswered(r.context(), c.Credential, ref, std::move(answer)));
        if (!*res) return dovreld::writeError(log, w, r, res->error());
        if (!asksSlug(**res)) {
          // A managed issue without an id takes its key as slug; an unmanaged one has no directory.
          std::string slug = (*res)->Map.Managed ? core_->issueSlug(r.context(), (*res)->Issue) : "";
          return core::writeAnswer(log, w, r, contextAnswer(**res, slug));
        }
        // Taken again from the request handed to this continuation; the outer context and client
        // are not captured here.
        const base::Context ctx = r.context();
        const dovrelapi::Client& api = core_->api();
        const std::string id = (*res)->Issue.id;
        using slugAnswer = base::Result<std::pair<std::string, std::string>>;
        core::await<slugAnswer>(
            r, w, [&api, ctx, id](auto done) { api.StartLineageSlug(ctx, id, std::move(done)); },
            [&api, ctx, id] { return api.LineageSlug(ctx, id); },
            [this, res](Request& r, ResponseWriter& w, slugAnswer got) {
              // The lookup's result goes in whole, failure included, so a failed lookup does not
              // turn into an error reply at this point.
              std::string slug = core_->issueSlugAnswered((*res)->Issue, std::move(got));
              core::writeAnswer(core_->log(), w, r, contextAnswer(**res, slug));
            });
      });
}

// Builds the reply from what is already resolved. Every key is set for managed and unmanaged
// issues alike; what an unmanaged one lacks is sent as an empty string, an empty array or null, so
// a reader need not test for missing keys.
base::Result<core::reply> copyService::contextAnswer(const resolved& res, const std::string& slug) const {
  const dovrelapi::Caller& caller = res.Caller;
  const dovrelapi::IssueInfo& info = res.Issue;
  const mapping& m = res.Map;

  // Looked up on disk for each answer, so a home that appears or goes away shows in the next one.
  bool canCreate = core::isDir(cfg_->Home);
  JSON who = JSON::object();
  who["user_id"] = caller.user.id;
  who["short_name"] = caller.short_name;
  who["role"] = caller.role;
  who["actor_type"] = caller.actor.type.empty() ? "member" : caller.actor.type;
  who["can_create"] = canCreate;
  who["cannot_create_reason"] = canCreate ? "" : "home_missing";

  JSON iss = JSON::object();
  iss["id"] = info.id;
  iss["identifier"] = info.identifier;
  iss["title"] = info.title;
  iss["status"] = info.status;
  iss["closed"] = info.closed;

  JSON repos = JSON::array();
  std::string project, personalDir, projectDir;
  JSON space = nullptr;
  // m.Project is dereferenced in this branch alone; an unmanaged mapping must not get here.
  if (m.Managed) {
    project = m.Project->Name;
    JSON repo = JSON::object();
    repo["name"] = m.Repo.Name;
    repo["dir"] = m.Repo.Dir;
    repo["gitea_owner"] = m.Repo.GiteaOwner;
    repo["gitea_repo"] = m.Repo.GiteaRepo;
    repos.push_back(std::move(repo));
    // The directory creation plans for this caller when no label and no slug are given.
    std::string agent = caller.IsAgent() ? workcopy::AgentShortName(caller.actor.agent_name, caller.actor.agent_id) : "";
    // With the slug "lr-sweep", an agent whose short name is "helper" gets helper-lr-sweep and the
    // owner gets lr-sweep.
    std::string dir = workcopy::DirName(memberPrefix(caller), agent, slug, "");
    personalDir = core_->layout().ExpDir(project, dir);
    projectDir = core_->layout().ProjectDir(project);
    std::string docs = core_->layout().DocsDir(project);
    // Trailing slashes go so that the joins below add exactly one. An address of "/" becomes
    // empty, and the history link is then left empty too.
    std::string web(base::TrimRight(cfg_->GiteaWebURL, "/"));
    space = JSON::object();
    space["dir"] = docs;
    space["issue_dir"] = base::Join(docs, info.identifier);
    space["gitea_history_url"] =
        web.empty() ? "" : web + "/" + project + "/" + m.Project->SpaceRepo() + "/commits/branch/main/" + info.identifier;
  }

  JSON term = JSON::object();
  term["enabled"] = term_ != nullptr;
  // The null checks come first, so the counter is called only when it exists. Agents are shown 0
  // without asking, because the count is kept by user id and would show them the user's sessions.
  term["running"] = term_ != nullptr && sessions_ != nullptr && !caller.IsAgent() ? sessions_->runningFor(caller.user.id)
                                                                                  : int64_t{0};
  term["limit"] = term_ != nullptr ? term_->Limit : int64_t{0};

  JSON out = JSON::object();
  // Room for every field up front: a growing object copies its keys each time it grows.
  out.get_ref<JSON::object_t&>().reserve(19);
  // Keys are written out in the order they are set here, and the route's test compares the text,
  // so moving a line changes the answer.
  out["enabled"] = true;
  out["managed"] = m.Managed;
  out["unmanaged_reason"] = m.Reason;
  out["message"] = m.Message;
  out["caller"] = std::move(who);
  out["issue"] = std::move(iss);
  out["project"] = project;
  out["subproject"] = "";
  out["subproject_display"] = "";
  out["subproject_option"] = "";
  out["repos"] = std::move(repos);
  out["personal_dir"] = personalDir;
  // Subprojects are sent empty, and this key carries the project's own directory.
  out["subproject_dir"] = projectDir;
  out["leads"] = JSON::array();
  out["retention_days"] = cfg_->RetentionDays;
  // Sent as configured, trailing slash included; the trimmed form serves the history link alone.
  out["gitea_url"] = cfg_->GiteaWebURL;
  out["terminal"] = std::move(term);
  out["docs_space"] = std::move(space);
  return core::reply{200, std::move(out)};
}

}  // namespace dovrel::dovreld::workcopies
