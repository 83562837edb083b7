// Workspaces and platform projects: the platform's own routes that project provisioning calls.
//
// The project routes address the workspace by X-Workspace-ID, or by X-Workspace-Slug as the
// service's caller calls do; the caller must belong to it. Creating a project is one of the
// platform's own writes: a login cookie needs its CSRF value, and guests and agents are refused.
#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"
#include "testkit/fakeplatform/impl.h"

namespace testkit::fakeplatform {

using ojson = nlohmann::ordered_json;

namespace {

ojson projectJSON(const Project& p) {
  ojson j = ojson::object();
  j["id"] = p.id;
  j["title"] = p.title;
  j["workspace_id"] = p.workspace_id;
  return j;
}

// Resolves the caller and the workspace named by X-Workspace-ID or X-Workspace-Slug; on failure
// writes 401, 400 or 404.
std::optional<std::pair<Who, Workspace>> callerInWorkspace(Impl& p, Call& c) {
  auto who = p.Authenticate(c);
  if (!who) return std::nullopt;
  std::string id = c.r.Header("X-Workspace-ID");
  std::string slug = c.r.Header("X-Workspace-Slug");
  if (id.empty() && slug.empty()) {
    ReplyError(c.w, 400, "workspace required", "invalid_request");
    return std::nullopt;
  }
  std::lock_guard lock(p.mu);
  const Workspace* ws = !id.empty() ? p.state.WorkspaceByID(id) : p.state.WorkspaceBySlug(slug);
  bool inside = ws != nullptr && p.state.MemberOf(ws->id, who->user.id) != nullptr &&
                (!who->agent || who->agent->workspace_id == ws->id);
  if (!inside) {
    ReplyError(c.w, 404, "workspace not found", "not_found");
    return std::nullopt;
  }
  return std::pair{std::move(*who), *ws};
}

void workspaces(Impl& p, Call& c) {
  auto who = p.Authenticate(c);
  if (!who) return;
  ojson list = ojson::array();
  {
    std::lock_guard lock(p.mu);
    for (const auto& w : p.state.workspaces) {
      if (p.state.MemberOf(w.id, who->user.id) == nullptr) continue;
      if (who->agent && who->agent->workspace_id != w.id) continue;
      ojson j = ojson::object();
      j["id"] = w.id;
      j["name"] = w.name;
      j["slug"] = w.slug;
      j["issue_prefix"] = w.issue_prefix;
      list.push_back(std::move(j));
    }
  }
  Reply(c.w, 200, list);
}

void listProjects(Impl& p, Call& c) {
  auto in = callerInWorkspace(p, c);
  if (!in) return;
  ojson list = ojson::array();
  {
    std::lock_guard lock(p.mu);
    for (const auto& pr : p.state.projects) {
      if (pr.workspace_id == in->second.id) list.push_back(projectJSON(pr));
    }
  }
  ojson out = ojson::object();
  out["projects"] = std::move(list);
  Reply(c.w, 200, out);
}

void createProject(Impl& p, Call& c) {
  auto in = callerInWorkspace(p, c);
  if (!in) return;
  auto& [who, ws] = *in;
  if (who.by_cookie && !who.csrf_ok) {
    return ReplyError(c.w, 403, "CSRF validation failed", "csrf_failed");
  }
  auto body = ParseObject(c);
  if (!body) return;
  std::string title;
  if (!base::GetString(*body, "title", &title) || base::TrimSpace(title).empty()) {
    return ReplyError(c.w, 400, "title is required", "invalid_request");
  }
  Project made{base::NewUUID(), ws.id, std::string(base::TrimSpace(title))};
  bool allowed = false;
  {
    std::lock_guard lock(p.mu);
    Member* m = p.state.MemberOf(ws.id, who.user.id);
    allowed = !who.agent && m != nullptr && m->role != "guest";
    if (allowed) p.state.projects.push_back(made);
  }
  if (!allowed) return ReplyError(c.w, 403, "you may not create projects", "forbidden");
  Reply(c.w, 201, projectJSON(made));
}

}  // namespace

void AddProjectRoutes(Impl& p) {
  p.Route("GET /api/workspaces", workspaces);
  p.Route("GET /api/projects", listProjects);
  p.Route("POST /api/projects", createProject);
}

std::vector<Project> Platform::Projects() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state.projects;
}

}  // namespace testkit::fakeplatform
