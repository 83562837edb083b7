#include "research/internal/dovrelapi/caller.h"

#include "base/json.h"
#include "research/internal/dovrelapi/json_record.h"

namespace dovrel::dovrelapi {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

ojson ToJSON(const CallerUser& u) {
  ojson j = ojson::object();
  j["id"] = u.id;
  j["name"] = u.name;
  j["email"] = u.email;
  return j;
}

ojson ToJSON(const CallerWorkspace& w) {
  ojson j = ojson::object();
  j["id"] = w.id;
  j["slug"] = w.slug;
  j["issue_prefix"] = w.issue_prefix;
  return j;
}

ojson ToJSON(const Actor& a) {
  ojson j = ojson::object();
  j["type"] = a.type;
  base::SetOmitEmpty(j, "agent_id", a.agent_id);
  base::SetOmitEmpty(j, "agent_name", a.agent_name);
  base::SetOmitEmpty(j, "task_id", a.task_id);
  return j;
}

ojson ToJSON(const Caller& c) {
  ojson j = ojson::object();
  j["user"] = ToJSON(c.user);
  j["workspace"] = ToJSON(c.workspace);
  j["role"] = c.role;
  j["short_name"] = c.short_name;
  j["gitea_user"] = c.gitea_user;
  j["actor"] = ToJSON(c.actor);
  return j;
}

ojson ToJSON(const IssueInfo& i) {
  ojson j = ojson::object();
  j["id"] = i.id;
  j["identifier"] = i.identifier;
  j["number"] = i.number;
  j["title"] = i.title;
  j["status"] = i.status;
  j["status_category"] = i.status_category;
  j["closed"] = i.closed;
  j["updated_at"] = TimeJSON(i.updated_at);
  j["project_id"] = StringOrNull(i.project_id);
  j["project_title"] = i.project_title;
  j["subproject_option"] = i.subproject_option;
  return j;
}

ojson ToJSON(const IssueContext& c) {
  ojson j = ojson::object();
  j["caller"] = ToJSON(c.caller);
  j["issue"] = ToJSON(c.issue);
  return j;
}

ojson ToJSON(const IssueRef& r) {
  ojson j = ojson::object();
  j["identifier"] = r.identifier;
  j["id"] = r.id;
  j["title"] = r.title;
  j["status"] = r.status;
  j["status_category"] = r.status_category;
  j["closed"] = r.closed;
  j["updated_at"] = TimeJSON(r.updated_at);
  return j;
}

ojson ToJSON(const IssueState& s) {
  ojson j = ojson::object();
  j["status"] = s.status;
  j["status_category"] = s.status_category;
  j["closed"] = s.closed;
  j["updated_at"] = TimeJSON(s.updated_at);
  return j;
}

base::Result<CallerUser> CallerUserFromJSON(const json& j) {
  return DecodeRecord<CallerUser>(j, "CallerUser", [](RecordReader& r, CallerUser& u) {
    r.String("id", &u.id);
    r.String("name", &u.name);
    r.String("email", &u.email);
  });
}

base::Result<CallerWorkspace> CallerWorkspaceFromJSON(const json& j) {
  return DecodeRecord<CallerWorkspace>(j, "CallerWorkspace", [](RecordReader& r, CallerWorkspace& w) {
    r.String("id", &w.id);
    r.String("slug", &w.slug);
    r.String("issue_prefix", &w.issue_prefix);
  });
}

base::Result<Actor> ActorFromJSON(const json& j) {
  return DecodeRecord<Actor>(j, "Actor", [](RecordReader& r, Actor& a) {
    r.String("type", &a.type);
    r.String("agent_id", &a.agent_id);
    r.String("agent_name", &a.agent_name);
    r.String("task_id", &a.task_id);
  });
}

base::Result<Caller> CallerFromJSON(const json& j) {
  return DecodeRecord<Caller>(j, "Caller", [](RecordReader& r, Caller& c) {
    r.Record("user", &c.user, CallerUserFromJSON);
    r.Record("workspace", &c.workspace, CallerWorkspaceFromJSON);
    r.String("role", &c.role);
    r.String("short_name", &c.short_name);
    r.String("gitea_user", &c.gitea_user);
    r.Record("actor", &c.actor, ActorFromJSON);
  });
}

base::Result<IssueInfo> IssueInfoFromJSON(const json& j) {
  return DecodeRecord<IssueInfo>(j, "IssueInfo", [](RecordReader& r, IssueInfo& i) {
    r.String("id", &i.id);
    r.String("identifier", &i.identifier);
    r.Int("number", &i.number);
    r.String("title", &i.title);
    r.String("status", &i.status);
    r.String("status_category", &i.status_category);
    r.Bool("closed", &i.closed);
    r.Time("updated_at", &i.updated_at);
    r.String("project_id", &i.project_id);
    r.String("project_title", &i.project_title);
    r.String("subproject_option", &i.subproject_option);
  });
}

base::Result<IssueContext> IssueContextFromJSON(const json& j) {
  return DecodeRecord<IssueContext>(j, "IssueContext", [](RecordReader& r, IssueContext& c) {
    r.Record("caller", &c.caller, CallerFromJSON);
    r.Record("issue", &c.issue, IssueInfoFromJSON);
  });
}

base::Result<IssueRef> IssueRefFromJSON(const json& j) {
  return DecodeRecord<IssueRef>(j, "IssueRef", [](RecordReader& r, IssueRef& i) {
    r.String("identifier", &i.identifier);
    r.String("id", &i.id);
    r.String("title", &i.title);
    r.String("status", &i.status);
    r.String("status_category", &i.status_category);
    r.Bool("closed", &i.closed);
    r.Time("updated_at", &i.updated_at);
  });
}

base::Result<IssueState> IssueStateFromJSON(const json& j) {
  return DecodeRecord<IssueState>(j, "IssueState", [](RecordReader& r, IssueState& s) {
    r.String("status", &s.status);
    r.String("status_category", &s.status_category);
    r.Bool("closed", &s.closed);
    r.Time("updated_at", &s.updated_at);
  });
}

}  // namespace dovrel::dovrelapi
