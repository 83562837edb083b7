// Data pushes and publish requests on the platform.
//
// A data push copies the DVC objects of a work copy to the shared disk of the GPU machines; the
// platform keeps one DataPush row per object and region, so that an object is pushed once. A
// publish request asks dovreld to move a file or directory of a work copy into the team's shared
// DVC cache; dovreld registers it, a background job works it off and patches its state and
// result. DataPushRequest is the body lab sends to POST /dovrel/api/data/push. The calls are
// Client's (client.h).
//
// Every record has a field list (recordOf, record.h): write it with WriteRecord, read it with
// ReadRecord. Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/timefmt.h"

namespace base {
class Record;
}

namespace dovrel::dovrelapi {

// One object pushed to one region's shared disk.
struct DataPush {
  std::string id;
  std::string workspace_id;
  std::string region;
  std::string object;  // the DVC object's md5, with ".dir" for a directory object
  std::string kind;    // file or dir
  int64_t size = 0;
  int64_t nfiles = 0;
  std::string remote_path;
  std::string state;  // pushing, done, failed
  std::string project;
  std::string subproject;
  std::string path;  // the path in the work copy the object belongs to
  std::string member_name;
  std::string agent_name;
  std::optional<std::string> instance_id;
  std::string instance_name;
  std::string error;
  std::optional<base::ZonedTime> started_at;
  std::optional<base::ZonedTime> finished_at;
  std::optional<base::ZonedTime> created_at;
  std::optional<base::ZonedTime> updated_at;
};

// Body of PatchDataPush: a member is sent exactly when it is given, also with an empty value.
struct DataPushPatch {
  std::optional<std::string> state;
  std::optional<std::string> error;
  std::optional<int64_t> size;
  std::optional<int64_t> nfiles;
  std::optional<std::string> instance_id;
  std::optional<std::string> instance_name;
  std::optional<bool> finished;  // it finished now
};

// Body of POST /dovrel/api/data/push.
struct DataPushRequest {
  std::string cwd;
  std::vector<std::string> paths;  // the DVC-tracked paths to push
  std::string session_id;
  std::string task_id;
  bool dry_run = false;  // only report what would be pushed
};

// What publishing put into the shared cache.
struct PublishResult {
  std::string md5;
  int64_t size = 0;
  int64_t nfiles = 0;
  std::string dvc_text;  // the .dvc file written for it
  int64_t objects = 0;   // objects put into the cache
};

// One request to publish into the shared cache.
struct PublishRequest {
  std::string id;
  std::string workspace_id;
  std::string work_copy_id;
  std::string issue_id;
  std::string issue_identifier;
  std::string requester_user_id;
  std::string requester_name;
  std::optional<std::string> agent_id;
  std::string agent_name;
  std::string project;
  std::string subproject;
  std::string owner_name;  // the work copy's owner
  std::string dir_name;
  std::string repo_dir;
  std::string rel_path;  // relative to repo_dir
  std::string kind;      // file or dir
  int64_t size = 0;
  int64_t nfiles = 0;
  std::string status;  // pending, running, cached, linking, done, failed
  std::string message;
  nlohmann::ordered_json result;  // the PublishResult once cached; {} before
  std::string path;               // the published path
  std::optional<base::ZonedTime> created_at;
  std::optional<base::ZonedTime> started_at;
  std::optional<base::ZonedTime> cached_at;
  std::optional<base::ZonedTime> finished_at;
  std::optional<base::ZonedTime> updated_at;

  // A result that is empty or null becomes {}. Every call that answers requests applies it.
  void Normalize();
  // Returns the result as a PublishResult: the zero result for an empty one.
  base::Result<PublishResult> DecodeResult() const;
};

// Body of RegisterPublishRequest.
struct PublishRegisterRequest {
  std::string workspace_slug;  // the client's when empty
  std::string workspace_id;
  std::string work_copy_id;
  std::string issue_id;
  std::string issue_identifier;
  std::string requester_user_id;
  std::string requester_name;
  std::optional<std::string> agent_id;  // omitted when absent
  std::string agent_name;               // omitted when empty
  std::string project;
  std::string subproject;
  std::string owner_name;
  std::string dir_name;
  std::string repo_dir;
  std::string rel_path;
  std::string kind;
  int64_t size = 0;
  int64_t nfiles = 0;
};

// Body of PatchPublishRequest.
struct PublishPatch {
  std::string status;
  std::string message;
  std::optional<PublishResult> result;  // omitted when absent
};

// Which publish requests a member lists; empty members and a limit of 0 ask nothing.
struct PublishFilter {
  std::string IssueID;
  std::string WorkCopyID;
  std::string Status;
  int64_t Limit = 0;
};

const base::Record& recordOf(const DataPush*);
const base::Record& recordOf(const DataPushPatch*);
const base::Record& recordOf(const DataPushRequest*);
const base::Record& recordOf(const PublishResult*);
const base::Record& recordOf(const PublishRequest*);
const base::Record& recordOf(const PublishRegisterRequest*);
const base::Record& recordOf(const PublishPatch*);

}  // namespace dovrel::dovrelapi
