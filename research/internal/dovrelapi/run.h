// A run: one command of a work copy started by dovreld, locally in a service unit or remotely on
// a GPU machine.
//
// Manifest is the run's record, the file manifest.json in its run directory. dovreld writes it at
// the start and whenever it learns something (remote start, watch, pull, stop); the run wrapper
// adds the process id and the finish. Times in it are texts in the machine's local zone, kept as
// written. Run is a run as the runs routes answer it to lab and pages, derived from a manifest by
// RunFromManifest; CreateRunRequest, RunLocator and PullRunRequest are the bodies lab sends.
//
// Lists and maps are plain containers, so one that was absent or null is empty and goes out as
// [] or {}; the parts of a remote run (instance, remote, env_setup, pull, watch) are optionals
// written as null when absent.
//
// Every record has a field list (recordOf, record.h): write it with WriteRecord, read it with
// ReadRecord. Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace base {
class Record;
}

namespace dovrel::dovrelapi {

// Who started a run; the agent members are empty for a person.
struct RunInitiator {
  std::string member;  // the member's short name
  std::string user_id;
  std::string display_name;
  std::string agent_id;
  std::string agent_name;
  std::string agent_display_name;
};

// The issue of the run's work copy.
struct RunIssue {
  std::string id;
  std::string identifier;
  std::string title;
};

// The work copy a run was taken from.
struct RunWorkCopy {
  std::string id;
  std::string dir_name;
  std::string path;  // absolute
  std::string branch;
};

// What a run runs.
struct RunCommand {
  std::vector<std::string> argv;
  std::string cwd;
};

// A file left out of a run's code snapshot.
struct ExcludedFile {
  std::string path;
  int64_t size = 0;
  std::string sha256;
};

// A dependency lock file recorded with a snapshot.
struct LockFile {
  std::string path;
  std::string sha256;
};

// The code snapshot of one repository.
struct RunRepo {
  std::string dir;
  std::string gitea_repo;
  std::string branch;
  std::string head;      // HEAD when the run started
  std::string snapshot;  // the commit that records the run's exact code
  std::string tag;       // the Git tag pointing at the snapshot
  bool snapshot_is_head = false;
  bool pushed = false;
  std::string push_error;
  std::vector<ExcludedFile> excluded_files;
  std::vector<LockFile> lock_files;
};

// A project the run uses.
struct RunUse {
  std::string dir;     // the used project's name
  std::string commit;  // the commit of its main checkout
  std::string how;
};

// The machine a run was started on.
struct RunMachine {
  std::string hostname;
  std::string kernel;
  std::vector<std::string> gpus;
  std::string cuda_visible_devices;
};

// The GPU machine of a remote run.
struct RunInstance {
  std::string id;  // the machine's platform row
  std::string name;
  std::string platform_uuid;
  std::string spec;
  int64_t gpu_amount = 0;
  std::vector<std::string> gpus;
  std::string host;
  int64_t port = 0;
  std::string lease_id;
  std::string holder;  // session:<id> or workcopy:<id>
};

// Where a remote run lives on its machine.
struct RunRemote {
  std::string root;
  std::string dir;
  std::string cwd;
  int64_t pid = 0;
  std::optional<std::string> started_at;
};

// The environment set-up done for a remote run.
struct RunEnvSetup {
  std::string script;
  std::string hash;  // of the environment recipe
  bool ran = false;
  std::vector<std::string> lock_files;
  std::string log;
};

// A file left only on the machine.
struct RemoteOnlyFile {
  std::string path;
  int64_t size = 0;
};

// Pulling a remote run's results back.
struct RunPull {
  std::string mode;
  std::vector<std::string> exclude;
  std::string state;  // pending, partial, complete, failed
  int64_t count = 0;
  std::optional<std::string> last_at;
  std::string error;
  std::vector<RemoteOnlyFile> remote_only;
  bool remote_only_truncated = false;
};

// What the run watcher last saw of a remote run.
struct RunWatch {
  std::optional<std::string> last_seen_at;
  std::optional<std::string> heartbeat_at;
  bool stalled_suspect = false;
  std::optional<std::string> unreachable_since;
  std::string stop_signal;  // omitted when empty
};

// manifest.json.
struct Manifest {
  std::string run_id;
  std::string name;
  std::string state;  // starting, running, finished
  RunInitiator initiator;
  RunIssue issue;
  std::string project;
  std::string subproject;
  RunWorkCopy work_copy;
  std::string session_id;
  std::string task_id;
  RunCommand command;
  std::vector<RunRepo> repos;
  std::map<std::string, std::string> main_branches;  // "<project>/code" -> commit
  std::vector<RunUse> uses;
  RunMachine machine;
  std::string unit;
  std::string started_at;
  int64_t pid = 0;
  std::optional<std::string> finished_at;
  std::optional<int64_t> exit_status;
  std::string signal;
  std::string packages_file;
  std::vector<std::string> notes;
  std::string mode;  // local or remote
  std::optional<bool> success;
  std::optional<RunInstance> instance;
  std::optional<RunRemote> remote;
  std::optional<RunEnvSetup> env_setup;
  std::map<std::string, std::string> env;
  std::optional<RunPull> pull;
  std::optional<RunWatch> watch;
  bool smoke = false;  // omitted when false

