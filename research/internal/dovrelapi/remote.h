// Records of dovreld's streamed and placement routes.
//
// RemoteRequest is the body of POST /dovrel/api/remote (lab remote). RemoteFrame is one line of
// every streamed answer (remote commands, remote run starts, data pushes; application/x-ndjson):
// every member but type is left out when empty, so an exit status of 0 is still sent while a
// count of 0 in a summary is not. PlacementRequest and Placement are what the agent daemon asks
// and is answered before it starts an agent task.
//
// Every record has a field list (recordOf, record.h): write it with WriteRecord, read it with
// ReadRecord. Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "research/internal/dovrelapi/errors.h"
#include "research/internal/dovrelapi/run.h"

namespace base {
class Record;
}

namespace dovrel::dovrelapi {

// Body of POST /dovrel/api/remote.
struct RemoteRequest {
  std::string cwd;                // inside a work copy, whose code is synced to the machine
  std::vector<std::string> argv;  // must not be empty
  std::string session_id;
  std::string task_id;
  int64_t timeout_seconds = 0;
  int64_t cols = 0;
  int64_t rows = 0;
  bool sync = false;  // sync the work copy's code first
  std::map<std::string, std::string> env;  // the rest are omitted when empty
  std::string gpu;      // a spec name, optionally ":<count>"
  std::string machine;  // a named machine held by the caller
  std::string run;      // the machine of this run
};

// One line of a streamed answer.
struct RemoteFrame {
  std::string type;  // phase, output, ping, instance, exit, error, run, object, summary
  std::string phase;
  std::string message;
  std::string name;  // instance: the machine
  std::string spec;
  int64_t gpu_amount = 0;
  std::vector<std::string> gpus;
  std::string host;
  int64_t port = 0;
  bool created = false;
  bool powered_on = false;
  bool reused = false;
  std::vector<uint8_t> data;   // output: a piece of the command's output
  std::optional<int64_t> status;  // exit: the exit status
  std::optional<Error> error;
  std::optional<Run> run;
  std::string object;  // object: the DVC object
  std::string path;
  std::string kind;
  int64_t size = 0;
  int64_t nfiles = 0;
  std::string state;  // exists, pushing, pushed, missing, not_pushed, failed
  int64_t pushed = 0;  // summary: counts of objects
  int64_t exists = 0;
  int64_t missing = 0;
  int64_t failed = 0;
  int64_t bytes = 0;
};

// Body of POST /dovrel/api/placements, sent by the agent daemon.
struct PlacementRequest {
  std::string issue;  // an issue id or identifier
  std::string task_id;
  std::string agent_id;
  std::string workspace_id;
};

struct PlacementIssue {
  std::string id;
  std::string identifier;
  std::string title;
};

// Where an agent task works.
struct Placement {
  bool managed = false;  // the issue's project is managed here
  std::string reason;    // why not, as a code
  std::string message;
  std::string work_dir;    // omitted when empty
  std::string home;        // omitted when empty
  std::string brief_file;  // omitted when empty
  std::string owner;
  std::string agent;
  PlacementIssue issue;
  std::string project;
  std::string subproject;
  std::map<std::string, std::string> env;  // omitted when empty
};

const base::Record& recordOf(const RemoteRequest*);
const base::Record& recordOf(const RemoteFrame*);
const base::Record& recordOf(const PlacementRequest*);
const base::Record& recordOf(const PlacementIssue*);
const base::Record& recordOf(const Placement*);

}  // namespace dovrel::dovrelapi
