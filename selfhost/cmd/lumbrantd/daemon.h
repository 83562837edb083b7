// The lumbrantd program frame: its command line, the run of one instance and its phases.
//
// A run loads the instance file, serves the control socket (phase "starting"), starts the
// components through the supervisor, opens the entry listeners, sets the phase "running" and
// waits for a stop (a signal or POST /stop); then it sets "stopping", shuts the listeners down,
// stops the components last first and removes the control socket. A start that fails sets
// "failed" and ends the run with status 1 once a client had a chance to read it.
//
// The daemon's operations (requestStop, status) are called from the control socket's request
// threads and the signal thread while the run proceeds on its own thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "selfhost/internal/control/control.h"
#include "selfhost/internal/instance/instance.h"
#include "selfhost/internal/super/supervisor.h"

namespace base::http {
class Server;
}  // namespace base::http

namespace lumbrant::entry {
class Gate;
}  // namespace lumbrant::entry

namespace lumbrant::lumbrantd {

// The usage line printed for a wrong command line.
inline constexpr const char* kUsage = "usage: lumbrantd run --instance <file> | lumbrantd version";

// Runs the command line (argv without the program name) and returns the exit status. Signals
// SIGTERM, SIGINT and SIGHUP must be blocked in every thread before this is called.
int Main(const std::vector<std::string>& args);

// One run of one instance.
class Daemon {
 public:
  Daemon(base::Logger log, instance::File file, std::string instance_path);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Runs the instance from the state directory to the end; returns the exit status.
  int run();

  // Closes the stop signal and cancels the run (only the first call does anything).
  void requestStop();

  // Returns the status that the control socket answers.
  control::Status status();

 private:
  // Opens the entry listeners: the first address must open, later ones may fail (logged).
  base::Result<std::vector<std::unique_ptr<base::http::Server>>> listen();
  // Shuts the servers down in order within one shared limit.
  void shutdown(std::vector<std::unique_ptr<base::http::Server>>& servers);
  void setPhase(std::string phase, std::string error);
  // Waits until a stop is requested or d passes; returns true iff one was requested.
  bool waitStop(std::optional<base::Duration> d);
  control::RemoteStatus remoteStatus() const;
  control::UpdateStatus updateStatus() const;

  base::Logger log_;
  const instance::File file_;
  const std::string instance_path_;
  base::Time started_ = base::kZeroTime;
  // The run context; ended by the first stop request.
  base::Context ctx_;
  std::unique_ptr<super::Supervisor> supervisor_;
  std::unique_ptr<control::Server> control_;
  // The entry's token gate when the file has a gate section; kept so that a revocation of the
  // machine can disable its verifier.
  std::shared_ptr<entry::Gate> gate_;

  // The phase lock guards the phase, its error and the stop signal.
  std::mutex phase_mu_;
  std::condition_variable stop_cv_;
  std::string phase_ = "starting";
  std::string error_;
  bool stop_ = false;  // the stop signal, closed once
};

}  // namespace lumbrant::lumbrantd
