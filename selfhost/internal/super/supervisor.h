// Package super: the component supervisor of an instance.
//
// A Supervisor runs the components of the instance file. Start first ends whatever an earlier
// supervisor left running (found by the pid files, checked by process start time, never by
// name), then starts the components one after the other, each only once the one before is ready.
// Every component runs in a process group of its own with its output appended to its log file and
// its pid recorded in its pid file. A component that exits is started again after a delay that
// doubles from BackoffMin up to BackoffMax, and goes back to BackoffMin after StableAfter of
// stable running. Stop ends the components last first: stop command, SIGTERM, wait, SIGKILL.
//
// Tasks: one waiter per started process (reaps it), one watcher per component for its whole life.
// One mutex guards the records; it is never held across a command, a probe, a signal or a wait.
// Restart, Stop, StopComponent and Statuses may be called from any thread while the watchers run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "selfhost/internal/super/component.h"

namespace lumbrant::super {

// The state of one component.
struct Status {
  std::string name;
  // "starting", "running", "backoff", "failed" or "stopped".
  std::string state;
  // The pid of the last process started (kept after it exited); 0 before the first.
  int pid = 0;
  // When the state last changed.
  base::Time since = base::kZeroTime;
  // Start attempts the watcher made after an exit or a failed start.
  int restarts = 0;
  // The last exit description ("exit status 1", "signal: killed") or start error.
  std::string last_exit;

  bool operator==(const Status&) const = default;
};

// Returns the status as JSON: name, state, pid (left out when 0), since (RFC 3339 with fraction,
// local offset), restarts, last_exit (left out when empty).
nlohmann::ordered_json ToJSON(const Status& s);
// Reads a status written by ToJSON.
base::Result<Status> StatusFromJSON(const nlohmann::json& j);

// Settings of a Supervisor; a duration that is zero or negative takes its default.
struct Settings {
  // Directory of the component logs (<name>.log).
  std::string log_dir;
  // Directory of the pid files (<name>).
  std::string pid_dir;
  // Logger of the supervisor's events; lines are dropped when none is given.
  std::optional<base::Logger> log;
  // Wait between SIGTERM and SIGKILL without a valid stop_wait; also the wait for a leftover.
  base::Duration stop_wait{};  // 10 s
  // First delay before a restart.
  base::Duration backoff_min{};  // 1 s
  // Largest delay before a restart.
  base::Duration backoff_max{};  // 60 s
  // A component that stayed in its last state longer than this before it exited restarts after
  // backoff_min again.
  base::Duration stable_after{};  // 5 min
};

class Supervisor {
 public:
  explicit Supervisor(Settings settings);
  // Stops every component still running.
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Ends the leftovers of an earlier run, then starts the components in order, each after the one
  // before is ready. The first required component that fails stops everything started so far and
  // is returned as "<name>: <error>". Cancelling ctx ends a start in progress. Call it once.
  base::Status Start(const base::Context& ctx, const std::vector<Component>& components);

  // Ends the named component's process so that its watcher starts it again after BackoffMin;
  // returns false when no component has that name.
  bool Restart(std::string_view name);

  // Stops every component, last first, and waits for each.
  void Stop();

  // Stops one component for good; returns false when no component has that name.
  bool StopComponent(std::string_view name);

  // Returns the status of every component whose start has begun, in file order.
  std::vector<Status> Statuses() const;

  struct proc;

 private:
  base::Status startOne(const base::Context& ctx, proc& p);
  bool ready(const base::Context& ctx, const Component& c);
  void watch(proc& p);
  void kill(proc& p);
  void stopProc(proc& p);
  void killLeftover(const std::string& name);
  void setState(proc& p, std::string_view state, std::string_view last_exit = {});
  proc* find(std::string_view name);
  std::string logPath(const proc& p) const;
  std::string pidPath(const std::string& name) const;

  Settings settings_;
  base::Logger log_;
  mutable std::mutex mu_;
  // Woken whenever a done or stop signal closes or a start context ends; waits use mu_.
  std::condition_variable cv_;
  // One record per component whose start has begun, in file order. Guarded by mu_ (the list and
  // each record's status, process, done signal, stop flag and restart flag).
  std::vector<std::unique_ptr<proc>> procs_;
};

}  // namespace lumbrant::super
