// Sessions, GPU machines, leases, images, the inbox, data pushes, publish requests, lineage,
// cards, previews and the run index: rows the service keeps on the platform.
//
// Rows are JSON objects in named tables (State::tables), stored the way the platform answers
// them; patches change only the members they carry. The logic is the little the calls rely on:
// ids and times are set here, a machine takes one open lease, an image one row per recipe, a
// data push one row per region and object, and the lineage knows threads, experiments, edges,
// notes and cards.
#include <algorithm>

#include "base/json.h"
#include "base/random.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "testkit/fakeplatform/impl.h"

namespace testkit::fakeplatform {

using ojson = nlohmann::ordered_json;

namespace {

// Copies the members of patch named in keys into row; true when one of them changed it.
bool copyMembers(ojson& row, const ojson& patch, std::initializer_list<const char*> keys) {
  // Members of the patch outside keys are ignored without an error, which is how the PATCH routes
  // limit what can be changed. A null in the patch is stored as null and does not remove the
  // member.
  bool changed = false;
  for (const char* k : keys) {
    auto it = patch.find(k);
    if (it == patch.end()) continue;
    // The contains test has to come first: indexing a missing member inserts null, and a null in
    // the patch would then look like no change.
    if (!row.contains(k) || row[k] != *it) changed = true;
    row[k] = *it;
  }
  return changed;
}

// Just a JSON true counts. A missing member, false, the string "true" and the number 1 all give
// false.
bool flag(const ojson& patch, const char* key) {
  auto it = patch.find(key);
  return it != patch.end() && it->is_boolean() && it->get<bool>();
}

// A handler of a service route: checks the key and, when the route takes one, parses the body.
using serviceFn = std::function<void(Impl&, Call&, State&, const ojson& body)>;
// Checks the key before the body is looked at, and parses the body before locking, so a refused
// request never holds the mutex. Both checks write their own error answer. The handler then runs
// with Impl::mu held to its end, so it works on the State it is given and calls helpers that take
// no lock, such as CountRuns.
std::function<void(Impl&, Call&)> service(bool withBody, serviceFn fn) {
  return [withBody, fn = std::move(fn)](Impl& p, Call& c) {
    if (!p.ServiceKeyOK(c)) return;
    // Routes registered without a body get this empty object, whatever the request carried.
    ojson body = ojson::object();
    if (withBody) {
      auto b = ParseObject(c);
      if (!b) return;
      body = std::move(*b);
    }
    std::lock_guard lock(p.mu);
    fn(p, c, p.state, body);
  };
}

// A handler of a caller route: resolves the caller and the workspace.
using callerFn = std::function<void(Impl&, Call&, State&, const Who&, const Workspace&)>;
// Does not look at the CSRF value. The routes built on it here are GETs; one that writes would
// have to check by_cookie and csrf_ok itself, as POST /api/issues does.
std::function<void(Impl&, Call&)> caller(callerFn fn) {
  return [fn = std::move(fn)](Impl& p, Call& c) {
    auto in = p.CallerIn(c);
    if (!in) return;
    // CallerIn has released the mutex by now, so it is taken again for the handler.
    std::lock_guard lock(p.mu);
    fn(p, c, p.state, in->first, in->second);
  };
}


// ---- sessions

void normalizeSessions(ojson& s) {
  // Rows seeded through Platform::PutRow may lack this list, and the PATCH route looks in it and
  // appends to it.
  if (!s.contains("claude_session_ids")) s["claude_session_ids"] = ojson::array();
}

void addSessionRoutes(Impl& p) {
  p.Route("GET /api/dovrel/sessions", caller([](Impl&, Call& c, State& s, const Who& who, const Workspace& ws) {
    ojson list = ojson::array();
    for (const auto& row : s.tables["sessions"]) {
      // The filters add up: a row must pass each one the query carries. The "mine" filter compares
      // with the user, so an agent's token sees the sessions of the user it acts for.
      if (RowText(row, "workspace_id") != ws.id) continue;
      if (c.r.HasQuery("issue_id") && RowText(row, "issue_id") != c.r.Query("issue_id")) continue;
      if (c.r.Query("mine") == "true" && RowText(row, "member_user_id") != who.user.id) continue;
      if (c.r.HasQuery("status") && RowText(row, "status") != c.r.Query("status")) continue;
      list.push_back(row);
    }
    Reply(c.w, 200, ObjectWith("sessions", std::move(list)));
  }));
  p.Route("GET /api/dovrel/sessions/{id}", caller([](Impl&, Call& c, State& s, const Who&, const Workspace& ws) {
    ojson* row = RowBy(s.tables["sessions"], "id", c.r.PathValue("id"));
    // A session of another workspace gets the same 404 as one that does not exist, in line with
    // CallerIn.
    if (row == nullptr || RowText(*row, "workspace_id") != ws.id) return NotFound(c, "session");
    Reply(c.w, 200, *row);
  }));
  p.Route("GET /api/dovrel/internal/sessions", service(false, [](Impl&, Call& c, State& s, const ojson&) {
    std::string status = c.r.Query("status");
    // The service has to say which sessions it wants: values other than "all" and "running" are
    // refused, "ended" among them.
    if (status != "all" && status != "running") return ReplyError(c.w, 400, "bad status", "invalid_request");
    ojson list = ojson::array();
    for (const auto& row : s.tables["sessions"]) {
      if (status == "all" || RowText(row, "status") == "running") list.push_back(row);
    }
    Reply(c.w, 200, ObjectWith("sessions", std::move(list)));
  }));
  p.Route("GET /api/dovrel/internal/sessions/{id}", service(false, [](Impl&, Call& c, State& s, const ojson&) {
    ojson* row = RowBy(s.tables["sessions"], "id", c.r.PathValue("id"));
    if (row == nullptr) return NotFound(c, "session");
    Reply(c.w, 200, *row);
  }));
  p.Route("POST /api/dovrel/internal/sessions", service(true, [](Impl&, Call& c, State& s, const ojson& b) {
    const Issue* issue = s.IssueByID(RowText(b, "issue_id"));
    if (issue == nullptr) return ReplyError(c.w, 400, "unknown issue", "invalid_request");
    ojson row = ojson::object();
    row["id"] = base::NewUUID();
    // The members are copied in several groups because ordered_json keeps insertion order, and the
    // groups fix where the computed members appear in the answer.
    copyMembers(row, b, {"workspace_id", "issue_id"});
    // Identifier and title are copied from the issue once. The stored session does not follow
    // later changes to the issue.
    row["issue_identifier"] = issue->identifier;
    row["issue_title"] = issue->title;
    copyMembers(row, b, {"project", "subproject", "member_user_id", "member_name", "work_copy_id"});
    row["work_copy_dir_name"] = "";
    row["work_copy_branch"] = "";
    // An unknown or missing work copy is no error; the two members then keep the empty strings set
    // above.
    if (const ojson* wc = s.WorkCopyByID(RowText(b, "work_copy_id"))) {
      row["work_copy_dir_name"] = RowText(*wc, "dir_name");
      row["work_copy_branch"] = RowText(*wc, "branch");
    }
    copyMembers(row, b, {"start_dir"});
    row["status"] = "running";
    row["ended_reason"] = "";
    // The list collects the ids seen so far and the single member holds the current one. Starting
    // with "a" gives ["a"] and "a"; starting without an id gives [] and "".
    std::string claude = RowText(b, "claude_session_id");
    row["claude_session_ids"] = claude.empty() ? ojson::array() : ojson::array({claude});
    row["claude_session_id"] = claude;
    row["created_at"] = TimeText(base::Now());
    row["last_active_at"] = nullptr;
    row["ended_at"] = nullptr;
    row["updated_at"] = TimeText(base::Now());
    s.tables["sessions"].push_back(row);
    Reply(c.w, 201, row);
  }));
  p.Route("PATCH /api/dovrel/internal/sessions/{id}", service(true, [](Impl&, Call& c, State& s, const ojson& b) {
    ojson* row = RowBy(s.tables["sessions"], "id", c.r.PathValue("id"));
    if (row == nullptr) return NotFound(c, "session");
    normalizeSessions(*row);
    copyMembers(*row, b, {"status", "ended_reason", "start_dir"});
    // The time follows the patch and not a change of state: sending "ended" again renews ended_at,
    // and a later patch to another status leaves it in place.
    if (RowText(b, "status") == "ended") (*row)["ended_at"] = TimeText(base::Now());
    if (flag(b, "touch")) (*row)["last_active_at"] = TimeText(base::Now());
    if (std::string id = RowText(b, "add_claude_session_id"); !id.empty()) {
      auto& ids = (*row)["claude_session_ids"];
      // The list keeps each added id once, but the added id becomes the current one either way.
      // With ["a","b"] and "a" added again, the list stays as it is and claude_session_id goes
      // back to "a".
      if (std::find(ids.begin(), ids.end(), ojson(id)) == ids.end()) ids.push_back(id);
      (*row)["claude_session_id"] = id;
    }
    (*row)["updated_at"] = TimeText(base::Now());
    Reply(c.w, 200, *row);
  }));
}

// ---- GPU machines, leases, images, inbox

void addGpuRoutes(Impl& p) {
  p.Route("GET /api/dovrel/internal/gpu/instances", service(false, [](Impl&, Call& c, State& s, const ojson&) {
    bool released = c.r.Query("include_released") == "true";
    ojson list = ojson::array();
    for (const auto& row : s.tables["gpu_instances"]) {
      // Filtering goes by the state member, not by released_at.
      if (released || RowText(row, "state") != "released") list.push_back(row);
    }
    Reply(c.w, 200, ObjectWith("instances", std::move(list)));
  }));
  p.Route("POST /api/dovrel/internal/gpu/instances", service(true, [](Impl&, Call& c, State& s, const ojson& b) {
    // dovreld names a new machine after the id it makes; a repeated id or name is a conflict.
    for (const auto& row : s.tables["gpu_instances"]) {
      // Ids are compared just when the body has one, since a stored row without an id would
      // otherwise match "". Names are compared in any case, so two machines that both lack a name
      // conflict.
      if ((!RowText(b, "id").empty() && RowText(row, "id") == RowText(b, "id")) ||
          RowText(row, "name") == RowText(b, "name")) {
        return ReplyError(c.w, 409, "instance already exists", "conflict");
      }
    }
    ojson row = b;
    // The id from the body is kept here, unlike in the lease and image routes, which overwrite it.
    if (RowText(row, "id").empty()) row["id"] = base::NewUUID();
    row["created_at"] = TimeText(base::Now());
    row["updated_at"] = TimeText(base::Now());
    s.tables["gpu_instances"].push_back(row);
    Reply(c.w, 201, row);
  }));
  p.Route("PATCH /api/dovrel/internal/gpu/instances/{id}", service(true, [](Impl&, Call& c, State& s, const ojson& b) {
    ojson* row = RowBy(s.tables["gpu_instances"], "id", c.r.PathValue("id"));
    if (row == nullptr) return NotFound(c, "instance");
    // Id and name are not in the list, so a patch cannot break the uniqueness checked when the
    // machine was added.
    copyMembers(*row, b, {"platform_uuid", "state", "platform_status", "spec", "spec_display", "ssh_host",
                          "ssh_port", "host_key", "gpus", "payg_price", "running_since", "note", "base_image",
                          "image_id", "env_hash"});
    // The service sends flags and the time is set here; a missing or false flag leaves the old
    // time. The "released" flag sets released_at alone. To drop the machine from the default list
    // the patch must also send the state "released".
    if (flag(b, "platform_checked")) (*row)["platform_checked_at"] = TimeText(base::Now());
    if (flag(b, "ssh_checked")) (*row)["ssh_checked_at"] = TimeText(base::Now());
    if (flag(b, "env_synced")) (*row)["env_synced_at"] = TimeText(base::Now());
    if (flag(b, "released")) (*row)["released_at"] = TimeText(base::Now());
    // Uptime is added to and not replaced: with 120 stored, a patch of 60 gives 180. A value that
    // is not a JSON integer, such as 60.0, is ignored without an error.
    if (auto it = b.find("add_uptime_seconds"); it != b.end() && it->is_number_integer()) {
      int64_t before = row->value("uptime_seconds", int64_t{0});
      (*row)["uptime_seconds"] = before + it->get<int64_t>();
    }
    (*row)["updated_at"] = TimeText(base::Now());
    Reply(c.w, 200, *row);
  }));

  p.Route("GET /api/dovrel/internal/gpu/leases", service(false, [](Impl&, Call& c, State& s, const ojson&) {
    bool open = c.r.Query("open") == "true";
    ojson list = ojson::array();
    for (const auto& row : s.tables["gpu_leases"]) {
      bool isOpen = RowText(row, "state") == "active" || RowText(row, "state") == "idle";
      // Without open=true the answer holds the closed leases and not the full list: each lease
      // appears in exactly one of the two answers.
      if (isOpen == open) list.push_back(row);
    }
    Reply(c.w, 200, ObjectWith("leases", std::move(list)));
  }));
  p.Route("POST /api/dovrel/internal/gpu/leases", service(true, [](Impl&, Call& c, State& s, const ojson& b) {
    for (const auto& row : s.tables["gpu_leases"]) {
      bool isOpen = RowText(row, "state") == "active" || RowText(row, "state") == "idle";
      // Idle leases still hold the machine. Once a lease is in another state, such as "closed",
      // the machine can be leased again.
      if (isOpen && RowText(row, "instance_id") == RowText(b, "instance_id")) {
        return ReplyError(c.w, 409, "instance already leased", "conflict");
      }
    }
    ojson row = b;
    // Replaces an id sent in the body, so lease ids come from here.
    row["id"] = base::NewUUID();
    if (RowText(row, "state").empty()) row["state"] = "active";
    row["started_at"] = TimeText(base::Now());
    row["last_active_at"] = TimeText(base::Now());
    row["created_at"] = TimeText(base::Now());
    row["updated_at"] = TimeText(base::Now());
    s.tables["gpu_leases"].push_back(row);
    Reply(c.w, 201, row);
  }));
  p.Route("PATCH /api/dovrel/internal/gpu/leases/{id}", service(true, [](Impl&, Call& c, State& s, const ojson& b) {
    ojson* row = RowBy(s.tables["gpu_leases"], "id", c.r.PathValue("id"));
    if (row == nullptr) return NotFound(c, "lease");
    copyMembers(*row, b, {"state", "closed_reason", "idle_minutes"});
    // The time is set from the patch, so a repeated "closed" renews it. The "touch" flag below
    // works independently and marks activity without changing the state.
    if (RowText(b, "state") == "closed") (*row)["closed_at"] = TimeText(base::Now());
    if (flag(b, "touch")) (*row)["last_active_at"] = TimeText(base::Now());
    (*row)["updated_at"] = TimeText(base::Now());
    Reply(c.w, 200, *row);
  }));

  p.Route("GET /api/dovrel/internal/gpu/images", service(false, [](Impl&, Call& c, State& s, const ojson&) {
    bool deleted = c.r.Query("include_deleted") == "true";
    ojson list = ojson::array();
    for (const auto& row : s.tables["gpu_images"]) {
      if (deleted || RowText(row, "state") != "deleted") list.push_back(row);
    }
    Reply(c.w, 200, ObjectWith("images", std::move(list)));
  }));
  p.Route("POST /api/dovrel/internal/gpu/images", service(true, [](Impl&, Call& c, State& s, const ojson& b) {
    for (const auto& row : s.tables["gpu_images"]) {
      // A deleted row does not count, so an image of the same recipe can be saved again after
      // deletion.
      if (RowText(row, "state") != "deleted" && RowText(row, "recipe_hash") == RowText(b, "recipe_hash")) {
        return ReplyError(c.w, 409, "an image of this recipe exists", "conflict");
      }
    }
    ojson row = b;
    row["id"] = base::NewUUID();
    // The service sends no state: a new image row is one being saved.
    if (RowText(row, "state").empty()) row["state"] = "saving";
    row["created_at"] = TimeText(base::Now());
    row["updated_at"] = TimeText(base::Now());
    s.tables["gpu_images"].push_back(row);
    Reply(c.w, 201, row);
  }));
  p.Route("PATCH /api/dovrel/internal/gpu/images/{id}", service(true, [](Impl&, Call& c, State& s, const ojson& b) {
    ojson* row = RowBy(s.tables["gpu_images"], "id", c.r.PathValue("id"));
    if (row == nullptr) return NotFound(c, "image");
    // The recipe is not in the list, so an image keeps the one it was created with. The "deleted"
    // flag below sets just the time; the recipe becomes free again when the state itself is
    // patched to "deleted".
    copyMembers(*row, b, {"platform_uuid", "state", "platform_status", "note", "size_bytes"});
    if (flag(b, "ready")) (*row)["ready_at"] = TimeText(base::Now());
    if (flag(b, "used")) (*row)["last_used_at"] = TimeText(base::Now());
    if (flag(b, "deleted")) (*row)["deleted_at"] = TimeText(base::Now());
    (*row)["updated_at"] = TimeText(base::Now());
    Reply(c.w, 200, *row);
  }));

  // One item for the named member, or one for every member of the workspace.
  p.Route("POST /api/dovrel/internal/inbox", service(true, [](Impl&, Call& c, State& s, const ojson& b) {
    // Collects the receivers first. The member is named by short_name, and an empty name selects
    // the whole workspace. A name that matches nobody is no error: the answer is 200 with an items
    // count of 0.
    std::vector<std::string> users;
    for (const auto& m : s.members) {
      if (m.workspace_id != RowText(b, "workspace_id")) continue;
      if (!RowText(b, "member").empty() && m.short_name != RowText(b, "member")) continue;
      users.push_back(m.user_id);
    }
    for (const auto& user : users) {
      ojson item = ojson::object();
      // Every receiver gets a separate row with its own id, and the user_id added below is what
      // the inbox route filters on.
      item["id"] = base::NewUUID();
      item["type"] = RowText(b, "type");
      item["severity"] = RowText(b, "severity");
      item["issue_id"] = RowText(b, "issue_id").empty() ? ojson(nullptr) : ojson(RowText(b, "issue_id"));
      item["title"] = RowText(b, "title");
      item["body"] = RowText(b, "body");
      item["read"] = flag(b, "read");
      item["archived"] = false;
      item["created_at"] = TimeText(base::Now());
      item["details"] = b.value("details", ojson::object());
      item["user_id"] = user;
      s.tables["inbox"].push_back(std::move(item));
    }
    ojson out = ojson::object();
    out["items"] = users.size();
    Reply(c.w, 200, out);
  }));
  p.Route("GET /api/inbox", caller([](Impl&, Call& c, State& s, const Who& who, const Workspace&) {
    ojson list = ojson::array();
    for (const auto& item : s.tables["inbox"]) {
      // The items store no workspace, so the list holds the user's items whichever workspace they
      // were sent for.
      if (RowText(item, "user_id") != who.user.id) continue;
      ojson out = item;
      // The receiver is bookkeeping of this table and is taken out of the copy, leaving the stored
      // item untouched.
      out.erase("user_id");
      list.push_back(std::move(out));
    }
    Reply(c.w, 200, list);
  }));
}

// ---- data pushes and publish requests

void addDataRoutes(Impl& p) {
  p.Route("GET /api/dovrel/internal/data/pushes", service(false, [](Impl&, Call& c, State& s, const ojson&) {
    std::string objectQuery = c.r.Query("objects");
    // The views point into objectQuery, so that string must stay alive and unchanged while the
    // list is used. With "a,b" the rows for object a or b are kept.
    std::vector<std::string_view> objects = base::Split(objectQuery, ",");
    ojson list = ojson::array();
    for (const auto& row : s.tables["data_pushes"]) {
      if (c.r.HasQuery("region") && RowText(row, "region") != c.r.Query("region")) continue;
      if (c.r.HasQuery("objects") && std::find(objects.begin(), objects.end(), RowText(row, "object")) == objects.end()) {
        continue;
      }
      list.push_back(row);
    }
    Reply(c.w, 200, ObjectWith("pushes", std::move(list)));
  }));
  p.Route("PUT /api/dovrel/internal/data/pushes", service(true, [](Impl&, Call& c, State& s, const ojson& b) {
    auto& table = s.tables["data_pushes"];
    // Region and object together are the key. When a row exists it is returned as it stands and
    // the rest of the body is ignored, so a repeated PUT does not reset a push that is under way.
    auto it = std::find_if(table.begin(), table.end(), [&](const ojson& r) {
      return RowText(r, "region") == RowText(b, "region") && RowText(r, "object") == RowText(b, "object");
    });
    bool inserted = it == table.end();
    if (inserted) {
      ojson row = b;
      row["id"] = base::NewUUID();
      row["created_at"] = TimeText(base::Now());
      row["updated_at"] = TimeText(base::Now());
      table.push_back(std::move(row));
      // The push_back may move the table to new storage and leaves the iterator at the old end, so
      // it is taken again to point at the new row.
      it = table.end() - 1;
    }
    ojson out = ojson::object();
    out["push"] = *it;
    // Both cases answer 200, so this member is how the caller learns whether the push is new.
    out["inserted"] = inserted;
    Reply(c.w, 200, out);
  }));
  p.Route("PATCH /api/dovrel/internal/data/pushes/{id}", service(true, [](Impl&, Call& c, State& s, const ojson& b) {
    ojson* row = RowBy(s.tables["data_pushes"], "id", c.r.PathValue("id"));
    if (row == nullptr) return NotFound(c, "push");
    // Region and object cannot be patched, which keeps the one row per pair that the PUT route
    // sets up.
    copyMembers(*row, b, {"state", "error", "size", "nfiles", "instance_id", "instance_name"});
    if (flag(b, "finished")) (*row)["finished_at"] = TimeText(base::Now());
    (*row)["updated_at"] = TimeText(base::Now());
    Reply(c.w, 200, *row);
  }));
  p.Route("GET /api/dovrel/data/pushes", caller([](Impl&, Call& c, State& s, const Who&, const Workspace& ws) {
    ojson list = ojson::array();
    for (const auto& row : s.tables["data_pushes"]) {
      if (RowText(row, "workspace_id") != ws.id) continue;
      if (c.r.HasQuery("region") && RowText(row, "region") != c.r.Query("region")) continue;
      if (c.r.HasQuery("state") && RowText(row, "state") != c.r.Query("state")) continue;
      list.push_back(row);
    }
    Reply(c.w, 200, ObjectWith("pushes", std::move(list)));
  }));

  p.Route("POST /api/dovrel/internal/publish-requests", service(true, [](Impl&, Call& c, State& s, const ojson& b) {
    const Workspace* ws = s.WorkspaceBySlug(RowText(b, "workspace_slug"));
    if (ws == nullptr) return ReplyError(c.w, 404, "workspace not found", "not_found");
    // One request at a time for the same data: a finished one (done, failed) does not count.
    for (const auto& row : s.tables["publish_requests"]) {
      // Three members together name the data: work copy, repository directory and relative path. A
      // request in state "pending", "running" or "cached" still blocks a new one for the same
      // three.
      const std::string status = RowText(row, "status");
      if (RowText(row, "work_copy_id") == RowText(b, "work_copy_id") && RowText(row, "repo_dir") == RowText(b, "repo_dir") &&
          RowText(row, "rel_path") == RowText(b, "rel_path") && status != "done" && status != "failed") {
        return ReplyError(c.w, 409, "a publish request for this path is in progress", "conflict");
      }
    }
    ojson row = b;
    // The row stores the workspace by id, which the lists filter on, so the slug is dropped once
    // it has been resolved.
    row.erase("workspace_slug");
    row["id"] = base::NewUUID();
    row["workspace_id"] = ws->id;
    // Status, message and path are set after the body was copied, so values sent for them are
    // overwritten and a request starts as "pending".
    row["status"] = "pending";
    row["message"] = "";
    row["path"] = "";
    row["created_at"] = TimeText(base::Now());
    row["updated_at"] = TimeText(base::Now());
    s.tables["publish_requests"].push_back(row);
    Reply(c.w, 201, ObjectWith("request", row));
  }));
  // Shared by the service route and the caller route, which differ in how they find the workspace.
  // It captures nothing, so each of them can hold its own copy.
  auto listRequests = [](Call& c, State& s, const std::string& workspaceID) {
    ojson list = ojson::array();
    for (const auto& row : s.tables["publish_requests"]) {
      if (RowText(row, "workspace_id") != workspaceID) continue;
      // A flag is needed because a continue inside the inner loop would move on to the next key
      // and not to the next row.
      bool keep = true;
      for (const char* k : {"status", "issue_id", "work_copy_id"}) {
        if (c.r.HasQuery(k) && RowText(row, k) != c.r.Query(k)) keep = false;
      }
      if (keep) list.push_back(row);
    }
    // A limit that is missing, unreadable, zero or negative means no limit. Rows are in the order
    // they were added, so a limit of 2 on five rows keeps the two oldest. The size check keeps
    // begin() + *limit inside the list.
    if (auto limit = base::Atoi(c.r.Query("limit")); limit && *limit > 0 && list.size() > size_t(*limit)) {
      list.erase(list.begin() + *limit, list.end());
    }
    Reply(c.w, 200, ObjectWith("requests", std::move(list)));
  };
  p.Route("GET /api/dovrel/internal/publish-requests", service(false, [listRequests](Impl&, Call& c, State& s, const ojson&) {
    const Workspace* ws = s.WorkspaceBySlug(c.r.Query("workspace_slug"));
    if (ws == nullptr) return ReplyError(c.w, 404, "workspace not found", "not_found");
    listRequests(c, s, ws->id);
  }));
  p.Route("GET /api/dovrel/publish-requests", caller([listRequests](Impl&, Call& c, State& s, const Who&, const Workspace& ws) {
    listRequests(c, s, ws.id);
  }));
  p.Route("PATCH /api/dovrel/internal/publish-requests/{id}", service(true, [](Impl&, Call& c, State& s, const ojson& b) {
    ojson* row = RowBy(s.tables["publish_requests"], "id", c.r.PathValue("id"));
    if (row == nullptr) return NotFound(c, "request");
    copyMembers(*row, b, {"status", "message", "result"});
    const std::string status = RowText(b, "status");
    // The stamp depends on the status in the patch: "failed" sets finished_at, "cached" sets
    // cached_at, and "pending" or no status sets none. Sending the same status again renews its
    // time.
    const char* stamp = status == "running" ? "started_at" : status == "cached" ? "cached_at"
                        : status == "done" || status == "failed" ? "finished_at" : nullptr;
    if (stamp != nullptr) (*row)[stamp] = TimeText(base::Now());
    (*row)["updated_at"] = TimeText(base::Now());
    Reply(c.w, 200, ObjectWith("request", *row));
  }));
}

// ---- lineage, issues, cards, previews

ojson node(const std::string& issueID, const Issue* issue, const std::string& kind) {
  // Fills in the full set of members at once, so that nodes have the same shape and order however
  // little is known. A null issue leaves the copied members empty. Identifier, title and status
  // are taken from the issue once and do not follow it later.
  ojson n = ojson::object();
  n["issue_id"] = issueID;
  n["identifier"] = issue ? issue->identifier : "";
  n["title"] = issue ? issue->title : "";
  n["status"] = issue ? issue->status : "";
  n["parent_issue_id"] = nullptr;
  // Empty and not null when there is no project, because the tree route compares this text with
  // its project query.
  n["project_id"] = issue && issue->project_id ? *issue->project_id : "";
  n["kind"] = kind;
  for (const char* k : {"slug", "state"}) n[k] = "";
  n["thread_issue_id"] = nullptr;
  for (const char* k : {"branch", "code_sha", "final_sha", "plan_path", "plan_docs_sha", "decision_path"}) n[k] = "";
  n["is_fork"] = false;
  for (const char* k : {"metric_name", "metric_goal", "card_mode"}) n[k] = "";
  n["card"] = nullptr;
  for (const char* k : {"reason", "op", "intent", "ai_note"}) n[k] = "";
  n["runs"] = ojson{{"total", 0}, {"active", 0}, {"succeeded", 0}, {"failed", 0},
                    {"latest_run_id", nullptr}, {"latest_success_run_id", nullptr}};
  n["created_at"] = TimeText(base::Now());
  n["updated_at"] = TimeText(base::Now());
  n["finalized_at"] = nullptr;
  return n;
}

}  // namespace

void CountRuns(State& s, std::string_view issue_id) {
  // Without this check an empty id would match nodes and runs that have no issue_id, since RowText
  // reads those as "".
  if (issue_id.empty()) return;
  ojson* n = RowBy(s.tables["lineage"], "issue_id", issue_id);
  if (n == nullptr) return;
  // Counts the runs table afresh and replaces the old numbers, so it can be called repeatedly and
  // also picks up runs recorded before the node existed. The caller holds Impl::mu.
  int64_t total = 0, active = 0, succeeded = 0, failed = 0;
  std::string latest, latestSuccess;  // run ids sort by their start
  for (const ojson& r : s.tables["runs"]) {
    // Smoke runs are left out altogether: they change neither the counts nor the latest ids.
    if (RowText(r, "issue_id") != issue_id || flag(r, "smoke")) continue;
    const std::string id = RowText(r, "run_id");
    const std::string state = RowText(r, "state");
    ++total;
    latest = std::max(latest, id);
    // The state is looked at before the success flag, so each counted run falls into exactly one
    // group. One running, one successful and one other finished run give total 3, active 1,
    // succeeded 1 and failed 1.
    if (state == "starting" || state == "running") {
      ++active;
    } else if (flag(r, "success")) {
      ++succeeded;
      latestSuccess = std::max(latestSuccess, id);
    } else {
      ++failed;
    }
  }
  auto idOrNull = [](const std::string& id) { return id.empty() ? ojson(nullptr) : ojson(id); };
  (*n)["runs"] = ojson{{"total", total},      {"active", active},
                       {"succeeded", succeeded}, {"failed", failed},
                       {"latest_run_id", idOrNull(latest)}, {"latest_success_run_id", idOrNull(latestSuccess)}};
}

namespace {

// Builds the answer shared by the lineage writes. The issue status is derived from the node's
// state: "planned", "running" and "active" give "in_progress", for example. It is reported and not
// stored, so the Issue in State keeps its own status.
ojson write(const ojson& n, bool changed) {
  ojson out = ojson::object();
  out["node"] = n;
  out["changed"] = changed;
  std::string state = RowText(n, "state");
  out["issue_status"] = state == "finalized" || state == "concluded" ? "done"
                        : state == "abandoned"                      ? "canceled"
                                                                     : "in_progress";
  return out;
}

// Finds a lineage node of the workspace by issue id, identifier or slug (a slug within project
// when one is given).
ojson* nodeByRef(State& s, const Workspace& ws, std::string_view ref, std::string_view project = "") {
  const Issue* issue = s.IssueByRef(ws.id, ref);
  if (ojson* n = RowBy(s.tables["lineage"], "issue_id", issue ? issue->id : std::string(ref))) return n;
  // Slugs are tried last, so a match by issue id or identifier wins. The node holds no workspace,
  // which is why it is read from the issue, and a node whose issue is not in State is passed over.
  // When two projects share a slug and none is given, the first in table order is returned.
  for (auto& n : s.tables["lineage"]) {
    if (RowText(n, "slug") != ref || (!project.empty() && RowText(n, "project_id") != project)) continue;
    const Issue* of = s.IssueByID(RowText(n, "issue_id"));
    if (of != nullptr && of->workspace_id == ws.id) return &n;
  }
  return nullptr;
}

// The thread's latest finalized experiment, or nullptr.
ojson* latestFinalized(State& s, const std::string& threadID) {
  ojson* latest = nullptr;
  for (auto& n : s.tables["lineage"]) {
    if (RowText(n, "thread_issue_id") != threadID || RowText(n, "state") != "finalized") continue;
    // With equal times the later row wins, because of the >= comparison.
    if (latest == nullptr || RowText(n, "finalized_at") >= RowText(*latest, "finalized_at")) latest = &n;
  }
  return latest;
}

void addLineageRoutes(Impl& p) {
  p.Route("POST /api/dovrel/internal/lineage/threads", service(true, [](Impl&, Call& c, State& s, const ojson& b) {
    // An issue can stand in the lineage once as a thread; an experiment with the same issue id
    // blocks it as well.
    if (RowBy(s.tables["lineage"], "issue_id", RowText(b, "issue_id")) != nullptr) {
      return ReplyError(c.w, 409, "already in the lineage", "conflict");
    }
    ojson n = node(RowText(b, "issue_id"), s.IssueByID(RowText(b, "issue_id")), "thread");
    copyMembers(n, b, {"slug", "metric_name", "metric_goal"});
    n["state"] = "active";
    s.tables["lineage"].push_back(n);
    // CountRuns finds the node through the table, so it must come after the push_back. It updates
    // the stored row and not the local n, which is why the answer is built from back().
    CountRuns(s, RowText(n, "issue_id"));
    Reply(c.w, 201, write(s.tables["lineage"].back(), true));
  }));
  p.Route("POST /api/dovrel/internal/lineage/experiments/check", service(true, [](Impl&, Call& c, State& s, const ojson& b) {
    // This route changes nothing. It reports what creating the experiment would meet, and the
    // caller decides.
    ojson* thread = RowBy(s.tables["lineage"], "issue_id", RowText(b, "thread_issue_id"));
    if (thread == nullptr) return NotFound(c, "thread");
    ojson out = ojson::object();
    out["thread"] = *thread;
    // A missing or unknown from_issue_id gives a null parent, which stands for starting from main.
    ojson* parent = RowBy(s.tables["lineage"], "issue_id", RowText(b, "from_issue_id"));
    out["parent"] = parent ? *parent : ojson(nullptr);
    // Starting from main or from the latest finalized experiment is no fork; any other parent is.
    ojson* latest = latestFinalized(s, RowText(*thread, "issue_id"));
    // With E2 as the latest finalized experiment, starting from E1 needs a decision and starting
    // from E2 does not. While the thread has no finalized experiment, no decision is needed
    // whatever the parent is.
    out["needs_decision"] = parent != nullptr && latest != nullptr && RowText(*parent, "issue_id") != RowText(*latest, "issue_id");
    out["latest_finalized"] = latest ? *latest : ojson(nullptr);
    // Looks for an experiment with this slug in the same thread; the same slug in another thread
    // does not count. The loop runs to the end, so the last match is the one reported.
    ojson* existing = nullptr;
    for (auto& n : s.tables["lineage"]) {
      if (RowText(n, "kind") == "experiment" && RowText(n, "slug") == RowText(b, "slug") &&
          RowText(n, "thread_issue_id") == RowText(*thread, "issue_id")) {
        existing = &n;
      }
    }
    out["existing"] = existing ? *existing : ojson(nullptr);
    out["op"] = RowText(b, "op");
    Reply(c.w, 200, out);
  }));
  p.Route("POST /api/dovrel/internal/lineage/experiments", service(true, [](Impl&, Call& c, State& s, const ojson& b) {
    if (RowBy(s.tables["lineage"], "issue_id", RowText(b, "thread_issue_id")) == nullptr) return NotFound(c, "thread");
    ojson n = node(RowText(b, "issue_id"), s.IssueByID(RowText(b, "issue_id")), "experiment");
    n["parent_issue_id"] = RowText(b, "thread_issue_id");
    n["thread_issue_id"] = RowText(b, "thread_issue_id");
    copyMembers(n, b, {"slug", "op", "branch", "code_sha", "plan_path", "plan_docs_sha", "plan_snapshot",
                       "decision_path", "intent"});
    n["state"] = "planned";
    // Whether it is a fork is read from the decision document sent along and not worked out again
    // from the parent. A caller that skips decision_path gets a node marked as no fork.
    n["is_fork"] = !RowText(b, "decision_path").empty();
    s.tables["lineage"].push_back(n);
    CountRuns(s, RowText(n, "issue_id"));
    // Reads the node back, because CountRuns changed the stored row and the local copy still has
    // zero counts.
    n = s.tables["lineage"].back();
    // An experiment started from main, or from an issue outside the lineage, gets no edge.
    if (RowBy(s.tables["lineage"], "issue_id", RowText(b, "from_issue_id")) != nullptr) {
      ojson e = ojson::object();
      e["id"] = base::NewUUID();
      // The edge points from the new experiment back to its parent. The body's from_issue_id names
      // that parent, so it goes into to_issue: E2 derived from E1 is stored as from_issue E2 and
      // to_issue E1.
      e["from_issue"] = RowText(b, "issue_id");
      e["to_issue"] = RowText(b, "from_issue_id");
      e["kind"] = "derived_from";
      e["note"] = "";
      e["op"] = RowText(b, "op");
      e["created_at"] = TimeText(base::Now());
      s.tables["lineage_edges"].push_back(e);
    }
    Reply(c.w, 201, write(n, true));
  }));
  p.Route("PATCH /api/dovrel/internal/lineage/issues/{id}", service(true, [](Impl&, Call& c, State& s, const ojson& b) {
    ojson* n = RowBy(s.tables["lineage"], "issue_id", c.r.PathValue("id"));
    if (n == nullptr) return NotFound(c, "lineage node");
    // The state is not in this list; it is changed through "to". A "state" member in the body has
    // no effect.
    bool changed = copyMembers(*n, b, {"reason", "final_sha", "branch", "code_sha", "card_mode", "ai_note"});
    // Any new state is accepted, with no check of the order of states. Sending the current state
    // again is no change and leaves finalized_at alone, so a repeated "finalized" does not alter
    // which experiment is the latest.
    if (auto to = RowText(b, "to"); !to.empty() && to != RowText(*n, "state")) {
      (*n)["state"] = to;
      if (to == "finalized") (*n)["finalized_at"] = TimeText(base::Now());
      changed = true;
    }
    (*n)["updated_at"] = TimeText(base::Now());
    Reply(c.w, 200, write(*n, changed));
  }));
  p.Route("POST /api/dovrel/internal/lineage/issues/{id}/run-started", service(false, [](Impl&, Call& c, State& s, const ojson&) {
    ojson* n = RowBy(s.tables["lineage"], "issue_id", c.r.PathValue("id"));
    // A run may start for an issue that is not in the lineage; that is answered with 200 and an
    // empty kind, not with 404.
    if (n == nullptr) {
      ojson out = ojson::object();
      out["kind"] = "";
      return Reply(c.w, 200, out);
    }
    // Moves just a planned experiment to "running". A second run, or a run on a thread, leaves the
    // state as it is and reports changed as false, so the call can be repeated.
    bool changed = RowText(*n, "kind") == "experiment" && RowText(*n, "state") == "planned";
    if (changed) (*n)["state"] = "running";
    ojson out = write(*n, changed);
    out["kind"] = RowText(*n, "kind");
    Reply(c.w, 200, out);
  }));
  p.Route("POST /api/dovrel/internal/lineage/edges", service(true, [](Impl&, Call& c, State& s, const ojson& b) {
    ojson e = ojson::object();
    e["id"] = base::NewUUID();
    // Here the names match directly, unlike in the experiments route, where from_issue_id ends up
    // in to_issue. The two issues are not looked up, so an edge may name an issue without a node.
    e["from_issue"] = RowText(b, "from_issue_id");
    e["to_issue"] = RowText(b, "to_issue_id");
    e["kind"] = RowText(b, "kind");
    e["note"] = RowText(b, "note");
    e["op"] = "";
    e["created_at"] = TimeText(base::Now());
    s.tables["lineage_edges"].push_back(e);
    Reply(c.w, 201, e);
  }));
  p.Route("GET /api/dovrel/internal/lineage/issues/{id}/slug", service(false, [](Impl&, Call& c, State& s, const ojson&) {
    ojson* n = RowBy(s.tables["lineage"], "issue_id", c.r.PathValue("id"));
    // An issue without a node answers 200 with two empty strings, so the caller must test for an
    // empty kind.
    ojson out = ojson::object();
    out["kind"] = n ? RowText(*n, "kind") : "";
    out["slug"] = n ? RowText(*n, "slug") : "";
    Reply(c.w, 200, out);
  }));
  p.Route("POST /api/dovrel/internal/lineage/notes", service(true, [](Impl&, Call& c, State& s, const ojson& b) {
    ojson note = ojson::object();
    note["id"] = base::NewUUID();
    note["thread_issue_id"] = RowText(b, "thread_issue_id");
    // A note without an author stores null, which the delete route reads as an empty author id.
    note["author_id"] = RowText(b, "author_id").empty() ? ojson(nullptr) : ojson(RowText(b, "author_id"));
    note["text"] = RowText(b, "text");
    note["created_at"] = TimeText(base::Now());
    s.tables["thread_notes"].push_back(note);
    Reply(c.w, 201, note);
  }));
  p.Route("DELETE /api/dovrel/internal/lineage/notes/{id}", service(false, [](Impl&, Call& c, State& s, const ojson&) {
    auto& notes = s.tables["thread_notes"];
    ojson* note = RowBy(notes, "id", c.r.PathValue("id"));
    if (note == nullptr) return NotFound(c, "note");
    if (RowText(*note, "author_id") != c.r.Query("author_id")) {
      return ReplyError(c.w, 403, "only its author may delete a note", "forbidden");
    }
    // The pointer refers to an element in the vector's own storage, so subtracting data() gives
    // its index: the third note becomes begin() + 2.
    notes.erase(notes.begin() + (note - notes.data()));
    // Sends the status alone, since a 204 answer has no body and Reply would write one.
    c.w.WriteHeader(204);
  }));
  p.Route("GET /api/dovrel/lineage/tree", caller([](Impl&, Call& c, State& s, const Who&, const Workspace&) {
    ojson out = ojson::object();
    out["project_id"] = c.r.Query("project");
    out["threads"] = ojson::array();
    out["experiments"] = ojson::array();
    for (const auto& n : s.tables["lineage"]) {
      if (RowText(n, "project_id") != c.r.Query("project")) continue;
      // Nodes whose kind is not "thread" land among the experiments, including seeded rows without
      // a kind.
      out[RowText(n, "kind") == "thread" ? "threads" : "experiments"].push_back(n);
    }
    // The edges are not filtered by project, so they may name issues that are in neither list.
    out["edges"] = s.tables["lineage_edges"];
    Reply(c.w, 200, out);
  }));
  p.Route("GET /api/dovrel/lineage/issues/{ref}", caller([](Impl&, Call& c, State& s, const Who&, const Workspace& ws) {
    ojson* n = nodeByRef(s, ws, c.r.PathValue("ref"), c.r.Query("project"));
    // An issue without a node is still answered, with an empty kind and a null node. The 404 below
    // comes when the reference leads to no issue in State.
    const Issue* issue = n ? s.IssueByID(RowText(*n, "issue_id")) : s.IssueByRef(ws.id, c.r.PathValue("ref"));
    if (issue == nullptr) return NotFound(c, "issue");
    ojson out = ojson::object();
    out["issue_id"] = issue->id;
    out["kind"] = n ? RowText(*n, "kind") : "";
    out["node"] = n ? *n : ojson(nullptr);
    // A thread is its own thread; other nodes are traced through thread_issue_id. When no thread
    // is found, the experiment and edge lists below stay empty.
    ojson* thread = n == nullptr ? nullptr
                    : RowText(*n, "kind") == "thread"
                        ? n
                        : RowBy(s.tables["lineage"], "issue_id", n->value("thread_issue_id", ojson("")).is_string()
                                                                     ? RowText(*n, "thread_issue_id")
                                                                     : "");
    out["thread"] = thread ? *thread : ojson(nullptr);
    ojson experiments = ojson::array();
    if (thread) {
      for (const auto& e : s.tables["lineage"]) {
        if (RowText(e, "thread_issue_id") == RowText(*thread, "issue_id")) experiments.push_back(e);
      }
    }
    ojson edges = ojson::array();
    for (const auto& e : s.tables["lineage_edges"]) {
      // Keeps the edges that start at one of the thread's experiments, wherever they end. The
      // break stops at the first match so that an edge is listed once.
      for (const auto& x : experiments) {
        if (RowText(e, "from_issue") == RowText(x, "issue_id")) {
          edges.push_back(e);
          break;
        }
      }
    }
    // Moved out last, because the edge loop above still reads the experiments.
    out["experiments"] = std::move(experiments);
    out["edges"] = std::move(edges);
    Reply(c.w, 200, out);
  }));
  p.Route("GET /api/dovrel/lineage/threads/{ref}/notes", caller([](Impl&, Call& c, State& s, const Who&, const Workspace& ws) {
    // Takes an issue id or identifier but no slug, unlike the issue route above. The issue need
    // not be a thread: one without notes is answered with its id alone.
    const Issue* issue = s.IssueByRef(ws.id, c.r.PathValue("ref"));
    if (issue == nullptr) return NotFound(c, "thread");
    ojson out = ojson::object();
    out["thread_issue_id"] = issue->id;
    ojson notes = ojson::array();
    for (const auto& n : s.tables["thread_notes"]) {
      if (RowText(n, "thread_issue_id") == issue->id) notes.push_back(n);
    }
    if (!notes.empty()) out["notes"] = std::move(notes);  // the platform leaves an empty list out
    Reply(c.w, 200, out);
  }));
}

// The platform's own issue route: creating is one of its writes, so a cookie needs its CSRF.
void addIssueRoute(Impl& p) {
  // Registered without the caller wrapper, because the CSRF check and the body parsing come before
  // the lock. A bearer token has by_cookie false and so passes the CSRF check without the header.
  p.Route("POST /api/issues", [](Impl& p, Call& c) {
    auto in = p.CallerIn(c);
    if (!in) return;
    if (in->first.by_cookie && !in->first.csrf_ok) return ReplyError(c.w, 403, "CSRF validation failed", "csrf_failed");
    auto b = ParseObject(c);
    if (!b) return;
    std::string title = RowText(*b, "title");
    if (title.empty()) return ReplyError(c.w, 400, "title is required", "invalid_request");
    std::optional<std::string> project;
    if (!RowText(*b, "project_id").empty()) project = RowText(*b, "project_id");
    std::string status = RowText(*b, "status").empty() ? "todo" : RowText(*b, "status");
    // Checked here because State::AddIssue would accept an unknown status and file it as
    // "unstarted".
    if (!StatusCategory(status)) return ReplyError(c.w, 400, "unknown status", "invalid_request");
    // Declared outside the block so that the answer is written after the mutex is released.
    ojson out = ojson::object();
    {
      std::lock_guard lock(p.mu);
      Issue i = p.state.AddIssue(in->second.id, title, project, status);
      out["id"] = i.id;
      out["identifier"] = i.identifier;
      out["number"] = i.number;
      out["title"] = i.title;
    }
    Reply(c.w, 201, out);
  });
}

}  // namespace

// Impl's constructor calls this once. A new group of record routes has to be added to the list to
// be served.
void AddRecordRoutes(Impl& p) {
  addSessionRoutes(p);
  addGpuRoutes(p);
  addDataRoutes(p);
  addLineageRoutes(p);
  addIssueRoute(p);
}

}  // namespace testkit::fakeplatform
