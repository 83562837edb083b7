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
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "selfhost/cmd/lumbrantd/heartbeat.h"
#include "selfhost/internal/control/control.h"
#include "selfhost/internal/instance/instance.h"
#include "selfhost/internal/super/supervisor.h"

namespace base::http {
class Server;
struct ServerOptions;
class Request;
class ResponseWriter;
using Handler = std::function<void(Request&, ResponseWriter&)>;
}  // namespace base::http

namespace lumbrant::entry {
class Gate;
class Handler;
}  // namespace lumbrant::entry

namespace lumbrant::remote {
struct Cert;
class Loader;
}  // namespace lumbrant::remote

namespace lumbrant::lumbrantd {

// The usage line printed for a wrong command line.
inline constexpr const char* kUsage = "usage: lumbrantd run --instance <file> | lumbrantd version";

// Returns the handler of an entry listener: the reverse proxy to every component, behind the
// gate (null: none). The remote listener's (remote) has no preview routing and no loopback mark,
// and tells its upstreams that the client came over TLS.
std::shared_ptr<entry::Handler> newEntry(const instance::Entry& e, std::shared_ptr<entry::Gate> gate,
                                         const base::Logger& log, bool remote);
// Sets what bounds an entry listener's callers in o: h's screen of request heads and body
// callers, its read-ahead of bodies (not on the remote listener, whose guard paces uploads as
// they arrive), and the connections (e's settings).
void boundEntry(const instance::Entry& e, std::shared_ptr<entry::Handler> h, bool remote, base::http::ServerOptions& o);

// Runs the command line (argv without the program name) and returns the exit status. Signals
// SIGTERM, SIGINT and SIGHUP must be blocked in every thread before this is called.
int Main(const std::vector<std::string>& args);

// The timings of a run's background tasks; fields so that tests need not wait as long.
struct Settings {
  HeartbeatTimings heartbeat;
  base::Duration renew_period = std::chrono::hours(12);  // between two looks at the certificate
};

// One run of one instance.
class Daemon {
 public:
  Daemon(base::Logger log, instance::File file, std::string instance_path, Settings settings = {});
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
  // Updates started from the web (update.cc).
  // Returns the update part of the status: the offered version and the state file's state.
  control::UpdateStatus updateStatus();
  // Starts the updater detached unless an update is under way (control::UpdateRunning()).
  base::Status startUpdate();

  // Remote access and the account site (remote.cc).
  // Opens the remote listener, with its guard, and starts the certificate renewal.
  base::Result<std::unique_ptr<base::http::Server>> listenRemote();
  // Checks the certificate at once and then every renew_period, renewing it when due.
  void renewCert(const remote::Cert& cert, const std::vector<std::string>& hosts);
  // Obtains a certificate with the binding's credentials.
  base::Status obtainCert(const remote::Cert& cert, const std::vector<std::string>& hosts);
  // Returns the remote part of the status for the phase and the components' statuses.
  control::RemoteStatus remoteStatus(const std::string& phase, const std::vector<super::Status>& components);
  // Returns a running relay tunnel's state and reason, from its log or what it last showed.
  std::pair<std::string, std::string> tunnelState(const instance::RemoteRelay& relay, base::Time since);
  // What follows the account site's refusal of the machine: machine tokens are refused and the
  // tunnels stopped.
  void revoked();
  // Starts the heartbeat when the file has an account section.
  void startHeartbeat();
  // Runs task on a thread of its own; joinTasks waits for every one.
  void spawn(std::function<void()> task);
  void joinTasks();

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
  const Settings settings_;
  // The remote listener's certificate, once it is open.
  std::shared_ptr<remote::Loader> loader_;

  // The last state each relay's log showed, while its component keeps running.
  struct relayMemo {
    std::string state;
    std::string reason;
    base::Time since = base::kZeroTime;  // the component's since when it was read
  };
  std::mutex memo_mu_;
  std::map<std::string, relayMemo> memo_;  // guarded by memo_mu_, by relay name

  std::mutex offer_mu_;
  std::string offer_;  // guarded by offer_mu_: the version the account site offers, or ""

  // Serialises startUpdate from reading the state to starting the updater.
  std::mutex update_mu_;

  std::mutex tasks_mu_;
  std::vector<std::thread> tasks_;  // guarded by tasks_mu_: heartbeat, renewal, tunnel stops

  // The phase lock guards the phase, its error and the stop signal.
  std::mutex phase_mu_;
  std::condition_variable stop_cv_;
  std::string phase_ = "starting";
  std::string error_;
  bool stop_ = false;  // the stop signal, closed once
};

}  // namespace lumbrant::lumbrantd
