// GPU machines on the platform: rented machines, the leases that lend them to a session or a work
// copy, saved machine images, and the inbox through which members are told about them.
//
// The platform keeps a row per machine (GpuInstance), lease (GpuLease) and image (GpuImage);
// dovreld changes them with patches that send only the members given. GpuMine and its parts are
// what dovreld answers on GET /dovrel/api/gpu/mine. The calls are Client's (client.h).
//
// Every record has a field list (recordOf, record.h): write it with WriteRecord, read it with
// ReadRecord. Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/timefmt.h"

namespace base {
class Record;
}

namespace dovrel::dovrelapi {

// One rented machine.
struct GpuInstance {
  std::string id;
  std::string workspace_id;
  std::string name;           // its name at the rental service
  std::string platform_uuid;  // the rental service's id
  std::string region;
  std::string spec;
  std::string spec_display;
  int64_t gpu_amount = 0;
  std::string image;
  int64_t cuda_from = 0;
  std::string state;            // pending_create, ready, failed, released
  std::string platform_status;  // the rental service's: running, shutdown, power_off, ...
  std::optional<base::ZonedTime> platform_checked_at;
  std::string ssh_host;
  int64_t ssh_port = 0;
  std::string host_key;  // pinned at the first connection
  std::optional<base::ZonedTime> ssh_checked_at;
  std::vector<std::string> gpus;
  int64_t payg_price = 0;
  int64_t uptime_seconds = 0;
  std::optional<base::ZonedTime> running_since;
  std::string note;
  std::string created_by;
  std::optional<base::ZonedTime> created_at;
  std::optional<base::ZonedTime> updated_at;
  std::optional<base::ZonedTime> released_at;
  std::string base_image;
  std::optional<std::string> image_id;
  std::string env_hash;
  std::optional<base::ZonedTime> env_synced_at;
  std::string project;
  std::string subproject;
  std::optional<std::string> last_work_copy_id;
  std::string last_member_name;
  std::string last_issue_identifier;
  std::optional<base::ZonedTime> last_used_at;
  std::optional<base::ZonedTime> stopped_at;
};

// Body of PatchGpuInstance: a member is sent exactly when it is given, also with an empty value.
// running_since and image_id are JSON values: a time text (RunningSinceAt) or row id to set, null
// to clear, or nothing to leave them.
struct GpuInstancePatch {
  std::optional<std::string> platform_uuid;
  std::optional<std::string> state;
  std::optional<std::string> platform_status;
  std::optional<bool> platform_checked;  // the status counts as checked now
  std::optional<std::string> spec;
  std::optional<std::string> spec_display;
  std::optional<std::string> ssh_host;
  std::optional<int64_t> ssh_port;
  std::optional<std::string> host_key;
  std::optional<bool> ssh_checked;  // the SSH check succeeded now
  std::optional<std::vector<std::string>> gpus;
  std::optional<int64_t> payg_price;
  std::optional<int64_t> add_uptime_seconds;
  std::optional<nlohmann::ordered_json> running_since;
  std::optional<std::string> note;
  std::optional<bool> released;  // released now
  std::optional<std::string> base_image;
  std::optional<nlohmann::ordered_json> image_id;
  std::optional<std::string> env_hash;
  std::optional<bool> env_synced;  // set up now
};

// Returns the JSON of a time (RFC 3339 with nanoseconds, in its zone) for running_since.
nlohmann::ordered_json RunningSinceAt(const base::ZonedTime& t);

// One holder's use of a machine.
struct GpuLease {
  std::string id;
  std::string workspace_id;
  std::string instance_id;
  std::string holder;  // session:<id> or workcopy:<id>
  std::string member_user_id;
  std::string member_name;
  std::optional<std::string> agent_id;
  std::string agent_name;
  std::string project;
  std::string subproject;
  std::optional<std::string> work_copy_id;
  std::string issue_identifier;
  std::string state;  // active, idle, closed
  int64_t idle_minutes = 0;
  std::optional<base::ZonedTime> started_at;
  std::optional<base::ZonedTime> last_active_at;
  std::optional<base::ZonedTime> closed_at;
  std::string closed_reason;  // instance_lost, idle_released, holder_gone, no_stock, admin
  std::optional<base::ZonedTime> created_at;
  std::optional<base::ZonedTime> updated_at;

