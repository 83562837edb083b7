#include "research/internal/dovrelapi/remote.h"

#include "research/internal/dovrelapi/record.h"

namespace dovrel::dovrelapi {

const Record& recordOf(const RemoteRequest*) {
  using T = RemoteRequest;
  static const Record r("RemoteRequest", {
      {"cwd", &T::cwd},
      {"argv", &T::argv},
      {"session_id", &T::session_id},
      {"task_id", &T::task_id},
      {"timeout_seconds", &T::timeout_seconds},
      {"cols", &T::cols},
      {"rows", &T::rows},
      {"sync", &T::sync},
      {"env", &T::env, kOmitEmpty},
      {"gpu", &T::gpu, kOmitEmpty},
      {"machine", &T::machine, kOmitEmpty},
      {"run", &T::run, kOmitEmpty},
  });
  return r;
}

const Record& recordOf(const RemoteFrame*) {
  using T = RemoteFrame;
  static const Record r("RemoteFrame", {
      {"type", &T::type},
      {"phase", &T::phase, kOmitEmpty},
      {"message", &T::message, kOmitEmpty},
      {"name", &T::name, kOmitEmpty},
      {"spec", &T::spec, kOmitEmpty},
      {"gpu_amount", &T::gpu_amount, kOmitEmpty},
      {"gpus", &T::gpus, kOmitEmpty},
      {"host", &T::host, kOmitEmpty},
      {"port", &T::port, kOmitEmpty},
      {"created", &T::created, kOmitEmpty},
      {"powered_on", &T::powered_on, kOmitEmpty},
      {"reused", &T::reused, kOmitEmpty},
      {"data", &T::data, kOmitEmpty},
      {"status", &T::status, kOmitEmpty},
      {"error", &T::error, kOmitEmpty},
      {"run", &T::run, kOmitEmpty},
      {"object", &T::object, kOmitEmpty},
      {"path", &T::path, kOmitEmpty},
      {"kind", &T::kind, kOmitEmpty},
      {"size", &T::size, kOmitEmpty},
      {"nfiles", &T::nfiles, kOmitEmpty},
      {"state", &T::state, kOmitEmpty},
      {"pushed", &T::pushed, kOmitEmpty},
      {"exists", &T::exists, kOmitEmpty},
      {"missing", &T::missing, kOmitEmpty},
      {"failed", &T::failed, kOmitEmpty},
      {"bytes", &T::bytes, kOmitEmpty},
  });
  return r;
}

const Record& recordOf(const PlacementRequest*) {
  using T = PlacementRequest;
  static const Record r("PlacementRequest", {
      {"issue", &T::issue},
      {"task_id", &T::task_id},
      {"agent_id", &T::agent_id},
      {"workspace_id", &T::workspace_id},
  });
  return r;
}

const Record& recordOf(const PlacementIssue*) {
  using T = PlacementIssue;
  static const Record r("PlacementIssue", {{"id", &T::id}, {"identifier", &T::identifier}, {"title", &T::title}});
  return r;
}

const Record& recordOf(const Placement*) {
  using T = Placement;
  static const Record r("Placement", {
      {"managed", &T::managed},
      {"reason", &T::reason},
      {"message", &T::message},
      {"work_dir", &T::work_dir, kOmitEmpty},
      {"home", &T::home, kOmitEmpty},
      {"brief_file", &T::brief_file, kOmitEmpty},
      {"owner", &T::owner},
      {"agent", &T::agent},
      {"issue", &T::issue},
      {"project", &T::project},
      {"subproject", &T::subproject},
      {"env", &T::env, kOmitEmpty},
  });
  return r;
}

}  // namespace dovrel::dovrelapi
