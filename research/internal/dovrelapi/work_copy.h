// The platform's registry of work copies: one Git directory per member or agent, issue and label.
//
// WorkCopy is a registered copy as the platform answers it (and as dovreld answers it to lab);
// RegisterRequest and Patch are the bodies that register and change one. Lists and maps that the
// platform leaves out or sends as null decode as empty ones, so a copy passed on is written with
// [] and {} rather than null.
//
// Records follow the conventions of caller.h (ToJSON in wire order, <Record>FromJSON decoders).
// Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/timefmt.h"
#include "research/internal/dovrelapi/caller.h"

namespace dovrel::dovrelapi {

// One repository of a work copy.
struct Repo {
  std::string name;
  std::string dir;  // its directory inside the work copy
  std::string gitea_owner;
  std::string gitea_repo;
  std::string base_branch;  // the branch the copy started from
  std::string base_commit;  // the commit it started from

  bool operator==(const Repo&) const = default;
};

// The last sync state of one repository.
struct RepoSync {
  std::string head;
  int64_t ahead = 0;  // commits not yet pushed
  bool dirty = false;
  std::optional<base::ZonedTime> pushed_at;
  std::string error;  // the last sync problem; empty when none
};

// A Gitea pull request of a work copy's repository.
struct PullRequest {
  std::string repo_dir;
  std::string gitea_owner;
  std::string gitea_repo;
  int64_t number = 0;
  std::string state;
  std::string title;
  std::string html_url;
  std::optional<base::ZonedTime> merged_at;
};

// One registered work copy.
struct WorkCopy {
  std::string id;
  std::string workspace_id;
  std::string issue_id;
  std::string issue_identifier;
  std::string project;
  std::string subproject;
  std::string owner_user_id;
  std::string owner_name;
  std::optional<std::string> agent_id;  // none for the member's own copy
  std::string agent_name;
  std::string label;
  std::string dir_name;
  std::string path;
  std::string branch;
  std::vector<Repo> repos;
  std::map<std::string, RepoSync> sync;  // by repository directory
  std::optional<base::ZonedTime> sync_checked_at;
  std::string status;  // "active" or "removed"
  std::string state;   // derived by the platform: "merged", "pending_cleanup", ...
  std::optional<base::ZonedTime> merged_at;
  std::vector<PullRequest> pull_requests;
  std::optional<base::ZonedTime> removed_at;
  std::string removed_reason;
  std::optional<base::ZonedTime> created_at;
  std::optional<base::ZonedTime> updated_at;
  std::optional<IssueState> issue;  // omitted when absent

  // Returns the first repository whose dir equals dir exactly, and whether there was one.
  std::pair<Repo, bool> RepoByDir(std::string_view dir) const;
};

// The body that registers a work copy.
struct RegisterRequest {
  std::string workspace_id;
  std::string issue_id;
  std::string project;
  std::string subproject;
  std::string owner_user_id;
  std::string owner_name;
  std::optional<std::string> agent_id;  // none for the member's own copy
  std::string agent_name;
  std::string label;
  std::string dir_name;
  std::string path;
  std::string branch;
  std::vector<Repo> repos;  // sent as [], never null
};

// The body that changes a work copy; only what is given changes.
struct Patch {
  std::map<std::string, RepoSync> sync;
  std::vector<Repo> repos;
  std::string status;
  std::string removed_reason;
};

// The field lists of the records (record.h).
const Record& recordOf(const Repo*);
const Record& recordOf(const RepoSync*);
const Record& recordOf(const PullRequest*);
const Record& recordOf(const WorkCopy*);
const Record& recordOf(const RegisterRequest*);
const Record& recordOf(const Patch*);

// Returns the record as JSON, members in wire order.
nlohmann::ordered_json ToJSON(const Repo& r);
nlohmann::ordered_json ToJSON(const RepoSync& s);
nlohmann::ordered_json ToJSON(const PullRequest& p);
nlohmann::ordered_json ToJSON(const WorkCopy& w);
nlohmann::ordered_json ToJSON(const RegisterRequest& r);
nlohmann::ordered_json ToJSON(const Patch& p);

// Decode a record from a parsed JSON value.
base::Result<Repo> RepoFromJSON(const nlohmann::json& j);
base::Result<RepoSync> RepoSyncFromJSON(const nlohmann::json& j);
base::Result<PullRequest> PullRequestFromJSON(const nlohmann::json& j);
base::Result<WorkCopy> WorkCopyFromJSON(const nlohmann::json& j);
base::Result<RegisterRequest> RegisterRequestFromJSON(const nlohmann::json& j);
base::Result<Patch> PatchFromJSON(const nlohmann::json& j);

}  // namespace dovrel::dovrelapi
