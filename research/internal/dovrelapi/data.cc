// Data push and publish request records and their platform calls.
#include "research/internal/dovrelapi/data.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "research/internal/dovrelapi/calls.h"
#include "research/internal/dovrelapi/client.h"
#include "base/record.h"
#include "research/internal/dovrelapi/input.h"

namespace dovrel::dovrelapi {

using ojson = nlohmann::ordered_json;

// Handles null in both forms it can take here, a null value and raw JSON text that reads "null",
// and turns either into {}. The Client methods below that return publish requests call this first,
// so their callers get an object where the platform sent null. Other values stay as they are.
void PublishRequest::Normalize() {
  if (result.is_null() || base::RawJSONText(result) == std::optional<std::string_view>("null")) {
    result = ojson::object();
  }
}

// Turns the loosely kept result into a typed record by writing it out as JSON text and parsing
// that again. Either step can fail, and its error is passed on.
base::Result<PublishResult> PublishRequest::DecodeResult() const {
  // Covers a request that was never normalized: a null result gives a zero PublishResult, not an
  // error.
  if (result.is_null()) return PublishResult{};
  // The value was read as JSON already; read it the way the platform wrote it.
  auto text = base::MarshalJSON(result);
  if (!text) return base::Fail(text.error());
  auto j = base::ParseJSON(*text);
  if (!j) return base::Fail(j.error());
  return base::ReadRecord<PublishResult>(*j);
}

// Ties JSON member names to struct fields for reading and writing. The pointer parameter is
// unnamed and never read; its type alone selects the overload. The table is a function-local
// static, built on the first call, so the returned reference stays valid for later calls. The
// other recordOf functions work the same way.
const base::Record& recordOf(const DataPush*) {
  using T = DataPush;
  static const base::Record r("DataPush", {
      {"id", &T::id},
      {"workspace_id", &T::workspace_id},
      {"region", &T::region},
      {"object", &T::object},
      {"kind", &T::kind},
      {"size", &T::size},
      {"nfiles", &T::nfiles},
      {"remote_path", &T::remote_path},
      {"state", &T::state},
      {"project", &T::project},
      {"subproject", &T::subproject},
      {"path", &T::path},
      {"member_name", &T::member_name},
      {"agent_name", &T::agent_name},
      {"instance_id", &T::instance_id},
      {"instance_name", &T::instance_name},
      {"error", &T::error},
      {"started_at", &T::started_at},
      {"finished_at", &T::finished_at},
      {"created_at", &T::created_at},
      {"updated_at", &T::updated_at},
  });
  return r;
}

// Every member is marked kOmitEmpty, so the body that PatchDataPush sends names just the fields
// that were filled in.
const base::Record& recordOf(const DataPushPatch*) {
  using T = DataPushPatch;
  static const base::Record r("DataPushPatch", {
      {"state", &T::state, base::kOmitEmpty},
      {"error", &T::error, base::kOmitEmpty},
      {"size", &T::size, base::kOmitEmpty},
      {"nfiles", &T::nfiles, base::kOmitEmpty},
      {"instance_id", &T::instance_id, base::kOmitEmpty},
      {"instance_name", &T::instance_name, base::kOmitEmpty},
      {"finished", &T::finished, base::kOmitEmpty},
  });
  return r;
}

// Only cwd is marked kRequired; the other members carry no such mark.
const base::Record& recordOf(const DataPushRequest*) {
  using T = DataPushRequest;
  static const base::Record r("DataPushRequest", {
      {"cwd", &T::cwd, kRequired},
      {"paths", &T::paths},
      {"session_id", &T::session_id},
      {"task_id", &T::task_id},
      {"dry_run", &T::dry_run},
  });
  return r;
}

// Used in both directions: DecodeResult reads it, and PatchPublishRequest writes it inside a
// PublishPatch.
const base::Record& recordOf(const PublishResult*) {
  using T = PublishResult;
  static const base::Record r("PublishResult", {
      {"md5", &T::md5},
      {"size", &T::size},
      {"nfiles", &T::nfiles},
      {"dvc_text", &T::dvc_text},
      {"objects", &T::objects},
  });
  return r;
}

const base::Record& recordOf(const PublishRequest*) {
  using T = PublishRequest;
  static const base::Record r("PublishRequest", {
      {"id", &T::id},
      {"workspace_id", &T::workspace_id},
      {"work_copy_id", &T::work_copy_id},
      {"issue_id", &T::issue_id},
      {"issue_identifier", &T::issue_identifier},
      {"requester_user_id", &T::requester_user_id},
      {"requester_name", &T::requester_name},
      {"agent_id", &T::agent_id},
      {"agent_name", &T::agent_name},
      {"project", &T::project},
      {"subproject", &T::subproject},
      {"owner_name", &T::owner_name},
      {"dir_name", &T::dir_name},
      {"repo_dir", &T::repo_dir},
      {"rel_path", &T::rel_path},
      {"kind", &T::kind},
      {"size", &T::size},
      {"nfiles", &T::nfiles},
      {"status", &T::status},
      {"message", &T::message},
      {"result", &T::result},
      {"path", &T::path},
      {"created_at", &T::created_at},
      {"started_at", &T::started_at},
      {"cached_at", &T::cached_at},
      {"finished_at", &T::finished_at},
      {"updated_at", &T::updated_at},
  });
  return r;
}

// Only the two agent members are left out when empty. The rest are written even if empty, which is
// why RegisterPublishRequest fills in workspace_slug before sending.
const base::Record& recordOf(const PublishRegisterRequest*) {
  using T = PublishRegisterRequest;
  static const base::Record r("PublishRegisterRequest", {
      {"workspace_slug", &T::workspace_slug},
      {"workspace_id", &T::workspace_id},
      {"work_copy_id", &T::work_copy_id},
      {"issue_id", &T::issue_id},
      {"issue_identifier", &T::issue_identifier},
      {"requester_user_id", &T::requester_user_id},
      {"requester_name", &T::requester_name},
      {"agent_id", &T::agent_id, base::kOmitEmpty},
      {"agent_name", &T::agent_name, base::kOmitEmpty},
      {"project", &T::project},
      {"subproject", &T::subproject},
      {"owner_name", &T::owner_name},
      {"dir_name", &T::dir_name},
      {"repo_dir", &T::repo_dir},
      {"rel_path", &T::rel_path},
      {"kind", &T::kind},
      {"size", &T::size},
      {"nfiles", &T::nfiles},
  });
  return r;
}

// status and message are part of every patch, so an empty message is sent as "" and not skipped.
// The result is left out when there is none.
const base::Record& recordOf(const PublishPatch*) {
  using T = PublishPatch;
  static const base::Record r("PublishPatch", {
      {"status", &T::status},
      {"message", &T::message},
      {"result", &T::result, base::kOmitEmpty},
  });
  return r;
}

namespace {

// This and the next three structs mirror the outer object that the platform puts around its rows.
// They exist only to be decoded and unpacked here.
struct pushList {
  std::vector<DataPush> pushes;
};
struct upsertAnswer {
  DataPush push;
  // Starts as false, so an answer that leaves the record at its zero value does not pass for an
  // insert.
  bool inserted = false;
};
struct requestAnswer {
  // Optional, so that an answer without "request" can be told from one holding a row.
  // PatchPublishRequest relies on this to recognize a bare row.
  std::optional<PublishRequest> request;
};
struct requestList {
  std::vector<PublishRequest> requests;
};

// These overloads stay in the same unnamed namespace as their types, where argument-dependent
// lookup on the pointer argument finds them.
const base::Record& recordOf(const pushList*) {
  static const base::Record r("list answer", {{"pushes", &pushList::pushes}});
  return r;
}
const base::Record& recordOf(const upsertAnswer*) {
  static const base::Record r("upsert answer", {{"push", &upsertAnswer::push}, {"inserted", &upsertAnswer::inserted}});
  return r;
}
const base::Record& recordOf(const requestAnswer*) {
  static const base::Record r("request answer", {{"request", &requestAnswer::request}});
  return r;
}
const base::Record& recordOf(const requestList*) {
  static const base::Record r("list answer", {{"requests", &requestList::requests}});
  return r;
}

// The internal paths are for service calls, which pass nullptr as the credential. The methods that
// take a Credential use paths without "internal".
const std::string kPushes = "/api/dovrel/internal/data/pushes";
const std::string kPublish = "/api/dovrel/internal/publish-requests";

// Shared last step of both list calls: passes an error through, otherwise normalizes each row in
// place. The list is taken by value, so its rows can be moved out without a copy.
base::Result<std::vector<PublishRequest>> normalized(base::Result<requestList> list) {
  if (!list) return base::Fail(list.error());
  for (auto& r : list->requests) r.Normalize();
  return std::move(list->requests);
}

}  // namespace

// A service call. Given {"a", "b"}, the objects travel as one parameter with the value "a,b".
// Without the early return, an empty list would be joined to "" and still cause a request.
base::Result<std::vector<DataPush>> Client::ListDataPushes(
    const base::Context& ctx, std::string_view region,
    const std::optional<std::vector<std::string>>& objects) const {
  // An empty list of objects asks for nothing; no list asks for every object.
  if (objects && objects->empty()) return std::vector<DataPush>{};
  base::Values q;
  if (!region.empty()) q.Set("region", std::string(region));
  if (objects) q.Set("objects", base::Join(*objects, ","));
  auto got = Call<pushList>(*this, ctx, "GET", WithQuery(kPushes, q), nullptr);
  if (!got) return base::Fail(got.error());
  return std::move(got->pushes);
}

// Sends the whole row: the DataPush table has no kOmitEmpty marks, so zero fields go out too.
// PatchDataPush is the call for changing a few fields. The bool in the pair is the platform's
// "inserted" flag.
base::Result<std::pair<DataPush, bool>> Client::UpsertDataPush(const base::Context& ctx,
                                                              const DataPush& row) const {
  auto got = Call<upsertAnswer>(*this, ctx, "PUT", kPushes, nullptr, &row);
  if (!got) return base::Fail(got.error());
  return std::pair{std::move(got->push), got->inserted};
}

base::Result<DataPush> Client::PatchDataPush(const base::Context& ctx, std::string_view id,
                                             const DataPushPatch& patch) const {
  // Escaping keeps the id a single path segment, so "a/b" is sent as a%2Fb. The answer is read as
  // a bare row, with no outer object.
  return Call<DataPush>(*this, ctx, "PATCH", kPushes + "/" + base::PathEscape(id), nullptr, &patch);
}

// The caller's view of the pushes: it sends the credential and can filter by state, where
// ListDataPushes filters by object. An empty filter is left out of the query.
base::Result<std::vector<DataPush>> Client::DataPushes(const base::Context& ctx, const Credential& cred,
                                                       std::string_view region, std::string_view state) const {
  base::Values q;
  if (!region.empty()) q.Set("region", std::string(region));
  if (!state.empty()) q.Set("state", std::string(state));
  auto got = Call<pushList>(*this, ctx, "GET", WithQuery("/api/dovrel/data/pushes", q), &cred);
  if (!got) return base::Fail(got.error());
  return std::move(got->pushes);
}

base::Result<PublishRequest> Client::RegisterPublishRequest(const base::Context& ctx,
                                                            PublishRegisterRequest req) const {
  // req is a copy, so filling in the client's slug leaves the caller's struct untouched. A slug
  // that is already set wins.
  if (req.workspace_slug.empty()) req.workspace_slug = WorkspaceSlug;
  auto got = Call<requestAnswer>(*this, ctx, "POST", kPublish, nullptr, &req);
  if (!got) return base::Fail(got.error());
  // An answer without "request" is not an error: it gives a zero PublishRequest, whose result
  // Normalize still turns into {}.
  PublishRequest out = got->request.value_or(PublishRequest{});
  out.Normalize();
  return out;
}

base::Result<std::vector<PublishRequest>> Client::ListPublishRequests(const base::Context& ctx,
                                                                      std::string_view status,
                                                                      int64_t limit) const {
  base::Values q;
  // Service calls carry no workspace slug header, so the workspace has to be named in the query.
  // PublishRequests sends a credential, and with it the header, and needs no such parameter.
  q.Set("workspace_slug", WorkspaceSlug);
  if (!status.empty()) q.Set("status", std::string(status));
  // Zero or a negative limit means no limit parameter at all; 20 is sent as limit=20.
  if (limit > 0) q.Set("limit", std::to_string(limit));
  return normalized(Call<requestList>(*this, ctx, "GET", WithQuery(kPublish, q), nullptr));
}

base::Result<std::vector<PublishRequest>> Client::PublishRequests(const base::Context& ctx,
                                                                  const Credential& cred,
                                                                  const PublishFilter& filter) const {
  base::Values q;
  if (!filter.IssueID.empty()) q.Set("issue_id", filter.IssueID);
  if (!filter.WorkCopyID.empty()) q.Set("work_copy_id", filter.WorkCopyID);
  if (!filter.Status.empty()) q.Set("status", filter.Status);
  if (filter.Limit > 0) q.Set("limit", std::to_string(filter.Limit));
  return normalized(Call<requestList>(*this, ctx, "GET", WithQuery("/api/dovrel/publish-requests", q), &cred));
}

base::Result<PublishRequest> Client::PatchPublishRequest(const base::Context& ctx, std::string_view id,
                                                         std::string_view status, std::string_view message,
                                                         const std::optional<PublishResult>& result) const {
  // The values are matched to fields by position. status and message are both strings, so swapping
  // them would still compile.
  PublishPatch patch{std::string(status), std::string(message), result};
  ojson body = base::WriteRecord(patch);
  PublishRequest out;
  // The answer is the row inside "request", or the bare row.
  auto st = Do(ctx, "PATCH", kPublish + "/" + base::PathEscape(id), nullptr, &body,
               [&out](const nlohmann::json& j) -> base::Status {
                 requestAnswer wrapped;
                 // The outer object has to be tried first. A bare row has no "request", so
                 // wrapped.request stays empty and the row is read directly; the other way round,
                 // a wrapped row would be read as a row with none of its members found.
                 if (base::ReadRecordInto(j, &wrapped) && wrapped.request) {
                   out = std::move(*wrapped.request);
                   return base::Ok();
                 }
                 (void)base::ReadRecordInto(j, &out);
                 return base::Ok();
               });
  if (!st) return base::Fail(st.error());
  // Runs after either shape was read, so the result is normalized in both cases.
  out.Normalize();
  return out;
}

}  // namespace dovrel::dovrelapi
