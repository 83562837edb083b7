// Callers, issues and the work-copy registry.
#include <algorithm>

#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"
#include "testkit/fakeplatform/impl.h"

namespace testkit::fakeplatform {

using ojson = nlohmann::ordered_json;

namespace {

// Reads no shared state itself; the caller passes the member row and holds the lock while it is
// read. The role is the user's membership role even when an agent acts for them, so only actor
// tells the two cases apart.
ojson callerJSON(const Who& who, const Workspace& ws, const Member& m) {
  ojson user = ojson::object();
  user["id"] = who.user.id;
  user["name"] = who.user.name;
  user["email"] = who.user.email;
  ojson workspace = ojson::object();
  workspace["id"] = ws.id;
  workspace["slug"] = ws.slug;
  workspace["issue_prefix"] = ws.issue_prefix;
  ojson actor = ojson::object();
  if (who.agent) {
    actor["type"] = "agent";
    actor["agent_id"] = who.agent->id;
    actor["agent_name"] = who.agent->name;
    // Left out rather than sent as an empty string, so readers must treat task_id as optional.
    if (!who.task_id.empty()) actor["task_id"] = who.task_id;
  } else {
    actor["type"] = "user";
  }
  ojson out = ojson::object();
  out["user"] = std::move(user);
  out["workspace"] = std::move(workspace);
  out["role"] = m.role;
  out["short_name"] = m.short_name;
  out["gitea_user"] = m.gitea_user;
  out["actor"] = std::move(actor);
  return out;
}

ojson issueRefJSON(const Issue& i) {
  ojson j = ojson::object();
  j["identifier"] = i.identifier;
  j["id"] = i.id;
  j["title"] = i.title;
  j["status"] = i.status;
  j["status_category"] = i.status_category;
  j["closed"] = i.closed;
  // An unset time becomes JSON null instead of the text of a zero time.
  j["updated_at"] = base::IsZero(i.updated_at) ? ojson(nullptr) : ojson(TimeText(i.updated_at));
  return j;
}

// Returns a stored work copy as the platform answers it: with its issue's identifier and state.
ojson copyJSON(State& s, const ojson& stored) {
  // Works on a copy, so the joined issue fields never get into the stored row.
  ojson out = stored;
  // Looked up afresh for each answer, so a change made by setIssueStatus shows up in work copies
  // without touching them. If the issue is not found, the answer has no issue member and keeps the
  // identifier stored at registration.
  if (const Issue* i = s.IssueByID(stored.value("issue_id", ""))) {
    out["issue_identifier"] = i->identifier;
    ojson st = ojson::object();
    st["status"] = i->status;
    st["status_category"] = i->status_category;
    st["closed"] = i->closed;
    st["updated_at"] = base::IsZero(i->updated_at) ? ojson(nullptr) : ojson(TimeText(i->updated_at));
    out["issue"] = std::move(st);
  }
  return out;
}

// The filter sees the stored row, before the issue is joined, so it can't test the issue's state.
// Callers hold p.mu, since this walks the shared list.
ojson copyList(State& s, const std::function<bool(const ojson&)>& keep) {
  ojson list = ojson::array();
  for (const auto& w : s.work_copies) {
    if (keep(w)) list.push_back(copyJSON(s, w));
  }
  ojson out = ojson::object();
  out["work_copies"] = std::move(list);
  return out;
}

// Returns the object with its members in ascending key order, as map members are written.
ojson sortedObject(const ojson& o) {
  // An ordered_json object keeps insertion order, so the keys are sorted first and then inserted
  // one by one: members b, a come out as a, b.
  std::vector<std::string> keys;
  for (const auto& [k, v] : o.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  ojson out = ojson::object();
  for (const auto& k : keys) out[k] = o.at(k);
  return out;
}

void whoami(Impl& p, Call& c) {
  auto in = p.CallerIn(c);
  // An empty result ends the handler with no reply from here; the other handlers that use CallerIn
  // follow the same pattern.
  if (!in) return;
  Who& who = in->first;
  const Workspace& ws = in->second;
  std::lock_guard lock(p.mu);
  Reply(c.w, 200, callerJSON(who, ws, *p.state.MemberOf(ws.id, who.user.id)));
}

void setMember(Impl& p, Call& c) {
  auto in = p.CallerIn(c);
  if (!in) return;
  Who& who = in->first;
  const Workspace& ws = in->second;
  auto body = ParseObject(c);
  if (!body) return;
  std::string name, gitea;
  if (!base::GetString(*body, "name", &name) || !base::GetString(*body, "gitea_user", &gitea)) {
    return ReplyError(c.w, 400, "name and gitea_user must be strings", "invalid_request");
  }
  std::string target = c.r.PathValue("user_id");
  std::lock_guard lock(p.mu);
  Member* self = p.state.MemberOf(ws.id, who.user.id);
  Member* m = p.state.MemberOf(ws.id, target);
  // Checked before permission, so an unknown target gives 404 even to a caller who would be
  // refused with 403.
  if (m == nullptr) return ReplyError(c.w, 404, "member not found", "not_found");
  bool admin = self->role == "owner" || self->role == "admin";
  // An agent is refused whatever its user's role, even for that user's own row. Otherwise a plain
  // member passes only when the target is their own id, while an owner or admin may change anyone
  // in the workspace.
  if (who.agent || (target != who.user.id && !admin)) {
    return ReplyError(c.w, 403, "you may not change this member", "forbidden");
  }
  m->short_name = name;
  m->gitea_user = gitea;
  ojson out = ojson::object();
  out["user_id"] = m->user_id;
  out["short_name"] = m->short_name;
  out["gitea_user"] = m->gitea_user;
  Reply(c.w, 200, out);
}

void issueContext(Impl& p, Call& c) {
  auto in = p.CallerIn(c);
  if (!in) return;
  Who& who = in->first;
  const Workspace& ws = in->second;
  std::lock_guard lock(p.mu);
  const Issue* i = p.state.IssueByRef(ws.id, c.r.PathValue("ref"));
  if (i == nullptr) return ReplyError(c.w, 404, "issue not found", "not_found");
  ojson out = ojson::object();
  out["caller"] = callerJSON(who, ws, *p.state.MemberOf(ws.id, who.user.id));
  out["issue"] = IssueJSON(p.state, *i);
  Reply(c.w, 200, out);
}

void callerWorkCopies(Impl& p, Call& c) {
  auto in = p.CallerIn(c);
  if (!in) return;
  const Workspace& ws = in->second;
  // An empty issue_id means no issue filter. Only the exact text true brings in removed copies;
  // another value such as 1 leaves the list at active ones.
  std::string issue = c.r.Query("issue_id");
  bool removed = c.r.Query("include_removed") == "true";
  std::lock_guard lock(p.mu);
  Reply(c.w, 200, copyList(p.state, [&](const ojson& w) {
          return w.value("workspace_id", "") == ws.id &&
                 (issue.empty() || w.value("issue_id", "") == issue) &&
                 (removed || w.value("status", "") == "active");
        }));
}

void setIssueStatus(Impl& p, Call& c) {
  auto in = p.CallerIn(c);
  if (!in) return;
  Who& who = in->first;
  const Workspace& ws = in->second;
  // Only callers identified by cookie need the CSRF check; those who came in another way skip it.
  if (who.by_cookie && !who.csrf_ok) {
    return ReplyError(c.w, 403, "CSRF validation failed", "csrf_failed");
  }
  auto body = ParseObject(c);
  if (!body) return;
  std::string status;
  if (!base::GetString(*body, "status", &status)) {
    return ReplyError(c.w, 400, "status must be a string", "invalid_request");
  }
  // Resolved before the lock and the issue lookup, so an unknown status gives 400 even when the
  // issue doesn't exist.
  auto category = StatusCategory(status);
  if (!category) return ReplyError(c.w, 400, "unknown status", "invalid_request");
  std::lock_guard lock(p.mu);
  Issue* i = p.state.IssueByID(c.r.PathValue("id"));
  // IssueByID takes no workspace, so the match is made here. An issue of another workspace gets
  // the same 404 as a missing one.
  if (i == nullptr || i->workspace_id != ws.id) {
    return ReplyError(c.w, 404, "issue not found", "not_found");
  }
  // The status, its category and the closed flag change together under the lock, because the JSON
  // builders read them as separate fields.
  i->status = status;
  i->status_category = *category;
  // Derived anew each time: a status in category completed or canceled closes the issue, and
  // moving it to any other category opens it again.
  i->closed = *category == "completed" || *category == "canceled";
  i->updated_at = base::Now();
  Reply(c.w, 200, IssueJSON(p.state, *i));
}

void listCopies(Impl& p, Call& c) {
  if (!p.ServiceKeyOK(c)) return;
  std::string status = c.r.Query("status");
  // There is no default: a request must name one of the two values. Unlike callerWorkCopies, this
  // list spans all workspaces.
  if (status != "active" && status != "all") {
    return ReplyError(c.w, 400, "status must be active or all", "invalid_request");
  }
  std::lock_guard lock(p.mu);
  Reply(c.w, 200, copyList(p.state, [&](const ojson& w) {
          return status == "all" || w.value("status", "") == "active";
        }));
}

void getCopy(Impl& p, Call& c) {
  if (!p.ServiceKeyOK(c)) return;
  std::lock_guard lock(p.mu);
  const ojson* w = p.state.WorkCopyByID(c.r.PathValue("id"));
  if (w == nullptr) return ReplyError(c.w, 404, "work copy not found", "not_found");
  // No status test is made, so a removed copy is still returned by its id.
  Reply(c.w, 200, copyJSON(p.state, *w));
}

// The members a registration must have, with their JSON types.
bool registrationShapeOK(const ojson& b) {
  // Only presence and type are tested here; registerCopy rejects empty values for the members that
  // need one.
  static const char* const kStrings[] = {"workspace_id", "issue_id",  "project", "subproject",
                                         "owner_user_id", "owner_name", "agent_name", "label",
                                         "dir_name", "path", "branch"};
  for (const char* k : kStrings) {
    // The contains test must come first, as operator[] on a const object requires the key to
    // exist.
    if (!b.contains(k) || !b[k].is_string()) return false;
  }
  // agent_id must be present but may be null. The elements of repos are not examined.
  return b.contains("agent_id") && (b["agent_id"].is_null() || b["agent_id"].is_string()) &&
         b.contains("repos") && b["repos"].is_array();
}

// Creates a registration or refreshes the active one for the same workspace and path, answering
// 201 for a new row and 200 for an update.
void registerCopy(Impl& p, Call& c) {
  if (!p.ServiceKeyOK(c)) return;
  auto body = ParseObject(c);
  if (!body) return;
  const ojson& b = *body;
  if (!registrationShapeOK(b)) {
    return ReplyError(c.w, 400, "registration is missing members or has wrong types",
                      "invalid_request");
  }
  // The other strings, such as project or label, may be empty. Reading these as strings can't
  // throw, since the shape check has already passed.
  for (const char* k : {"workspace_id", "issue_id", "owner_user_id", "dir_name", "path", "branch"}) {
    if (b[k].get<std::string>().empty()) {
      return ReplyError(c.w, 400, std::string(k) + " is required", "invalid_request");
    }
  }
  std::lock_guard lock(p.mu);
  State& s = p.state;
  std::string ws = b["workspace_id"];
  const Issue* issue = s.IssueByID(b["issue_id"].get<std::string>());
  if (s.WorkspaceByID(ws) == nullptr || issue == nullptr || issue->workspace_id != ws) {
    return ReplyError(c.w, 404, "issue not found in workspace", "not_found");
  }
  std::string now = TimeText(base::Now());
  // One active registration per directory: registering it again updates that one.
  for (auto& w : s.work_copies) {
    // A removed row never matches, so registering its path again adds a new row with a new id and
    // leaves the old one as history.
    if (w.value("workspace_id", "") == ws && w.value("path", "") == b["path"].get<std::string>() &&
        w.value("status", "") == "active") {
      for (const auto& [k, v] : b.items()) w[k] = v;
      w["updated_at"] = now;
      return Reply(c.w, 200, copyJSON(s, w));
    }
  }
  ojson w = ojson::object();
  w["id"] = base::NewUUID();
  w["workspace_id"] = ws;
  w["issue_id"] = b["issue_id"];
  w["issue_identifier"] = issue->identifier;
  // Only these members are taken from the body; others in it are dropped for a new row.
  for (const char* k : {"project", "subproject", "owner_user_id", "owner_name", "agent_id",
                        "agent_name", "label", "dir_name", "path", "branch", "repos"}) {
    w[k] = b[k];
  }
  // Stays empty, with a null check time, until a patch brings the first sync data.
  w["sync"] = ojson::object();
  w["sync_checked_at"] = nullptr;
  w["status"] = "active";
  w["state"] = "active";
  w["merged_at"] = nullptr;
  w["pull_requests"] = ojson::array();
  w["removed_at"] = nullptr;
  w["removed_reason"] = "";
  w["created_at"] = now;
  w["updated_at"] = now;
  s.work_copies.push_back(w);
  Reply(c.w, 201, copyJSON(s, w));
}

// Changes only what the body names. Types and status are all checked before the row is touched, so
// a refused patch leaves nothing half applied.
void patchCopy(Impl& p, Call& c) {
  if (!p.ServiceKeyOK(c)) return;
  auto body = ParseObject(c);
  if (!body) return;
  const ojson& b = *body;
  if ((b.contains("sync") && !b["sync"].is_object()) ||
      (b.contains("repos") && !b["repos"].is_array()) ||
      (b.contains("status") && !b["status"].is_string()) ||
      (b.contains("removed_reason") && !b["removed_reason"].is_string())) {
    return ReplyError(c.w, 400, "patch has members of the wrong type", "invalid_request");
  }
  // An absent status and an empty one both read as empty here, and both leave the stored status
  // alone.
  std::string status = b.value("status", "");
  if (!status.empty() && status != "active" && status != "removed") {
    return ReplyError(c.w, 400, "status must be active or removed", "invalid_request");
  }
  std::lock_guard lock(p.mu);
  ojson* w = p.state.WorkCopyByID(c.r.PathValue("id"));
  if (w == nullptr) return ReplyError(c.w, 404, "work copy not found", "not_found");
  std::string now = TimeText(base::Now());
  if (b.contains("sync")) {
    // Sync data merges by key instead of being replaced: stored {a: 1, b: 2} patched with {b: 3}
    // gives {a: 1, b: 3}. A null value is stored as null; it does not delete the key.
    ojson merged = (*w)["sync"].is_object() ? (*w)["sync"] : ojson::object();
    for (const auto& [dir, v] : b["sync"].items()) merged[dir] = v;
    (*w)["sync"] = sortedObject(merged);
    (*w)["sync_checked_at"] = now;
  }
  // Replaced as a whole, unlike sync, so the sender must give the full list.
  if (b.contains("repos")) (*w)["repos"] = b["repos"];
  if (!status.empty()) {
    // Set only on the change to removed, so repeating the removal keeps the first time.
    if (status == "removed" && (*w)["status"] != "removed") (*w)["removed_at"] = now;
    if (status == "active") (*w)["removed_at"] = nullptr;
    (*w)["status"] = status;
  }
  // Independent of status: reactivating a copy keeps its old reason unless the patch sends a new
  // one.
  if (b.contains("removed_reason")) (*w)["removed_reason"] = b["removed_reason"];
  (*w)["updated_at"] = now;
  Reply(c.w, 200, copyJSON(p.state, *w));
}

void lookupIssues(Impl& p, Call& c) {
  if (!p.ServiceKeyOK(c)) return;
  auto body = ParseObject(c);
  if (!body) return;
  std::vector<std::string> ids;
  std::string slug;
  if (!base::GetStrings(*body, "identifiers", &ids) ||
      !base::GetString(*body, "workspace_slug", &slug)) {
    return ReplyError(c.w, 400, "identifiers and workspace_slug are required", "invalid_request");
  }
  std::lock_guard lock(p.mu);
  const Workspace* ws = p.state.WorkspaceBySlug(slug);
  if (ws == nullptr) return ReplyError(c.w, 404, "workspace not found", "not_found");
  ojson list = ojson::array();
  for (const auto& id : ids) {
    const Issue* i = p.state.IssueByRef(ws->id, id);
    // A reference that resolves to an issue by something other than its identifier is dropped, as
    // are unknown ones, without an error. The answer can thus be shorter than the request, so
    // match entries by identifier and not by position.
    if (i != nullptr && base::EqualFold(i->identifier, id)) list.push_back(issueRefJSON(*i));
  }
  ojson out = ojson::object();
  out["issues"] = std::move(list);
  Reply(c.w, 200, out);
}

}  // namespace

// Access is checked inside the handlers, not here: those under internal call ServiceKeyOK, the
// rest call CallerIn. A new handler must make its own check first.
void AddWorkRoutes(Impl& p) {
  p.Route("GET /api/dovrel/whoami", whoami);
  p.Route("PUT /api/dovrel/members/{user_id}", setMember);
  p.Route("GET /api/dovrel/issues/{ref}/context", issueContext);
  p.Route("GET /api/dovrel/work-copies", callerWorkCopies);
  p.Route("PUT /api/issues/{id}", setIssueStatus);
  p.Route("GET /api/dovrel/internal/work-copies", listCopies);
  p.Route("GET /api/dovrel/internal/work-copies/{id}", getCopy);
  p.Route("POST /api/dovrel/internal/work-copies", registerCopy);
  p.Route("PATCH /api/dovrel/internal/work-copies/{id}", patchCopy);
  p.Route("POST /api/dovrel/internal/issues/lookup", lookupIssues);
}

}  // namespace testkit::fakeplatform
