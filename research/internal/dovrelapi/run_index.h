// The platform's index of runs: one row per run, so that pages and services list runs across
// work copies without reading run directories.
//
// The training-runs service builds a row from a run's manifest with RunIndexFromManifest and
// stores it with UpsertRunIndex whenever what it says changed; others list rows with ListRunIndex
// (client.h). A row never fails to build: ids that are not 36 bytes after trimming become null,
// and times that do not parse are left out (the start time becomes the zero time).
//
// The record has a field list (recordOf, record.h): write it with WriteRecord, read it with
// ReadRecord. Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "research/internal/dovrelapi/run.h"

namespace base {
class Record;
}

namespace dovrel::dovrelapi {

// One run's row.
struct RunIndex {
  std::string run_id;
  std::string workspace_id;
  std::string project;
  std::string subproject;
  std::optional<std::string> issue_id;
  std::string issue_identifier;
  std::string member_user_id;
  std::string member_name;
  std::optional<std::string> agent_id;
  std::string agent_name;
  std::optional<std::string> work_copy_id;
  std::optional<std::string> session_id;
  std::optional<std::string> task_id;
  std::string name;
  std::string mode;
  std::string state;
  std::optional<int64_t> exit_status;
  std::string signal;
  std::optional<bool> success;
  bool stalled = false;
  std::optional<std::string> instance_id;
  std::string instance_name;
  std::string spec_display;
  int64_t gpu_amount = 0;
  std::vector<std::string> gpus;
  std::optional<std::string> lease_id;
  std::string holder;
  std::string dir;
  std::string remote_dir;
  RunCommand command;
  base::ZonedTime started_at;
  std::optional<base::ZonedTime> finished_at;
  std::string pull_state;
  std::optional<base::ZonedTime> pulled_at;
  int64_t remote_only = 0;
  std::vector<std::string> notes;
  std::string code_sha;  // the snapshot of the first repository
  bool smoke = false;
  std::optional<base::ZonedTime> created_at;  // set by the platform; omitted when absent
  std::optional<base::ZonedTime> updated_at;
};

// Which rows ListRunIndex asks for; empty members and a limit of 0 ask nothing.
struct RunIndexFilter {
  std::string WorkspaceID;
  std::vector<std::string> States;
  std::string Mode;
  int64_t Limit = 0;
};

// Returns the row of a run: dir is its run directory, state the state reported now.
RunIndex RunIndexFromManifest(const Manifest& m, const std::string& workspaceID, const std::string& dir,
                              const std::string& state);

const base::Record& recordOf(const RunIndex*);

// Returns the row that ListRunIndex makes of the text of one row of Client::EachRunIndexRow.
base::Result<RunIndex> ReadRunIndex(std::string_view row);
// Returns the run id of the text of one row of Client::EachRunIndexRow as the text writes it
// (escapes kept), found among the row's own keys without decoding the row; "" when the row has no
// run_id string or is no JSON object.
std::string_view RunIndexRowID(std::string_view row);

}  // namespace dovrel::dovrelapi
