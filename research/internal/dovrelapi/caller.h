// Who calls and which issue they work on, as the platform answers it.
//
// Caller is the platform's view of the person or agent behind a request of dovreld; IssueContext
// pairs it with one issue. dovreld answers these records to lab unchanged, so ToJSON writes them
// member for member as the platform does (wire order, times in the offset they were read with).
//
// Each record has ToJSON (members in wire order) and a decoder <Record>FromJSON: a value that is
// not an object fails, except null, which gives the zero record; unknown keys are ignored, keys
// match ignoring case, and null leaves a member at its zero value. Both are driven by the record's
// one field list, recordOf (record.h).
//
// Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/timefmt.h"

namespace dovrel::dovrelapi {

// The platform user behind a call.
struct CallerUser {
  std::string id;
  std::string name;  // display name
  std::string email;

  bool operator==(const CallerUser&) const = default;
};

// The workspace of a call.
struct CallerWorkspace {
  std::string id;
  std::string slug;
  std::string issue_prefix;  // "DEV" of DEV-12

  bool operator==(const CallerWorkspace&) const = default;
};

// What acts: a person, or an agent working on a task.
struct Actor {
  std::string type;  // "agent" for an agent; any other value is a person
  std::string agent_id;    // omitted when empty
  std::string agent_name;  // omitted when empty
  std::string task_id;     // omitted when empty

  bool operator==(const Actor&) const = default;
};

// Who calls.
struct Caller {
  CallerUser user;
  CallerWorkspace workspace;
  std::string role;        // "owner" and "admin" are administrators
  std::string short_name;  // empty until registered for this service
  std::string gitea_user;
  Actor actor;

  // Returns true iff the actor's type is exactly "agent".
  bool IsAgent() const { return actor.type == "agent"; }
  // Returns true iff the role is exactly "owner" or "admin".
  bool IsAdmin() const { return role == "owner" || role == "admin"; }

  bool operator==(const Caller&) const = default;
};

// One issue as the platform describes it.
struct IssueInfo {
  std::string id;          // a UUID
  std::string identifier;  // DEV-12
  int64_t number = 0;
  std::string title;
  std::string status;
  std::string status_category;
  bool closed = false;
  std::optional<base::ZonedTime> updated_at;
  std::optional<std::string> project_id;  // none when the issue has no project
  std::string project_title;
  std::string subproject_option;
};

// The caller together with one issue.
struct IssueContext {
  Caller caller;
  IssueInfo issue;
};

// An issue found by its identifier.
struct IssueRef {
  std::string identifier;
  std::string id;
  std::string title;
  std::string status;
  std::string status_category;
  bool closed = false;
  std::optional<base::ZonedTime> updated_at;
};

// The state of the issue a work copy serves.
struct IssueState {
  std::string status;
  std::string status_category;
  bool closed = false;
  std::optional<base::ZonedTime> updated_at;
};

class Record;

// The field lists of the records (record.h).
const Record& recordOf(const CallerUser*);
const Record& recordOf(const CallerWorkspace*);
const Record& recordOf(const Actor*);
const Record& recordOf(const Caller*);
const Record& recordOf(const IssueInfo*);
const Record& recordOf(const IssueContext*);
const Record& recordOf(const IssueRef*);
const Record& recordOf(const IssueState*);

// Returns the record as JSON, members in wire order.
nlohmann::ordered_json ToJSON(const CallerUser& u);
nlohmann::ordered_json ToJSON(const CallerWorkspace& w);
nlohmann::ordered_json ToJSON(const Actor& a);
nlohmann::ordered_json ToJSON(const Caller& c);
nlohmann::ordered_json ToJSON(const IssueInfo& i);
nlohmann::ordered_json ToJSON(const IssueContext& c);
nlohmann::ordered_json ToJSON(const IssueRef& r);
nlohmann::ordered_json ToJSON(const IssueState& s);

// Decode a record from a parsed JSON value.
base::Result<CallerUser> CallerUserFromJSON(const nlohmann::json& j);
base::Result<CallerWorkspace> CallerWorkspaceFromJSON(const nlohmann::json& j);
base::Result<Actor> ActorFromJSON(const nlohmann::json& j);
base::Result<Caller> CallerFromJSON(const nlohmann::json& j);
base::Result<IssueInfo> IssueInfoFromJSON(const nlohmann::json& j);
base::Result<IssueContext> IssueContextFromJSON(const nlohmann::json& j);
base::Result<IssueRef> IssueRefFromJSON(const nlohmann::json& j);
base::Result<IssueState> IssueStateFromJSON(const nlohmann::json& j);

}  // namespace dovrel::dovrelapi
