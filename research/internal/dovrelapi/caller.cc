#include "research/internal/dovrelapi/caller.h"

#include "base/record.h"

namespace dovrel::dovrelapi {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

const base::Record& recordOf(const CallerUser*) {
  static const base::Record r("CallerUser", {
      {"id", &CallerUser::id},
      {"name", &CallerUser::name},
      {"email", &CallerUser::email},
  });
  return r;
}

const base::Record& recordOf(const CallerWorkspace*) {
  static const base::Record r("CallerWorkspace", {
      {"id", &CallerWorkspace::id},
      {"slug", &CallerWorkspace::slug},
      {"issue_prefix", &CallerWorkspace::issue_prefix},
  });
  return r;
}

const base::Record& recordOf(const Actor*) {
  static const base::Record r("Actor", {
      {"type", &Actor::type},
      {"agent_id", &Actor::agent_id, base::kOmitEmpty},
      {"agent_name", &Actor::agent_name, base::kOmitEmpty},
      {"task_id", &Actor::task_id, base::kOmitEmpty},
  });
  return r;
}

const base::Record& recordOf(const Caller*) {
  static const base::Record r("Caller", {
      {"user", &Caller::user},
      {"workspace", &Caller::workspace},
      {"role", &Caller::role},
      {"short_name", &Caller::short_name},
      {"gitea_user", &Caller::gitea_user},
      {"actor", &Caller::actor},
  });
  return r;
}

const base::Record& recordOf(const IssueInfo*) {
  static const base::Record r("IssueInfo", {
      {"id", &IssueInfo::id},
      {"identifier", &IssueInfo::identifier},
      {"number", &IssueInfo::number},
      {"title", &IssueInfo::title},
      {"status", &IssueInfo::status},
      {"status_category", &IssueInfo::status_category},
      {"closed", &IssueInfo::closed},
      {"updated_at", &IssueInfo::updated_at},
      {"project_id", &IssueInfo::project_id},
      {"project_title", &IssueInfo::project_title},
      {"subproject_option", &IssueInfo::subproject_option},
  });
  return r;
}

const base::Record& recordOf(const IssueContext*) {
  static const base::Record r("IssueContext", {
      {"caller", &IssueContext::caller},
      {"issue", &IssueContext::issue},
  });
  return r;
}

const base::Record& recordOf(const IssueRef*) {
  static const base::Record r("IssueRef", {
      {"identifier", &IssueRef::identifier},
      {"id", &IssueRef::id},
      {"title", &IssueRef::title},
      {"status", &IssueRef::status},
      {"status_category", &IssueRef::status_category},
      {"closed", &IssueRef::closed},
      {"updated_at", &IssueRef::updated_at},
  });
  return r;
}

const base::Record& recordOf(const IssueState*) {
  static const base::Record r("IssueState", {
      {"status", &IssueState::status},
      {"status_category", &IssueState::status_category},
      {"closed", &IssueState::closed},
      {"updated_at", &IssueState::updated_at},
  });
  return r;
}

ojson ToJSON(const CallerUser& u) { return base::WriteRecord(u); }
ojson ToJSON(const CallerWorkspace& w) { return base::WriteRecord(w); }
ojson ToJSON(const Actor& a) { return base::WriteRecord(a); }
ojson ToJSON(const Caller& c) { return base::WriteRecord(c); }
ojson ToJSON(const IssueInfo& i) { return base::WriteRecord(i); }
ojson ToJSON(const IssueContext& c) { return base::WriteRecord(c); }
ojson ToJSON(const IssueRef& r) { return base::WriteRecord(r); }
ojson ToJSON(const IssueState& s) { return base::WriteRecord(s); }

base::Result<CallerUser> CallerUserFromJSON(const json& j) { return base::ReadRecord<CallerUser>(j); }
base::Result<CallerWorkspace> CallerWorkspaceFromJSON(const json& j) { return base::ReadRecord<CallerWorkspace>(j); }
base::Result<Actor> ActorFromJSON(const json& j) { return base::ReadRecord<Actor>(j); }
base::Result<Caller> CallerFromJSON(const json& j) { return base::ReadRecord<Caller>(j); }
base::Result<IssueInfo> IssueInfoFromJSON(const json& j) { return base::ReadRecord<IssueInfo>(j); }
base::Result<IssueContext> IssueContextFromJSON(const json& j) { return base::ReadRecord<IssueContext>(j); }
base::Result<IssueRef> IssueRefFromJSON(const json& j) { return base::ReadRecord<IssueRef>(j); }
base::Result<IssueState> IssueStateFromJSON(const json& j) { return base::ReadRecord<IssueState>(j); }

}  // namespace dovrel::dovrelapi
