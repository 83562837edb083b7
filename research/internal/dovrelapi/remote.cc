/*
 * Ties the members of the remote-command and placement structs to their names on the wire, one
 * field table per struct. The pointer parameter is unnamed and never read, so it only selects the
 * overload by type. Each table is a function-local static: the first call builds it, concurrent
 * first calls wait for that one construction, and later calls return a reference to the same
 * object.
 */
#include "research/internal/dovrelapi/remote.h"

#include "base/record.h"
#include "research/internal/dovrelapi/input.h"

namespace dovrel::dovrelapi {

const base::Record& recordOf(const RemoteRequest*) {
  using T = RemoteRequest;
  // The quoted key and the member pointer are independent, so renaming a C++ member leaves the
  // wire name alone, while editing the string changes the format for both reading and writing.
  static const base::Record r("RemoteRequest", {
      {"cwd", &T::cwd, kRequired},
      {"argv", &T::argv, kRequired},
      {"session_id", &T::session_id},
      {"task_id", &T::task_id},
      {"timeout_seconds", &T::timeout_seconds},
      {"cols", &T::cols},
      {"rows", &T::rows},
      {"sync", &T::sync},
      {"env", &T::env, base::kOmitEmpty},
      {"gpu", &T::gpu, base::kOmitEmpty},
      {"machine", &T::machine, base::kOmitEmpty},
      {"run", &T::run, base::kOmitEmpty},
  });
  return r;
}

const base::Record& recordOf(const RemoteFrame*) {
  using T = RemoteFrame;
  // One table serves all frame types, so a ping with nothing else set carries just its type. The
  // status member relies on being std::optional: as a plain integer, an exit status of 0 would
  // count as empty and vanish.
  static const base::Record r("RemoteFrame", {
      {"type", &T::type},
      {"phase", &T::phase, base::kOmitEmpty},
      {"message", &T::message, base::kOmitEmpty},
      {"name", &T::name, base::kOmitEmpty},
      {"spec", &T::spec, base::kOmitEmpty},
      {"gpu_amount", &T::gpu_amount, base::kOmitEmpty},
      {"gpus", &T::gpus, base::kOmitEmpty},
      {"host", &T::host, base::kOmitEmpty},
      {"port", &T::port, base::kOmitEmpty},
      {"created", &T::created, base::kOmitEmpty},
      {"powered_on", &T::powered_on, base::kOmitEmpty},
      {"reused", &T::reused, base::kOmitEmpty},
      {"data", &T::data, base::kOmitEmpty},
      {"status", &T::status, base::kOmitEmpty},
      {"error", &T::error, base::kOmitEmpty},
      {"run", &T::run, base::kOmitEmpty},
      {"object", &T::object, base::kOmitEmpty},
      {"path", &T::path, base::kOmitEmpty},
      {"kind", &T::kind, base::kOmitEmpty},
      {"size", &T::size, base::kOmitEmpty},
      {"nfiles", &T::nfiles, base::kOmitEmpty},
      {"state", &T::state, base::kOmitEmpty},
      {"pushed", &T::pushed, base::kOmitEmpty},
      {"exists", &T::exists, base::kOmitEmpty},
      {"missing", &T::missing, base::kOmitEmpty},
      {"failed", &T::failed, base::kOmitEmpty},
      {"bytes", &T::bytes, base::kOmitEmpty},
  });
  return r;
}

const base::Record& recordOf(const PlacementRequest*) {
  using T = PlacementRequest;
  static const base::Record r("PlacementRequest", {
      {"issue", &T::issue},
      {"task_id", &T::task_id},
      {"agent_id", &T::agent_id},
      {"workspace_id", &T::workspace_id},
  });
  return r;
}

const base::Record& recordOf(const PlacementIssue*) {
  using T = PlacementIssue;
  static const base::Record r("PlacementIssue", {{"id", &T::id}, {"identifier", &T::identifier}, {"title", &T::title}});
  return r;
}

const base::Record& recordOf(const Placement*) {
  using T = Placement;
  // Entries without kOmitEmpty stay in the answer even when empty, so managed is written when
  // false, next to its reason and message.
  static const base::Record r("Placement", {
      {"managed", &T::managed},
      {"reason", &T::reason},
      {"message", &T::message},
      {"work_dir", &T::work_dir, base::kOmitEmpty},
      {"home", &T::home, base::kOmitEmpty},
      {"brief_file", &T::brief_file, base::kOmitEmpty},
      {"owner", &T::owner},
      {"agent", &T::agent},
      {"issue", &T::issue},
      {"project", &T::project},
      {"subproject", &T::subproject},
      {"env", &T::env, base::kOmitEmpty},
  });
  return r;
}

}  // namespace dovrel::dovrelapi
