/*
 * Turns the caller and issue structs into JSON and back, driven by one table per struct. A
 * recordOf overload pairs JSON keys with member pointers; ToJSON passes the struct to WriteRecord,
 * and the matching FromJSON function passes a parsed value to ReadRecord. Both directions share
 * the table, so renaming a key there changes what is written and what is accepted at once.
 */
#include "research/internal/dovrelapi/caller.h"

#include "research/internal/dovrelapi/record.h"

namespace dovrel::dovrelapi {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

// The parameter is unnamed and never read: its type alone picks the overload. The table is a
// function-local static, built once on the first call even when threads race for it, and the
// returned reference stays valid after the call.
const Record& recordOf(const CallerUser*) {
  static const Record r("CallerUser", {
      {"id", &CallerUser::id},
      {"name", &CallerUser::name},
      {"email", &CallerUser::email},
  });
  return r;
}

const Record& recordOf(const CallerWorkspace*) {
  static const Record r("CallerWorkspace", {
      {"id", &CallerWorkspace::id},
      {"slug", &CallerWorkspace::slug},
      {"issue_prefix", &CallerWorkspace::issue_prefix},
  });
  return r;
}

const Record& recordOf(const Actor*) {
  // Only type lacks kOmitEmpty, so it is written even when empty. An actor with type "agent",
  // agent_id "a1" and nothing else becomes {"type":"agent","agent_id":"a1"}.
  static const Record r("Actor", {
      {"type", &Actor::type},
      {"agent_id", &Actor::agent_id, kOmitEmpty},
      {"agent_name", &Actor::agent_name, kOmitEmpty},
      {"task_id", &Actor::task_id, kOmitEmpty},
  });
  return r;
}

// The members user, workspace and actor are records with tables of their own above, so a key
// changed in one of those also changes the JSON of a Caller.
const Record& recordOf(const Caller*) {
  static const Record r("Caller", {
      {"user", &Caller::user},
      {"workspace", &Caller::workspace},
      {"role", &Caller::role},
      {"short_name", &Caller::short_name},
      {"gitea_user", &Caller::gitea_user},
      {"actor", &Caller::actor},
  });
  return r;
}

const Record& recordOf(const IssueInfo*) {
  static const Record r("IssueInfo", {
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

const Record& recordOf(const IssueContext*) {
  static const Record r("IssueContext", {
      {"caller", &IssueContext::caller},
      {"issue", &IssueContext::issue},
  });
  return r;
}

// Here identifier comes before id, the reverse of IssueInfo. The order of the entries is the order
// on the wire, so keep it when editing.
const Record& recordOf(const IssueRef*) {
  static const Record r("IssueRef", {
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

// These four keys also stand in the tables of IssueInfo and IssueRef; a key renamed on the wire
// has to be changed in each of the three.
const Record& recordOf(const IssueState*) {
  static const Record r("IssueState", {
      {"status", &IssueState::status},
      {"status_category", &IssueState::status_category},
      {"closed", &IssueState::closed},
      {"updated_at", &IssueState::updated_at},
  });
  return r;
}

ojson ToJSON(const CallerUser& u) { return WriteRecord(u); }
ojson ToJSON(const CallerWorkspace& w) { return WriteRecord(w); }
ojson ToJSON(const Actor& a) { return WriteRecord(a); }
ojson ToJSON(const Caller& c) { return WriteRecord(c); }
ojson ToJSON(const IssueInfo& i) { return WriteRecord(i); }
ojson ToJSON(const IssueContext& c) { return WriteRecord(c); }
ojson ToJSON(const IssueRef& r) { return WriteRecord(r); }
ojson ToJSON(const IssueState& s) { return WriteRecord(s); }

// The decoders need a name per record because C++ cannot overload on the return type alone, as
// ToJSON does on its argument.
base::Result<CallerUser> CallerUserFromJSON(const json& j) { return ReadRecord<CallerUser>(j); }
base::Result<CallerWorkspace> CallerWorkspaceFromJSON(const json& j) { return ReadRecord<CallerWorkspace>(j); }
base::Result<Actor> ActorFromJSON(const json& j) { return ReadRecord<Actor>(j); }
base::Result<Caller> CallerFromJSON(const json& j) { return ReadRecord<Caller>(j); }
base::Result<IssueInfo> IssueInfoFromJSON(const json& j) { return ReadRecord<IssueInfo>(j); }
base::Result<IssueContext> IssueContextFromJSON(const json& j) { return ReadRecord<IssueContext>(j); }
base::Result<IssueRef> IssueRefFromJSON(const json& j) { return ReadRecord<IssueRef>(j); }
base::Result<IssueState> IssueStateFromJSON(const json& j) { return ReadRecord<IssueState>(j); }

}  // namespace dovrel::dovrelapi
