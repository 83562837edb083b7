// Terminal sessions on the platform: one row per Claude Code session of a member on an issue.
//
// dovreld creates the row when it starts a session, patches it as the session lives and ends,
// and lists rows for reconciliation, the home feed and card regeneration (the calls are Client's,
// client.h). SessionActivity and SessionEndCheck are records of dovreld's own session routes
// that lab sends and reads.
//
// Every record has a field list (recordOf, record.h): write it with WriteRecord, read it with
// ReadRecord. Plain values; safe to copy between threads.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "research/internal/dovrelapi/holder.h"
#include "research/internal/dovrelapi/run.h"

namespace base {
class Record;
}

namespace dovrel::dovrelapi {

// The platform's row of a session.
struct Session {
  std::string id;  // a UUID given by the platform
  std::string workspace_id;
  std::string issue_id;
  std::string issue_identifier;
  std::string issue_title;
  std::string project;
  std::string subproject;
  std::string member_user_id;
  std::string member_name;
  std::optional<std::string> work_copy_id;
  std::string work_copy_dir_name;
  std::string work_copy_branch;
  std::string start_dir;
  std::string status;        // running or ended
  std::string ended_reason;  // empty while running
  std::vector<std::string> claude_session_ids;  // oldest first
  std::string claude_session_id;                // the one in use
  std::optional<base::ZonedTime> created_at;
  std::optional<base::ZonedTime> last_active_at;
  std::optional<base::ZonedTime> ended_at;
  std::optional<base::ZonedTime> updated_at;

  // Without a Claude Code session id in use, takes the last one of the list. Every call that
  // answers sessions applies it.
  void Normalize();
};

// Body of CreateSession.
struct CreateSessionRequest {
  std::string workspace_id;
  std::string issue_id;
  std::string project;
  std::string subproject;
  std::string member_user_id;
  std::string member_name;
  std::optional<std::string> work_copy_id;  // null without a work copy
  std::string start_dir;
  std::string claude_session_id;
};

// Body of PatchSession; only what is given (not empty) is sent.
struct SessionPatch {
  std::string status;  // "ended" ends the row
  std::string ended_reason;
  bool touch = false;  // mark the session active now
  std::string add_claude_session_id;
  std::string start_dir;
};

// What a Claude Code hook reports of a session (POST /dovrel/api/sessions/{id}/activity).
struct SessionActivity {
  std::string state;  // busy or idle
  std::string hook_event_name;
  std::string tool_name;  // the rest are omitted when empty
  std::string path;
  std::string summary;
};

// Whether a session may end (GET /dovrel/api/sessions/{id}/end-check).
struct SessionEndCheck {
  std::string session_id;
  bool running = false;  // the session is live
  bool checked = false;  // the holder answered about its work
  bool busy = false;
  std::optional<base::Time> busy_since;
  std::vector<HolderProcess> background_processes;
  std::vector<Run> active_runs;
};

const base::Record& recordOf(const Session*);
const base::Record& recordOf(const CreateSessionRequest*);
const base::Record& recordOf(const SessionPatch*);
const base::Record& recordOf(const SessionActivity*);
const base::Record& recordOf(const SessionEndCheck*);

}  // namespace dovrel::dovrelapi
