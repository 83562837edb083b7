// GPU machine, lease, image and inbox records and their platform calls.
#include "research/internal/dovrelapi/gpu.h"

#include "base/json.h"
#include "research/internal/dovrelapi/calls.h"
#include "research/internal/dovrelapi/client.h"
#include "base/record.h"

namespace dovrel::dovrelapi {

using ojson = nlohmann::ordered_json;

// The formatted text converts implicitly to a JSON string, the form
// GpuInstancePatch::running_since takes. To clear that member a caller gives a JSON null instead.
ojson RunningSinceAt(const base::ZonedTime& t) { return base::FormatRFC3339Nano(t); }

// The pointer only selects the overload and is not dereferenced. The record is a function-local
// static: it is built on the first call, which C++ makes thread-safe, and the returned reference
// stays valid afterwards. The other overloads work the same way.
const base::Record& recordOf(const GpuInstance*) {
  using T = GpuInstance;
  // This one list serves the body of CreateGpuInstance, the rows read from the platform's answers,
  // and the instance nested in GpuHeld and GpuPoolItem. A change here reaches them together.
  static const base::Record r("GpuInstance", {
      {"id", &T::id},
      {"workspace_id", &T::workspace_id},
      {"name", &T::name},
      {"platform_uuid", &T::platform_uuid},
      {"region", &T::region},
      {"spec", &T::spec},
      {"spec_display", &T::spec_display},
      {"gpu_amount", &T::gpu_amount},
      {"image", &T::image},
      {"cuda_from", &T::cuda_from},
      {"state", &T::state},
      {"platform_status", &T::platform_status},
      {"platform_checked_at", &T::platform_checked_at},
      {"ssh_host", &T::ssh_host},
      {"ssh_port", &T::ssh_port},
      {"host_key", &T::host_key},
      {"ssh_checked_at", &T::ssh_checked_at},
      {"gpus", &T::gpus},
      {"payg_price", &T::payg_price},
      {"uptime_seconds", &T::uptime_seconds},
      {"running_since", &T::running_since},
      {"note", &T::note},
      {"created_by", &T::created_by},
      {"created_at", &T::created_at},
      {"updated_at", &T::updated_at},
      {"released_at", &T::released_at},
      {"base_image", &T::base_image},
      {"image_id", &T::image_id},
      {"env_hash", &T::env_hash},
      {"env_synced_at", &T::env_synced_at},
      {"project", &T::project},
      {"subproject", &T::subproject},
      {"last_work_copy_id", &T::last_work_copy_id},
      {"last_member_name", &T::last_member_name},
      {"last_issue_identifier", &T::last_issue_identifier},
      {"last_used_at", &T::last_used_at},
      {"stopped_at", &T::stopped_at},
  });
  return r;
}

const base::Record& recordOf(const GpuInstancePatch*) {
  using T = GpuInstancePatch;
  // Each entry needs kOmitEmpty, so that an optional left unset puts no key in the body and the
  // platform leaves that value alone. Empty refers to the optional, not to its content: a note set
  // to "" is still sent, and a running_since holding JSON null is sent as null to clear it.
  static const base::Record r("GpuInstancePatch", {
      {"platform_uuid", &T::platform_uuid, base::kOmitEmpty},
      {"state", &T::state, base::kOmitEmpty},
      {"platform_status", &T::platform_status, base::kOmitEmpty},
      {"platform_checked", &T::platform_checked, base::kOmitEmpty},
      {"spec", &T::spec, base::kOmitEmpty},
      {"spec_display", &T::spec_display, base::kOmitEmpty},
      {"ssh_host", &T::ssh_host, base::kOmitEmpty},
      {"ssh_port", &T::ssh_port, base::kOmitEmpty},
      {"host_key", &T::host_key, base::kOmitEmpty},
      {"ssh_checked", &T::ssh_checked, base::kOmitEmpty},
      {"gpus", &T::gpus, base::kOmitEmpty},
      {"payg_price", &T::payg_price, base::kOmitEmpty},
      {"add_uptime_seconds", &T::add_uptime_seconds, base::kOmitEmpty},
      {"running_since", &T::running_since, base::kOmitEmpty},
      {"note", &T::note, base::kOmitEmpty},
      {"released", &T::released, base::kOmitEmpty},
      {"base_image", &T::base_image, base::kOmitEmpty},
      {"image_id", &T::image_id, base::kOmitEmpty},
      {"env_hash", &T::env_hash, base::kOmitEmpty},
      {"env_synced", &T::env_synced, base::kOmitEmpty},
  });
  return r;
}

const base::Record& recordOf(const GpuLease*) {
  using T = GpuLease;
  // Used for the body of CreateGpuLease as well as for the leases read back from the list, create
  // and patch calls.
  static const base::Record r("GpuLease", {
      {"id", &T::id},
      {"workspace_id", &T::workspace_id},
      {"instance_id", &T::instance_id},
      {"holder", &T::holder},
      {"member_user_id", &T::member_user_id},
      {"member_name", &T::member_name},
      {"agent_id", &T::agent_id},
      {"agent_name", &T::agent_name},
      {"project", &T::project},
      {"subproject", &T::subproject},
      {"work_copy_id", &T::work_copy_id},
      {"issue_identifier", &T::issue_identifier},
      {"state", &T::state},
      {"idle_minutes", &T::idle_minutes},
      {"started_at", &T::started_at},
      {"last_active_at", &T::last_active_at},
      {"closed_at", &T::closed_at},
      {"closed_reason", &T::closed_reason},
      {"created_at", &T::created_at},
      {"updated_at", &T::updated_at},
  });
  return r;
}

const base::Record& recordOf(const GpuLeasePatch*) {
  using T = GpuLeasePatch;
  // A patch with only touch set to true is sent as {"touch":true}, with no state or idle_minutes,
  // so those keep their values.
  static const base::Record r("GpuLeasePatch", {
      {"state", &T::state, base::kOmitEmpty},
      {"touch", &T::touch, base::kOmitEmpty},
      {"closed_reason", &T::closed_reason, base::kOmitEmpty},
      {"idle_minutes", &T::idle_minutes, base::kOmitEmpty},
  });
  return r;
}

const base::Record& recordOf(const RecipeFile*) {
  using T = RecipeFile;
  // Describes the elements of GpuImage's recipe, which are nested records and need a field list of
  // their own.
  static const base::Record r("RecipeFile", {{"path", &T::path}, {"sha256", &T::sha256}, {"size", &T::size}});
  return r;
}

const base::Record& recordOf(const GpuImage*) {
  using T = GpuImage;
  static const base::Record r("GpuImage", {
      {"id", &T::id},
      {"workspace_id", &T::workspace_id},
      {"name", &T::name},
      {"platform_uuid", &T::platform_uuid},
      {"base_image", &T::base_image},
      {"recipe_hash", &T::recipe_hash},
      {"recipe", &T::recipe},
      {"source_instance_id", &T::source_instance_id},
      {"source_instance_name", &T::source_instance_name},
      {"project", &T::project},
      {"subproject", &T::subproject},
      {"state", &T::state},
      {"platform_status", &T::platform_status},
      {"size_bytes", &T::size_bytes},
      {"note", &T::note},
      {"created_at", &T::created_at},
      {"ready_at", &T::ready_at},
      {"last_used_at", &T::last_used_at},
      {"deleted_at", &T::deleted_at},
      {"updated_at", &T::updated_at},
  });
  return r;
}

const base::Record& recordOf(const GpuImagePatch*) {
  using T = GpuImagePatch;
  // ready, used and deleted are plain flags: the patch carries no time, while the row has
  // ready_at, last_used_at and deleted_at.
  static const base::Record r("GpuImagePatch", {
      {"platform_uuid", &T::platform_uuid, base::kOmitEmpty},
      {"state", &T::state, base::kOmitEmpty},
      {"platform_status", &T::platform_status, base::kOmitEmpty},
      {"note", &T::note, base::kOmitEmpty},
      {"size_bytes", &T::size_bytes, base::kOmitEmpty},
      {"ready", &T::ready, base::kOmitEmpty},
      {"used", &T::used, base::kOmitEmpty},
      {"deleted", &T::deleted, base::kOmitEmpty},
  });
  return r;
}

const base::Record& recordOf(const InboxRequest*) {
  using T = InboxRequest;
  // The first six members are sent even when empty; the last three only when set, so a read of
  // false leaves no key. A null details is not handled by this list but by CreateInbox.
  static const base::Record r("InboxRequest", {
      {"workspace_id", &T::workspace_id},
      {"type", &T::type},
      {"severity", &T::severity},
      {"title", &T::title},
      {"body", &T::body},
      {"details", &T::details},
      {"member", &T::member, base::kOmitEmpty},
      {"issue_id", &T::issue_id, base::kOmitEmpty},
      {"read", &T::read, base::kOmitEmpty},
  });
  return r;
}

const base::Record& recordOf(const InboxItem*) {
  using T = InboxItem;
  // issue_id and body are optional because an inbox item may come without them, whereas created_at
  // has no absent state in the struct.
  static const base::Record r("InboxItem", {
      {"id", &T::id},
      {"type", &T::type},
      {"severity", &T::severity},
      {"issue_id", &T::issue_id},
      {"title", &T::title},
      {"body", &T::body},
      {"read", &T::read},
      {"archived", &T::archived},
      {"created_at", &T::created_at},
      {"details", &T::details},
  });
  return r;
}

const base::Record& recordOf(const GpuHeld*) {
  using T = GpuHeld;
  // instance and lease are written through their own field lists, so the answer nests two full
  // rows.
  static const base::Record r("GpuHeld", {
      {"instance", &T::instance},
      {"lease", &T::lease},
      {"busy", &T::busy},
      {"runs", &T::runs},
      {"calls", &T::calls},
  });
  return r;
}

const base::Record& recordOf(const GpuPoolItem*) {
  using T = GpuPoolItem;
  // The instance has a stopped_at of its own. This outer one is a separate member, and whoever
  // builds the item has to fill both.
  static const base::Record r("GpuPoolItem", {{"instance", &T::instance}, {"stopped_at", &T::stopped_at}});
  return r;
}

const base::Record& recordOf(const GpuMine*) {
  using T = GpuMine;
  // held and pool pull in the lists of GpuHeld and GpuPoolItem, and through them those of
  // GpuInstance and GpuLease. A member added to either row therefore also shows up in this answer.
  static const base::Record r("GpuMine", {
      {"holder", &T::holder},
      {"held", &T::held},
      {"pool", &T::pool},
      {"max_per_holder", &T::max_per_holder},
  });
  return r;
}

namespace {

// The platform wraps its lists in an object, as in {"instances":[...]}. This struct and the next
// two exist only to unwrap such answers and do not leave this file.
struct instanceList {
  std::vector<GpuInstance> instances;
};
struct leaseList {
  std::vector<GpuLease> leases;
};
struct imageList {
  std::vector<GpuImage> images;
};
// Here items is a number, not a list; CreateInbox returns it.
struct inboxCount {
  int64_t items = 0;
};

// These overloads sit in the same unnamed namespace as their structs, so that argument-dependent
// lookup finds them from inside the Call template, which is declared before them.
const base::Record& recordOf(const instanceList*) {
  static const base::Record r("list answer", {{"instances", &instanceList::instances}});
  return r;
}
const base::Record& recordOf(const leaseList*) {
  static const base::Record r("list answer", {{"leases", &leaseList::leases}});
  return r;
}
const base::Record& recordOf(const imageList*) {
  static const base::Record r("list answer", {{"images", &imageList::images}});
  return r;
}
const base::Record& recordOf(const inboxCount*) {
  static const base::Record r("inbox answer", {{"items", &inboxCount::items}});
  return r;
}

// The paths are std::string so that + can append queries and ids. They are initialized at program
// start, so the calls that use them must not run from another file's static initializers.
const std::string kInstances = "/api/dovrel/internal/gpu/instances";
const std::string kLeases = "/api/dovrel/internal/gpu/leases";
const std::string kImages = "/api/dovrel/internal/gpu/images";

// A create call that a 409 answers: (nothing, true) instead of an error.
template <typename T, typename B>
base::Result<std::pair<std::optional<T>, bool>> createOrConflict(const Client& c, const base::Context& ctx,
                                                                 const std::string& path, const B& body) {
  auto got = Call<T>(c, ctx, "POST", path, nullptr, &body);
  if (!got) {
    // The conflict has to be singled out before the general failure. A 409 gives (nothing, true),
    // another failure gives the error, and a success gives (row, false), so a caller has three
    // outcomes to tell apart.
    if (IsConflict(got.error())) return std::pair{std::optional<T>{}, true};
    return base::Fail(got.error());
  }
  // Naming optional<T> makes the deduced pair the exact type that the result holds.
  return std::pair{std::optional<T>(std::move(*got)), false};
}

}  // namespace

base::Result<std::vector<GpuInstance>> Client::ListGpuInstances(const base::Context& ctx,
                                                                bool includeReleased) const {
  // The query is added only when released machines are wanted; the lease and image lists below
  // send their flag with either value.
  std::string path = includeReleased ? kInstances + "?include_released=true" : kInstances;
  auto got = Call<instanceList>(*this, ctx, "GET", path, nullptr);
  if (!got) return base::Fail(got.error());
  // A member of a local is not moved implicitly on return, so without std::move the whole vector
  // would be copied.
  return std::move(got->instances);
}

base::Result<GpuInstance> Client::CreateGpuInstance(const base::Context& ctx, const GpuInstance& row) const {
  // A 409 is an ordinary error here, unlike for leases and images, which go through
  // createOrConflict.
  return Call<GpuInstance>(*this, ctx, "POST", kInstances, nullptr, &row);
}

base::Result<GpuInstance> Client::PatchGpuInstance(const base::Context& ctx, std::string_view id,
                                                   const GpuInstancePatch& patch) const {
  // The id is escaped so that a slash in it does not start another path segment. The answer is the
  // row as the platform returns it after the patch.
  return Call<GpuInstance>(*this, ctx, "PATCH", kInstances + "/" + base::PathEscape(id), nullptr, &patch);
}

base::Result<std::vector<GpuLease>> Client::ListGpuLeases(const base::Context& ctx, bool open) const {
  // The parentheses are needed because + binds tighter than the conditional operator.
  auto got = Call<leaseList>(*this, ctx, "GET", kLeases + (open ? "?open=true" : "?open=false"), nullptr);
  if (!got) return base::Fail(got.error());
  return std::move(got->leases);
}

base::Result<std::pair<std::optional<GpuLease>, bool>> Client::CreateGpuLease(const base::Context& ctx,
                                                                              const GpuLease& lease) const {
  // Only T is named; the body type is deduced from lease. Callers must look at the optional before
  // using it, since a conflict is a successful result without a row.
  return createOrConflict<GpuLease>(*this, ctx, kLeases, lease);
}

base::Result<GpuLease> Client::PatchGpuLease(const base::Context& ctx, std::string_view id,
                                             const GpuLeasePatch& patch) const {
  return Call<GpuLease>(*this, ctx, "PATCH", kLeases + "/" + base::PathEscape(id), nullptr, &patch);
}

base::Result<std::vector<GpuImage>> Client::ListGpuImages(const base::Context& ctx, bool includeDeleted) const {
  // include_deleted is spelled out in both cases, so the request does not depend on the platform's
  // default.
  auto got = Call<imageList>(*this, ctx, "GET",
                             kImages + (includeDeleted ? "?include_deleted=true" : "?include_deleted=false"), nullptr);
  if (!got) return base::Fail(got.error());
  return std::move(got->images);
}

base::Result<std::pair<std::optional<GpuImage>, bool>> Client::CreateGpuImage(const base::Context& ctx,
                                                                              const GpuImage& image) const {
  // As with leases, a 409 comes back as (nothing, true), not as an error.
  return createOrConflict<GpuImage>(*this, ctx, kImages, image);
}

base::Result<GpuImage> Client::PatchGpuImage(const base::Context& ctx, std::string_view id,
                                             const GpuImagePatch& patch) const {
  return Call<GpuImage>(*this, ctx, "PATCH", kImages + "/" + base::PathEscape(id), nullptr, &patch);
}

base::Result<int64_t> Client::CreateInbox(const base::Context& ctx, const InboxRequest& req) const {
  // The request is turned into JSON first, so that details can be corrected without changing the
  // caller's const req.
  ojson body = base::WriteRecord(req);
  // On this mutable object, operator[] inserts a null for a key that is not there, so an absent
  // details and a null one both end up as {}.
  if (body["details"].is_null()) body["details"] = ojson::object();
  auto got = Call<inboxCount>(*this, ctx, "POST", "/api/dovrel/internal/inbox", nullptr, &body);
  if (!got) return base::Fail(got.error());
  return got->items;
}

base::Result<std::vector<InboxItem>> Client::InboxItems(const base::Context& ctx, const Credential& cred) const {
  std::vector<InboxItem> out;
  // The answer is a bare array with no enclosing object to describe by a field list, so it is read
  // by a callback given to Do. This is also the one call here that passes a credential, since the
  // inbox belongs to a member. The callback fills out by reference.
  auto st = Do(ctx, "GET", "/api/inbox", &cred, nullptr, [&out](const nlohmann::json& j) -> base::Status {
    // A null answer counts as an empty inbox, not as an error.
    if (j.is_null()) return base::Ok();
    if (!j.is_array()) return base::Fail("json: cannot unmarshal inbox answer into []InboxItem", std::string(base::kJSONType));
    for (const auto& item : j) {
      auto one = base::ReadRecord<InboxItem>(item);
      // One unreadable item fails the whole call.
      if (!one) return base::Fail(one.error());
      out.push_back(std::move(*one));
    }
    return base::Ok();
  });
  // Items read before a failure are dropped with out, so a caller gets the complete list or an
  // error, not a partial list.
  if (!st) return base::Fail(st.error());
  return out;
}

}  // namespace dovrel::dovrelapi