  // Returns true iff state is exactly active or idle.
  bool Open() const { return state == "active" || state == "idle"; }
};

// Body of PatchGpuLease; a member is sent exactly when it is given.
struct GpuLeasePatch {
  std::optional<std::string> state;
  std::optional<bool> touch;  // mark the lease active now
  std::optional<std::string> closed_reason;
  std::optional<int64_t> idle_minutes;
};

// One file of an environment recipe.
struct RecipeFile {
  std::string path;
  std::string sha256;
  int64_t size = 0;
};

// A saved machine image.
struct GpuImage {
  std::string id;
  std::string workspace_id;
  std::string name;
  std::string platform_uuid;
  std::string base_image;
  std::string recipe_hash;
  std::vector<RecipeFile> recipe;
  std::optional<std::string> source_instance_id;
  std::string source_instance_name;
  std::string project;
  std::string subproject;
  std::string state;  // saving, ready, failed, deleted
  std::string platform_status;
  int64_t size_bytes = 0;
  std::string note;
  std::optional<base::ZonedTime> created_at;
  std::optional<base::ZonedTime> ready_at;
  std::optional<base::ZonedTime> last_used_at;
  std::optional<base::ZonedTime> deleted_at;
  std::optional<base::ZonedTime> updated_at;
};

// Body of PatchGpuImage; a member is sent exactly when it is given.
struct GpuImagePatch {
  std::optional<std::string> platform_uuid;
  std::optional<std::string> state;
  std::optional<std::string> platform_status;
  std::optional<std::string> note;
  std::optional<int64_t> size_bytes;
  std::optional<bool> ready;    // it became ready now
  std::optional<bool> used;     // it was used now
  std::optional<bool> deleted;  // it was deleted now
};

// Body of CreateInbox: a notice to members.
struct InboxRequest {
  std::string workspace_id;
  std::string type;
  std::string severity;
  std::string title;
  std::string body;
  nlohmann::ordered_json details = nlohmann::ordered_json::object();  // sent as {} when null
  std::string member;              // the rest are omitted when empty
  std::string issue_id;
  bool read = false;  // create it as already read
};

// One item of a member's inbox.
struct InboxItem {
  std::string id;
  std::string type;
  std::string severity;
  std::optional<std::string> issue_id;
  std::string title;
  std::optional<std::string> body;
  bool read = false;
  bool archived = false;
  base::ZonedTime created_at;
  nlohmann::ordered_json details;  // passed on as received
};

// A machine the caller's holder holds.
struct GpuHeld {
  GpuInstance instance;
  GpuLease lease;
  bool busy = false;               // something runs on it
  std::vector<std::string> runs;   // ids of runs active on it
  int64_t calls = 0;               // remote calls in progress on it
};

// A powered-off machine that can be taken.
struct GpuPoolItem {
  GpuInstance instance;
  std::optional<base::ZonedTime> stopped_at;
};

// The answer of GET /dovrel/api/gpu/mine.
struct GpuMine {
  std::string holder;
  std::vector<GpuHeld> held;
  std::vector<GpuPoolItem> pool;
  int64_t max_per_holder = 0;
};

const base::Record& recordOf(const GpuInstance*);
const base::Record& recordOf(const GpuInstancePatch*);
const base::Record& recordOf(const GpuLease*);
const base::Record& recordOf(const GpuLeasePatch*);
const base::Record& recordOf(const RecipeFile*);
const base::Record& recordOf(const GpuImage*);
const base::Record& recordOf(const GpuImagePatch*);
const base::Record& recordOf(const InboxRequest*);
const base::Record& recordOf(const InboxItem*);
const base::Record& recordOf(const GpuHeld*);
const base::Record& recordOf(const GpuPoolItem*);
const base::Record& recordOf(const GpuMine*);

}  // namespace dovrel::dovrelapi