  // Returns true iff mode is exactly "remote".
  bool IsRemote() const { return mode == "remote"; }
  // Fills in what may be missing after reading or before writing: an empty mode becomes
  // "local". (Lists and maps are never null here, so they need nothing.)
  void Normalize();
};

// One repository of a run as answered.
struct RunRepoSummary {
  std::string dir;
  std::string tag;
  std::string snapshot;
  bool snapshot_is_head = false;
  bool pushed = false;
  std::string push_error;
  int64_t excluded = 0;  // number of excluded files
};

struct RunInstanceSum {
  std::string name;
  std::string spec;
  int64_t gpu_amount = 0;
};

struct RunPullSum {
  std::string state;
  int64_t count = 0;
  std::optional<std::string> last_at;
  int64_t remote_only = 0;  // number of files left only on the machine
};

// A run as the runs routes answer it.
struct Run {
  std::string run_id;
  std::string state;  // the live state, which may differ from the manifest's (lost, say)
  std::string name;
  std::string member;
  std::string issue_identifier;
  std::string issue_id;
  std::string project;
  std::string subproject;
  std::string work_copy_id;
  std::string work_copy_dir;
  std::string dir;
  std::string unit;
  RunCommand command;
  std::vector<RunRepoSummary> repos;
  std::string started_at;
  std::optional<std::string> finished_at;
  std::optional<int64_t> exit_status;
  std::string signal;
  std::vector<std::string> notes;
  std::string mode;
  std::optional<bool> success;
  std::optional<RunInstanceSum> instance;
  std::string remote_dir;
  std::optional<RunPullSum> pull;
  bool stalled_suspect = false;
  nlohmann::ordered_json manifest;  // the whole manifest, only in the answers that include it
};

// Returns the run view of a manifest: dir is the run directory, state the state reported now.
Run RunFromManifest(const Manifest& m, const std::string& dir, const std::string& state);

// Returns true iff text is a run id: the local date (eight digits), "-", the local time (six
// digits), "-" and four lower-case hex digits.
bool IsRunID(std::string_view text);

// Body of POST /dovrel/api/runs.
struct CreateRunRequest {
  std::string cwd;
  std::vector<std::string> argv;
  std::string name;
  std::map<std::string, std::string> env;
  std::string session_id;
  std::string task_id;  // the rest are omitted when empty
  std::string gpu;
  bool pull_all = false;
  int64_t cols = 0;
  int64_t rows = 0;
  std::map<std::string, std::string> remote_env;
  bool smoke = false;
};

// Where to look for a run (body of its stop); every member omitted when empty.
struct RunLocator {
  std::string cwd;
  std::string issue;
  std::string work_copy;
  std::string member;
};

// Body of a run's pull: the locator's members, then what to pull (all and include exclude each
// other).
struct PullRunRequest {
  RunLocator locator;
  bool all = false;
  std::vector<std::string> include;
};

const base::Record& recordOf(const RunInitiator*);
const base::Record& recordOf(const RunIssue*);
const base::Record& recordOf(const RunWorkCopy*);
const base::Record& recordOf(const RunCommand*);
const base::Record& recordOf(const ExcludedFile*);
const base::Record& recordOf(const LockFile*);
const base::Record& recordOf(const RunRepo*);
const base::Record& recordOf(const RunUse*);
const base::Record& recordOf(const RunMachine*);
const base::Record& recordOf(const RunInstance*);
const base::Record& recordOf(const RunRemote*);
const base::Record& recordOf(const RunEnvSetup*);
const base::Record& recordOf(const RemoteOnlyFile*);
const base::Record& recordOf(const RunPull*);
const base::Record& recordOf(const RunWatch*);
const base::Record& recordOf(const Manifest*);
const base::Record& recordOf(const RunRepoSummary*);
const base::Record& recordOf(const RunInstanceSum*);
const base::Record& recordOf(const RunPullSum*);
const base::Record& recordOf(const Run*);
const base::Record& recordOf(const CreateRunRequest*);
const base::Record& recordOf(const RunLocator*);
const base::Record& recordOf(const PullRunRequest*);

}  // namespace dovrel::dovrelapi
