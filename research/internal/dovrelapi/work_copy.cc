#include "research/internal/dovrelapi/work_copy.h"

#include "base/json.h"
#include "research/internal/dovrelapi/json_record.h"

namespace dovrel::dovrelapi {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

namespace {

ojson reposJSON(const std::vector<Repo>& repos) {
  ojson a = ojson::array();
  for (const auto& r : repos) a.push_back(ToJSON(r));
  return a;
}

// Map members are written with their keys in ascending order; std::map keeps them so.
ojson syncJSON(const std::map<std::string, RepoSync>& sync) {
  ojson m = ojson::object();
  for (const auto& [dir, s] : sync) m[dir] = ToJSON(s);
  return m;
}

}  // namespace

std::pair<Repo, bool> WorkCopy::RepoByDir(std::string_view dir) const {
  for (const auto& r : repos) {
    if (r.dir == dir) return {r, true};
  }
  return {Repo{}, false};
}

ojson ToJSON(const Repo& r) {
  ojson j = ojson::object();
  j["name"] = r.name;
  j["dir"] = r.dir;
  j["gitea_owner"] = r.gitea_owner;
  j["gitea_repo"] = r.gitea_repo;
  j["base_branch"] = r.base_branch;
  j["base_commit"] = r.base_commit;
  return j;
}

ojson ToJSON(const RepoSync& s) {
  ojson j = ojson::object();
  j["head"] = s.head;
  j["ahead"] = s.ahead;
  j["dirty"] = s.dirty;
  j["pushed_at"] = TimeJSON(s.pushed_at);
  j["error"] = s.error;
  return j;
}

ojson ToJSON(const PullRequest& p) {
  ojson j = ojson::object();
  j["repo_dir"] = p.repo_dir;
  j["gitea_owner"] = p.gitea_owner;
  j["gitea_repo"] = p.gitea_repo;
  j["number"] = p.number;
  j["state"] = p.state;
  j["title"] = p.title;
  j["html_url"] = p.html_url;
  j["merged_at"] = TimeJSON(p.merged_at);
  return j;
}

ojson ToJSON(const WorkCopy& w) {
  ojson j = ojson::object();
  j["id"] = w.id;
  j["workspace_id"] = w.workspace_id;
  j["issue_id"] = w.issue_id;
  j["issue_identifier"] = w.issue_identifier;
  j["project"] = w.project;
  j["subproject"] = w.subproject;
  j["owner_user_id"] = w.owner_user_id;
  j["owner_name"] = w.owner_name;
  j["agent_id"] = StringOrNull(w.agent_id);
  j["agent_name"] = w.agent_name;
  j["label"] = w.label;
  j["dir_name"] = w.dir_name;
  j["path"] = w.path;
  j["branch"] = w.branch;
  j["repos"] = reposJSON(w.repos);
  j["sync"] = syncJSON(w.sync);
  j["sync_checked_at"] = TimeJSON(w.sync_checked_at);
  j["status"] = w.status;
  j["state"] = w.state;
  j["merged_at"] = TimeJSON(w.merged_at);
  ojson prs = ojson::array();
  for (const auto& p : w.pull_requests) prs.push_back(ToJSON(p));
  j["pull_requests"] = std::move(prs);
  j["removed_at"] = TimeJSON(w.removed_at);
  j["removed_reason"] = w.removed_reason;
  j["created_at"] = TimeJSON(w.created_at);
  j["updated_at"] = TimeJSON(w.updated_at);
  if (w.issue) j["issue"] = ToJSON(*w.issue);
  return j;
}

ojson ToJSON(const RegisterRequest& r) {
  ojson j = ojson::object();
  j["workspace_id"] = r.workspace_id;
  j["issue_id"] = r.issue_id;
  j["project"] = r.project;
  j["subproject"] = r.subproject;
  j["owner_user_id"] = r.owner_user_id;
  j["owner_name"] = r.owner_name;
  j["agent_id"] = StringOrNull(r.agent_id);
  j["agent_name"] = r.agent_name;
  j["label"] = r.label;
  j["dir_name"] = r.dir_name;
  j["path"] = r.path;
  j["branch"] = r.branch;
  j["repos"] = reposJSON(r.repos);
  return j;
}

ojson ToJSON(const Patch& p) {
  ojson j = ojson::object();
  if (!p.sync.empty()) j["sync"] = syncJSON(p.sync);
  if (!p.repos.empty()) j["repos"] = reposJSON(p.repos);
  base::SetOmitEmpty(j, "status", p.status);
  base::SetOmitEmpty(j, "removed_reason", p.removed_reason);
  return j;
}

base::Result<Repo> RepoFromJSON(const json& j) {
  return DecodeRecord<Repo>(j, "Repo", [](RecordReader& r, Repo& o) {
    r.String("name", &o.name);
    r.String("dir", &o.dir);
    r.String("gitea_owner", &o.gitea_owner);
    r.String("gitea_repo", &o.gitea_repo);
    r.String("base_branch", &o.base_branch);
    r.String("base_commit", &o.base_commit);
  });
}

base::Result<RepoSync> RepoSyncFromJSON(const json& j) {
  return DecodeRecord<RepoSync>(j, "RepoSync", [](RecordReader& r, RepoSync& o) {
    r.String("head", &o.head);
    r.Int("ahead", &o.ahead);
    r.Bool("dirty", &o.dirty);
    r.Time("pushed_at", &o.pushed_at);
    r.String("error", &o.error);
  });
}

base::Result<PullRequest> PullRequestFromJSON(const json& j) {
  return DecodeRecord<PullRequest>(j, "PullRequest", [](RecordReader& r, PullRequest& o) {
    r.String("repo_dir", &o.repo_dir);
    r.String("gitea_owner", &o.gitea_owner);
    r.String("gitea_repo", &o.gitea_repo);
    r.Int("number", &o.number);
    r.String("state", &o.state);
    r.String("title", &o.title);
    r.String("html_url", &o.html_url);
    r.Time("merged_at", &o.merged_at);
  });
}

base::Result<WorkCopy> WorkCopyFromJSON(const json& j) {
  return DecodeRecord<WorkCopy>(j, "WorkCopy", [](RecordReader& r, WorkCopy& o) {
    r.String("id", &o.id);
    r.String("workspace_id", &o.workspace_id);
    r.String("issue_id", &o.issue_id);
    r.String("issue_identifier", &o.issue_identifier);
    r.String("project", &o.project);
    r.String("subproject", &o.subproject);
    r.String("owner_user_id", &o.owner_user_id);
    r.String("owner_name", &o.owner_name);
    r.String("agent_id", &o.agent_id);
    r.String("agent_name", &o.agent_name);
    r.String("label", &o.label);
    r.String("dir_name", &o.dir_name);
    r.String("path", &o.path);
    r.String("branch", &o.branch);
    r.List("repos", &o.repos, RepoFromJSON);
    r.Map("sync", &o.sync, RepoSyncFromJSON);
    r.Time("sync_checked_at", &o.sync_checked_at);
    r.String("status", &o.status);
    r.String("state", &o.state);
    r.Time("merged_at", &o.merged_at);
    r.List("pull_requests", &o.pull_requests, PullRequestFromJSON);
    r.Time("removed_at", &o.removed_at);
    r.String("removed_reason", &o.removed_reason);
    r.Time("created_at", &o.created_at);
    r.Time("updated_at", &o.updated_at);
    r.Record("issue", &o.issue, IssueStateFromJSON);
  });
}

base::Result<RegisterRequest> RegisterRequestFromJSON(const json& j) {
  return DecodeRecord<RegisterRequest>(j, "RegisterRequest", [](RecordReader& r, RegisterRequest& o) {
    r.String("workspace_id", &o.workspace_id);
    r.String("issue_id", &o.issue_id);
    r.String("project", &o.project);
    r.String("subproject", &o.subproject);
    r.String("owner_user_id", &o.owner_user_id);
    r.String("owner_name", &o.owner_name);
    r.String("agent_id", &o.agent_id);
    r.String("agent_name", &o.agent_name);
    r.String("label", &o.label);
    r.String("dir_name", &o.dir_name);
    r.String("path", &o.path);
    r.String("branch", &o.branch);
    r.List("repos", &o.repos, RepoFromJSON);
  });
}

base::Result<Patch> PatchFromJSON(const json& j) {
  return DecodeRecord<Patch>(j, "Patch", [](RecordReader& r, Patch& o) {
    r.Map("sync", &o.sync, RepoSyncFromJSON);
    r.List("repos", &o.repos, RepoFromJSON);
    r.String("status", &o.status);
    r.String("removed_reason", &o.removed_reason);
  });
}

}  // namespace dovrel::dovrelapi
