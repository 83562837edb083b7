/*
 * Maps run records between their C++ members and JSON keys, and reduces a full manifest to the
 * shorter run view. RunFromManifest copies the plain values across and cuts the larger parts, such
 * as file lists and the remote machine, down to counts or a few members. The recordOf overloads
 * hold one table per record, and a record nested in another, such as the repos of a Manifest, has
 * a table of its own. The tables and the run id pattern are function-local statics, built on first
 * use and then shared by later calls.
 */
#include "research/internal/dovrelapi/run.h"

#include <re2/re2.h>

#include "base/record.h"
#include "research/internal/dovrelapi/input.h"

namespace dovrel::dovrelapi {

// Changes the manifest in place and may be called repeatedly, since a mode that is already set is
// left as it is, whatever its text.
void Manifest::Normalize() {
  if (mode.empty()) mode = "local";
}

// Builds the view without changing the manifest. The state comes from the argument and m.state is
// not read, so a caller that wants the recorded state must pass it in. The manifest member of the
// result is not filled here; an answer that includes the whole manifest has to set it afterwards.
Run RunFromManifest(const Manifest& m, const std::string& dir, const std::string& state) {
  Run r;
  r.run_id = m.run_id;
  r.state = state;
  r.name = m.name;
  r.member = m.initiator.member;
  r.issue_identifier = m.issue.identifier;
  r.issue_id = m.issue.id;
  r.project = m.project;
  r.subproject = m.subproject;
  r.work_copy_id = m.work_copy.id;
  r.work_copy_dir = m.work_copy.dir_name;
  r.dir = dir;
  r.unit = m.unit;
  r.command = m.command;
  // Keeps the manifest's order, one summary per repository. The excluded files shrink to their
  // number, so a repository with three of them answers excluded = 3 without paths or hashes; the
  // branch, the head and the lock files are not carried over.
  for (const RunRepo& repo : m.repos) {
    r.repos.push_back(RunRepoSummary{
        .dir = repo.dir,
        .tag = repo.tag,
        .snapshot = repo.snapshot,
        .snapshot_is_head = repo.snapshot_is_head,
        .pushed = repo.pushed,
        .push_error = repo.push_error,
        .excluded = static_cast<int64_t>(repo.excluded_files.size()),
    });
  }
  r.started_at = m.started_at;
  // The optionals are copied as they are, so a run that has not finished keeps a null finish time
  // and exit status, distinct from an exit status of 0.
  r.finished_at = m.finished_at;
  r.exit_status = m.exit_status;
  r.signal = m.signal;
  r.notes = m.notes;
  // Applies the same default as Normalize, because m is const and may not have been normalized by
  // the caller.
  r.mode = m.mode.empty() ? "local" : m.mode;
  r.success = m.success;
  // The braces fill RunInstanceSum by position: name, spec, gpu_amount. Name and spec are both
  // strings, so reordering those members in the struct would swap the values without a compile
  // error.
  if (m.instance) {
    r.instance = RunInstanceSum{m.instance->name, m.instance->spec, m.instance->gpu_amount};
  }
  // A manifest without a remote part leaves remote_dir as an empty string, not null, because the
  // member is a plain string.
  if (m.remote) r.remote_dir = m.remote->dir;
  // Also filled by position: state, count, last_at, remote_only. The last is the length of the
  // list held in the manifest; remote_only_truncated is not passed on, so the view does not tell
  // whether that list was cut. The cast is needed because braces reject a narrowing conversion
  // from size_t.
  if (m.pull) {
    r.pull = RunPullSum{m.pull->state, m.pull->count, m.pull->last_at,
                        static_cast<int64_t>(m.pull->remote_only.size())};
  }
  // Without a watch part the flag keeps its default of false.
  if (m.watch) r.stalled_suspect = m.watch->stalled_suspect;
  return r;
}

// The pointer is unnamed and never read; its type alone picks the overload, so a null pointer of
// the right type is enough. C++ initializes the static once even when threads race for it, and the
// returned reference stays valid until the program exits. The other overloads follow the same
// pattern.
const base::Record& recordOf(const RunInitiator*) {
  using T = RunInitiator;
  static const base::Record r("RunInitiator", {
      {"member", &T::member},
      {"user_id", &T::user_id},
      {"display_name", &T::display_name},
      {"agent_id", &T::agent_id},
      {"agent_name", &T::agent_name},
      {"agent_display_name", &T::agent_display_name},
  });
  return r;
}

const base::Record& recordOf(const RunIssue*) {
  using T = RunIssue;
  static const base::Record r("RunIssue", {{"id", &T::id}, {"identifier", &T::identifier}, {"title", &T::title}});
  return r;
}

const base::Record& recordOf(const RunWorkCopy*) {
  using T = RunWorkCopy;
  static const base::Record r("RunWorkCopy", {
      {"id", &T::id},
      {"dir_name", &T::dir_name},
      {"path", &T::path},
      {"branch", &T::branch},
  });
  return r;
}

const base::Record& recordOf(const RunCommand*) {
  static const base::Record r("RunCommand", {{"argv", &RunCommand::argv}, {"cwd", &RunCommand::cwd}});
  return r;
}

const base::Record& recordOf(const ExcludedFile*) {
  using T = ExcludedFile;
  static const base::Record r("ExcludedFile", {{"path", &T::path}, {"size", &T::size}, {"sha256", &T::sha256}});
  return r;
}

const base::Record& recordOf(const LockFile*) {
  static const base::Record r("LockFile", {{"path", &LockFile::path}, {"sha256", &LockFile::sha256}});
  return r;
}

// The two lists hold records themselves, described by the overloads for ExcludedFile and LockFile.
// A key changed in those tables therefore changes the JSON of each repository in a manifest too.
const base::Record& recordOf(const RunRepo*) {
  using T = RunRepo;
  static const base::Record r("RunRepo", {
      {"dir", &T::dir},
      {"gitea_repo", &T::gitea_repo},
      {"branch", &T::branch},
      {"head", &T::head},
      {"snapshot", &T::snapshot},
      {"tag", &T::tag},
      {"snapshot_is_head", &T::snapshot_is_head},
      {"pushed", &T::pushed},
      {"push_error", &T::push_error},
      {"excluded_files", &T::excluded_files},
      {"lock_files", &T::lock_files},
  });
  return r;
}

const base::Record& recordOf(const RunUse*) {
  static const base::Record r("RunUse", {{"dir", &RunUse::dir}, {"commit", &RunUse::commit}, {"how", &RunUse::how}});
  return r;
}

const base::Record& recordOf(const RunMachine*) {
  using T = RunMachine;
  static const base::Record r("RunMachine", {
      {"hostname", &T::hostname},
      {"kernel", &T::kernel},
      {"gpus", &T::gpus},
      {"cuda_visible_devices", &T::cuda_visible_devices},
  });
  return r;
}

const base::Record& recordOf(const RunInstance*) {
  using T = RunInstance;
  static const base::Record r("RunInstance", {
      {"id", &T::id},
      {"name", &T::name},
      {"platform_uuid", &T::platform_uuid},
      {"spec", &T::spec},
      {"gpu_amount", &T::gpu_amount},
      {"gpus", &T::gpus},
      {"host", &T::host},
      {"port", &T::port},
      {"lease_id", &T::lease_id},
      {"holder", &T::holder},
  });
  return r;
}

const base::Record& recordOf(const RunRemote*) {
  using T = RunRemote;
  static const base::Record r("RunRemote", {
      {"root", &T::root},
      {"dir", &T::dir},
      {"cwd", &T::cwd},
      {"pid", &T::pid},
      {"started_at", &T::started_at},
  });
  return r;
}

const base::Record& recordOf(const RunEnvSetup*) {
  using T = RunEnvSetup;
  static const base::Record r("RunEnvSetup", {
      {"script", &T::script},
      {"hash", &T::hash},
      {"ran", &T::ran},
      {"lock_files", &T::lock_files},
      {"log", &T::log},
  });
  return r;
}

const base::Record& recordOf(const RemoteOnlyFile*) {
  static const base::Record r("RemoteOnlyFile", {{"path", &RemoteOnlyFile::path}, {"size", &RemoteOnlyFile::size}});
  return r;
}

const base::Record& recordOf(const RunPull*) {
  using T = RunPull;
  static const base::Record r("RunPull", {
      {"mode", &T::mode},
      {"exclude", &T::exclude},
      {"state", &T::state},
      {"count", &T::count},
      {"last_at", &T::last_at},
      {"error", &T::error},
      {"remote_only", &T::remote_only},
      {"remote_only_truncated", &T::remote_only_truncated},
  });
  return r;
}

// Only stop_signal carries kOmitEmpty. The three optional times have no such flag and go out as
// null when absent.
const base::Record& recordOf(const RunWatch*) {
  using T = RunWatch;
  static const base::Record r("RunWatch", {
      {"last_seen_at", &T::last_seen_at},
      {"heartbeat_at", &T::heartbeat_at},
      {"stalled_suspect", &T::stalled_suspect},
      {"unreachable_since", &T::unreachable_since},
      {"stop_signal", &T::stop_signal, base::kOmitEmpty},
  });
  return r;
}

// The keys here are the format of the stored manifest. Renaming one affects manifests already on
// disk, and a member added to the struct is neither read nor written until it has an entry here.
const base::Record& recordOf(const Manifest*) {
  using T = Manifest;
  static const base::Record r("Manifest", {
      {"run_id", &T::run_id},
      {"name", &T::name},
      {"state", &T::state},
      {"initiator", &T::initiator},
      {"issue", &T::issue},
      {"project", &T::project},
      {"subproject", &T::subproject},
      {"work_copy", &T::work_copy},
      {"session_id", &T::session_id},
      {"task_id", &T::task_id},
      {"command", &T::command},
      {"repos", &T::repos},
      {"main_branches", &T::main_branches},
      {"uses", &T::uses},
      {"machine", &T::machine},
      {"unit", &T::unit},
      {"started_at", &T::started_at},
      {"pid", &T::pid},
      {"finished_at", &T::finished_at},
      {"exit_status", &T::exit_status},
      {"signal", &T::signal},
      {"packages_file", &T::packages_file},
      {"notes", &T::notes},
      {"mode", &T::mode},
      {"success", &T::success},
      {"instance", &T::instance},
      {"remote", &T::remote},
      {"env_setup", &T::env_setup},
      {"env", &T::env},
      {"pull", &T::pull},
      {"watch", &T::watch},
      {"smoke", &T::smoke, base::kOmitEmpty},
  });
  return r;
}

const base::Record& recordOf(const RunRepoSummary*) {
  using T = RunRepoSummary;
  static const base::Record r("RunRepoSummary", {
      {"dir", &T::dir},
      {"tag", &T::tag},
      {"snapshot", &T::snapshot},
      {"snapshot_is_head", &T::snapshot_is_head},
      {"pushed", &T::pushed},
      {"push_error", &T::push_error},
      {"excluded", &T::excluded},
  });
  return r;
}

const base::Record& recordOf(const RunInstanceSum*) {
  using T = RunInstanceSum;
  static const base::Record r("RunInstanceSum", {{"name", &T::name}, {"spec", &T::spec}, {"gpu_amount", &T::gpu_amount}});
  return r;
}

const base::Record& recordOf(const RunPullSum*) {
  using T = RunPullSum;
  static const base::Record r("RunPullSum", {
      {"state", &T::state},
      {"count", &T::count},
      {"last_at", &T::last_at},
      {"remote_only", &T::remote_only},
  });
  return r;
}

// The entries must be kept in step with RunFromManifest: a new member needs both a value there and
// a key here. The manifest entry is omitted when empty, which is how RunFromManifest leaves it.
const base::Record& recordOf(const Run*) {
  using T = Run;
  static const base::Record r("Run", {
      {"run_id", &T::run_id},
      {"state", &T::state},
      {"name", &T::name},
      {"member", &T::member},
      {"issue_identifier", &T::issue_identifier},
      {"issue_id", &T::issue_id},
      {"project", &T::project},
      {"subproject", &T::subproject},
      {"work_copy_id", &T::work_copy_id},
      {"work_copy_dir", &T::work_copy_dir},
      {"dir", &T::dir},
      {"unit", &T::unit},
      {"command", &T::command},
      {"repos", &T::repos},
      {"started_at", &T::started_at},
      {"finished_at", &T::finished_at},
      {"exit_status", &T::exit_status},
      {"signal", &T::signal},
      {"notes", &T::notes},
      {"mode", &T::mode},
      {"success", &T::success},
      {"instance", &T::instance},
      {"remote_dir", &T::remote_dir},
      {"pull", &T::pull},
      {"stalled_suspect", &T::stalled_suspect},
      {"manifest", &T::manifest, base::kOmitEmpty},
  });
  return r;
}

// Only cwd and argv are marked kRequired. The entries for name, env and session_id have no flag,
// so they are written even when empty, while those from task_id on are left out.
const base::Record& recordOf(const CreateRunRequest*) {
  using T = CreateRunRequest;
  static const base::Record r("CreateRunRequest", {
      {"cwd", &T::cwd, kRequired},
      {"argv", &T::argv, kRequired},
      {"name", &T::name},
      {"env", &T::env},
      {"session_id", &T::session_id},
      {"task_id", &T::task_id, base::kOmitEmpty},
      {"gpu", &T::gpu, base::kOmitEmpty},
      {"pull_all", &T::pull_all, base::kOmitEmpty},
      {"cols", &T::cols, base::kOmitEmpty},
      {"rows", &T::rows, base::kOmitEmpty},
      {"remote_env", &T::remote_env, base::kOmitEmpty},
      {"smoke", &T::smoke, base::kOmitEmpty},
  });
  return r;
}

// The flags are bits joined with |. The first three members share kOneOf, as they are alternative
// ways to locate a run; member stands outside that group and only has kOmitEmpty.
const base::Record& recordOf(const RunLocator*) {
  using T = RunLocator;
  static const base::Record r("RunLocator", {
      {"cwd", &T::cwd, base::kOmitEmpty | kOneOf},
      {"issue", &T::issue, base::kOmitEmpty | kOneOf},
      {"work_copy", &T::work_copy, base::kOmitEmpty | kOneOf},
      {"member", &T::member, base::kOmitEmpty},
  });
  return r;
}

// kEmbed puts the locator's members directly into this object, beside all and include, instead of
// nesting them under a key of their own. A key added to RunLocator must therefore not clash with
// those two.
const base::Record& recordOf(const PullRunRequest*) {
  using T = PullRunRequest;
  static const base::Record r("PullRunRequest", {
      {"", &T::locator, base::kEmbed},
      {"all", &T::all, base::kOmitEmpty},
      {"include", &T::include, base::kOmitEmpty},
  });
  return r;
}

// Checks the shape only, not whether the digits form a real date or time. For example
// 20240131-093005-0a1f matches with 8+1+6+1+4 = 20 characters, while the same text ending in 0A1F
// fails on the upper-case letters. The pattern is compiled once, and RE2 allows concurrent
// matching on one object.
bool IsRunID(std::string_view text) {
  static const RE2 pattern("^[0-9]{8}-[0-9]{6}-[0-9a-f]{4}$");
  return RE2::FullMatch(text, pattern);
}

}  // namespace dovrel::dovrelapi
