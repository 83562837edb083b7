/*
 * Holds the JSON form of work copies and of the requests that register and patch them. Each
 * recordOf gives the field list of one type, and WriteRecord and ReadRecord use that list, so one
 * table decides the key names, their order and which empty values are omitted in both directions.
 * ToJSON and the FromJSON functions are thin wrappers over the two. To add a field, put it in the
 * struct and in its list; the wrappers need no change.
 */
#include "research/internal/dovrelapi/work_copy.h"

#include "research/internal/dovrelapi/record.h"

namespace dovrel::dovrelapi {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

// Returns a copy, so the result stays valid when the work copy changes. The bool tells a miss from
// a repository whose fields are all empty. If two share a directory, the first in the list is
// returned.
std::pair<Repo, bool> WorkCopy::RepoByDir(std::string_view dir) const {
  for (const auto& r : repos) {
    if (r.dir == dir) return {r, true};
  }
  return {Repo{}, false};
}

const Record& recordOf(const Repo*) {
  // Keys are written in the order listed, and tests compare the text, so moving a line changes the
  // output. The list is built once, on first use, and lives as long as the program.
  static const Record r("Repo", {
      {"name", &Repo::name},
      {"dir", &Repo::dir},
      {"gitea_owner", &Repo::gitea_owner},
      {"gitea_repo", &Repo::gitea_repo},
      {"base_branch", &Repo::base_branch},
      {"base_commit", &Repo::base_commit},
  });
  return r;
}

// Nothing is omitted here: a repository never pushed still goes out with pushed_at null.
const Record& recordOf(const RepoSync*) {
  static const Record r("RepoSync", {
      {"head", &RepoSync::head},
      {"ahead", &RepoSync::ahead},
      {"dirty", &RepoSync::dirty},
      {"pushed_at", &RepoSync::pushed_at},
      {"error", &RepoSync::error},
  });
  return r;
}

const Record& recordOf(const PullRequest*) {
  static const Record r("PullRequest", {
      {"repo_dir", &PullRequest::repo_dir},
      {"gitea_owner", &PullRequest::gitea_owner},
      {"gitea_repo", &PullRequest::gitea_repo},
      {"number", &PullRequest::number},
      {"state", &PullRequest::state},
      {"title", &PullRequest::title},
      {"html_url", &PullRequest::html_url},
      {"merged_at", &PullRequest::merged_at},
  });
  return r;
}

// Absent lists and maps stay empty, so a copy passed on goes out with [] and {}.
const Record& recordOf(const WorkCopy*) {
  // Only issue is omitted when empty. The other optional members, such as agent_id and merged_at,
  // are written as null, so their keys are there for a reader.
  static const Record r("WorkCopy", {
      {"id", &WorkCopy::id},
      {"workspace_id", &WorkCopy::workspace_id},
      {"issue_id", &WorkCopy::issue_id},
      {"issue_identifier", &WorkCopy::issue_identifier},
      {"project", &WorkCopy::project},
      {"subproject", &WorkCopy::subproject},
      {"owner_user_id", &WorkCopy::owner_user_id},
      {"owner_name", &WorkCopy::owner_name},
      {"agent_id", &WorkCopy::agent_id},
      {"agent_name", &WorkCopy::agent_name},
      {"label", &WorkCopy::label},
      {"dir_name", &WorkCopy::dir_name},
      {"path", &WorkCopy::path},
      {"branch", &WorkCopy::branch},
      {"repos", &WorkCopy::repos},
      {"sync", &WorkCopy::sync},
      {"sync_checked_at", &WorkCopy::sync_checked_at},
      {"status", &WorkCopy::status},
      {"state", &WorkCopy::state},
      {"merged_at", &WorkCopy::merged_at},
      {"pull_requests", &WorkCopy::pull_requests},
      {"removed_at", &WorkCopy::removed_at},
      {"removed_reason", &WorkCopy::removed_reason},
      {"created_at", &WorkCopy::created_at},
      {"updated_at", &WorkCopy::updated_at},
      {"issue", &WorkCopy::issue, kOmitEmpty},
  });
  return r;
}

// No key is omitted, so a member's own copy is registered with agent_id null and repos [] instead
// of lacking them.
const Record& recordOf(const RegisterRequest*) {
  static const Record r("RegisterRequest", {
      {"workspace_id", &RegisterRequest::workspace_id},
      {"issue_id", &RegisterRequest::issue_id},
      {"project", &RegisterRequest::project},
      {"subproject", &RegisterRequest::subproject},
      {"owner_user_id", &RegisterRequest::owner_user_id},
      {"owner_name", &RegisterRequest::owner_name},
      {"agent_id", &RegisterRequest::agent_id},
      {"agent_name", &RegisterRequest::agent_name},
      {"label", &RegisterRequest::label},
      {"dir_name", &RegisterRequest::dir_name},
      {"path", &RegisterRequest::path},
      {"branch", &RegisterRequest::branch},
      {"repos", &RegisterRequest::repos},
  });
  return r;
}

// Each key is omitted when empty, so marking a copy removed sends just status and removed_reason
// and leaves sync and repos alone. For the same reason a patch can't empty the list of
// repositories.
const Record& recordOf(const Patch*) {
  static const Record r("Patch", {
      {"sync", &Patch::sync, kOmitEmpty},
      {"repos", &Patch::repos, kOmitEmpty},
      {"status", &Patch::status, kOmitEmpty},
      {"removed_reason", &Patch::removed_reason, kOmitEmpty},
  });
  return r;
}

// The argument's type selects the field list. The result is ordered JSON, which keeps the keys in
// the order of that list.
ojson ToJSON(const Repo& r) { return WriteRecord(r); }
ojson ToJSON(const RepoSync& s) { return WriteRecord(s); }
ojson ToJSON(const PullRequest& p) { return WriteRecord(p); }
ojson ToJSON(const WorkCopy& w) { return WriteRecord(w); }
ojson ToJSON(const RegisterRequest& r) { return WriteRecord(r); }
ojson ToJSON(const Patch& p) { return WriteRecord(p); }

// A value that can't be read as the record comes back as an error in the Result, so check it
// before use.
base::Result<Repo> RepoFromJSON(const json& j) { return ReadRecord<Repo>(j); }
base::Result<RepoSync> RepoSyncFromJSON(const json& j) { return ReadRecord<RepoSync>(j); }
base::Result<PullRequest> PullRequestFromJSON(const json& j) { return ReadRecord<PullRequest>(j); }
base::Result<WorkCopy> WorkCopyFromJSON(const json& j) { return ReadRecord<WorkCopy>(j); }
base::Result<RegisterRequest> RegisterRequestFromJSON(const json& j) { return ReadRecord<RegisterRequest>(j); }
base::Result<Patch> PatchFromJSON(const json& j) { return ReadRecord<Patch>(j); }

}  // namespace dovrel::dovrelapi
