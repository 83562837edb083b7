// The calls of callers, issues and work copies.
#include <fmt/format.h>

#include "base/json.h"
#include "research/internal/dovrelapi/calls.h"
#include "research/internal/dovrelapi/client.h"
#include "base/record.h"

namespace dovrel::dovrelapi {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

namespace {

// Returns a Decoder that stores the record decoded by from into *out.
template <typename T, typename F>
Client::Decoder into(T* out, F from) {
  // The decoder keeps the bare pointer out, so the target must outlive the request. The callers
  // here pass a local and read it only after Do has returned.
  return [out, from](const json& j) -> base::Status {
    auto r = from(j);
    // Leaves before *out is touched, so a failed decode doesn't overwrite the target.
    if (!r) return base::Fail(r.error());
    *out = std::move(*r);
    return base::Ok();
  };
}

// The answers of the listing calls: an object whose one member holds the list.
struct workCopyList {
  std::vector<WorkCopy> work_copies;
};
struct issueList {
  std::vector<IssueRef> issues;
};

const base::Record& recordOf(const workCopyList*) {
  static const base::Record r("list answer", {{"work_copies", &workCopyList::work_copies}});
  return r;
}

const base::Record& recordOf(const issueList*) {
  static const base::Record r("list answer", {{"issues", &issueList::issues}});
  return r;
}

// Returns a Decoder that stores the list of a listing answer L into *out.
template <typename L, typename T>
Client::Decoder listIn(std::vector<T> L::*member, std::vector<T>* out) {
  // The member pointer names both the answer type L and the list inside it, so one template serves
  // workCopyList and issueList. As in into, out must outlive the request.
  return [member, out](const json& j) -> base::Status {
    L list;
    // Reads into a local first, so *out changes only after the whole answer has been read. A list
    // that is null or absent in the answer comes out empty and is no error.
    if (auto s = base::ReadRecordInto(j, &list); !s) return s;
    *out = std::move(list.*member);
    return base::Ok();
  };
}

}  // namespace

// out is filled by the decoder while Do runs and is returned only when Do succeeds, so a caller
// never sees a default Caller in place of an error.
base::Result<Caller> Client::Whoami(const base::Context& ctx, const Credential& cred) const {
  Caller out;
  auto st = Do(ctx, "GET", "/api/dovrel/whoami", &cred, nullptr, into(&out, CallerFromJSON));
  if (!st) return base::Fail(st.error());
  return out;
}

void Client::StartWhoami(const base::Context& ctx, const Credential& cred,
                         std::function<void(base::Result<Caller>)> done) const {
  // Hands over the decoding function itself and not a Decoder over a local, because the result
  // goes to done and no variable of this frame should be needed by then.
  StartInto<Caller>(*this, ctx, "GET", "/api/dovrel/whoami", &cred, CallerFromJSON, std::move(done));
}

// Both names are always sent, even when empty. No decoder is passed, so success is judged by Do's
// status alone.
base::Status Client::SetMemberName(const base::Context& ctx, const Credential& cred,
                                   std::string_view userID, std::string_view name,
                                   std::string_view giteaUser) const {
  ojson body = ojson::object();
  body["name"] = name;
  body["gitea_user"] = giteaUser;
  auto st = Do(ctx, "PUT", "/api/dovrel/members/" + base::PathEscape(userID), &cred, &body, nullptr);
  // Do's result carries the HTTP status as its value, so it is turned into a plain Status here and
  // not returned directly.
  if (!st) return base::Fail(st.error());
  return base::Ok();
}

// The method has the same name as its result type, which is why the type is qualified throughout.
// ref may be an identifier such as DEV-1 or the issue's id; both go into the same path segment.
base::Result<dovrelapi::IssueContext> Client::IssueContext(const base::Context& ctx,
                                                           const Credential& cred,
                                                           std::string_view ref) const {
  dovrelapi::IssueContext out;
  auto st = Do(ctx, "GET", "/api/dovrel/issues/" + base::PathEscape(ref) + "/context", &cred,
               nullptr, into(&out, IssueContextFromJSON));
  if (!st) return base::Fail(st.error());
  return out;
}

void Client::StartIssueContext(const base::Context& ctx, const Credential& cred, std::string_view ref,
                               std::function<void(base::Result<dovrelapi::IssueContext>)> done) const {
  StartInto<dovrelapi::IssueContext>(*this, ctx, "GET", "/api/dovrel/issues/" + base::PathEscape(ref) + "/context",
                                     &cred, IssueContextFromJSON, std::move(done));
}

// An empty issueID puts no issue filter on the list, and include_removed is sent only when true.
base::Result<std::vector<WorkCopy>> Client::WorkCopies(const base::Context& ctx,
                                                       const Credential& cred,
                                                       std::string_view issueID,
                                                       bool includeRemoved) const {
  base::Values q;
  if (!issueID.empty()) q.Set("issue_id", std::string(issueID));
  if (includeRemoved) q.Set("include_removed", "true");
  std::vector<WorkCopy> out;
  auto st = Do(ctx, "GET", WithQuery("/api/dovrel/work-copies", q), &cred, nullptr,
               listIn(&workCopyList::work_copies, &out));
  if (!st) return base::Fail(st.error());
  return out;
}

base::Status Client::SetIssueStatus(const base::Context& ctx, const Credential& cred,
                                    std::string_view issueID, std::string_view status) const {
  // Checked before anything is sent, so a credential that can only read gets this message without
  // a request to the platform.
  if (!cred.canWrite()) {
    return base::Fail(
        "issue status can only be changed with a bearer token or a cookie with its CSRF value");
  }
  ojson body = ojson::object();
  body["status"] = status;
  auto st = Do(ctx, "PUT", "/api/issues/" + base::PathEscape(issueID), &cred, &body, nullptr);
  if (!st) return base::Fail(st.error());
  return base::Ok();
}

// Sends no credential, unlike WorkCopies. The status is always given: all includes removed copies,
// active leaves them out.
base::Result<std::vector<WorkCopy>> Client::ListWorkCopies(const base::Context& ctx,
                                                           bool all) const {
  std::string path = "/api/dovrel/internal/work-copies?status=";
  path += all ? "all" : "active";
  std::vector<WorkCopy> out;
  auto st = Do(ctx, "GET", path, nullptr, nullptr, listIn(&workCopyList::work_copies, &out));
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<WorkCopy> Client::GetWorkCopy(const base::Context& ctx, std::string_view id) const {
  WorkCopy out;
  auto st = Do(ctx, "GET", "/api/dovrel/internal/work-copies/" + base::PathEscape(id), nullptr,
               nullptr, into(&out, WorkCopyFromJSON));
  if (!st) return base::Fail(st.error());
  return out;
}

// The bool of the pair is true when this call created the row.
base::Result<std::pair<WorkCopy, bool>> Client::RegisterWorkCopy(const base::Context& ctx,
                                                                const RegisterRequest& req) const {
  ojson body = ToJSON(req);
  WorkCopy out;
  auto st = Do(ctx, "POST", "/api/dovrel/internal/work-copies", nullptr, &body,
               into(&out, WorkCopyFromJSON));
  if (!st) return base::Fail(st.error());
  // 201 is HTTP's Created. Any other successful status means the platform answered with a row
  // without reporting a new one, so the bool is false.
  return std::pair{std::move(out), *st == 201};
}

// An empty member of patch is not written into the body, so that part of the row is left alone.
// The answer is the row after the change.
base::Result<WorkCopy> Client::PatchWorkCopy(const base::Context& ctx, std::string_view id,
                                             const Patch& patch) const {
  ojson body = ToJSON(patch);
  WorkCopy out;
  auto st = Do(ctx, "PATCH", "/api/dovrel/internal/work-copies/" + base::PathEscape(id), nullptr,
               &body, into(&out, WorkCopyFromJSON));
  if (!st) return base::Fail(st.error());
  return out;
}

// The result can be shorter than identifiers, since an unknown one has no entry in the answer.
// Match the results by their identifier, not by position.
base::Result<std::vector<IssueRef>> Client::LookupIssues(
    const base::Context& ctx, std::string_view workspaceSlug,
    const std::vector<std::string>& identifiers) const {
  std::vector<IssueRef> out;
  // Nothing to look up is a success with an empty list and costs no request.
  if (identifiers.empty()) return out;
  ojson body = ojson::object();
  body["identifiers"] = identifiers;
  body["workspace_slug"] = workspaceSlug;
  auto st = Do(ctx, "POST", "/api/dovrel/internal/issues/lookup", nullptr, &body,
               listIn(&issueList::issues, &out));
  if (!st) return base::Fail(st.error());
  return out;
}

}  // namespace dovrel::dovrelapi
